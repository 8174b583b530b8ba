#include "cdp/held_functions.h"

#include "cdp/errors.h"
#include "cdp/page_scripts.h"
#include "cdp/runtime_eval.h"
#include "cdp/timeouts.h"

namespace tallyo::cdp::detail {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

}  // namespace

QCoro::Task<json> HeldFunctions::call(std::string name, std::string function_source, json arg,
                                      milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Usually one call; in a new document one more to make the function. An answer, or a made
    // function, counts only when no new document came between the question and the answer.
    for (int attempt = 0; attempt < 6; ++attempt) {
        const std::uint64_t generation = document_generation_;
        const auto found = held_.find(name);
        if (found == held_.end()) {
            std::string made;
            try {
                made = co_await make_held_function(
                    session_, "(" + function_expression(function_source) + "\n)", remaining(deadline));
            } catch (const EvaluationError&) {
                throw;
            } catch (const Error& error) {
                if (!is_lost_context(error)) {
                    throw;
                }
            }
            if (!made.empty() && generation == document_generation_) {
                held_[name] = std::move(made);
            }
            continue;
        }
        const std::string object_id = found->second;
        bool lost = false;
        json value;
        try {
            value = co_await call_held_function(session_, object_id, arg, remaining(deadline));
        } catch (const EvaluationError&) {
            throw;  // the function's own failure, however it is worded
        } catch (const Error& error) {
            if (!is_lost_object(error)) {
                throw;
            }
            lost = true;
        }
        if (generation != document_generation_) {
            continue;
        }
        if (lost) {
            const auto still = held_.find(name);
            if (still != held_.end() && still->second == object_id) {
                held_.erase(still);
            }
            continue;
        }
        co_return value;
    }
    throw Error("the tab kept replacing its document", "Page.call_held");
}

}  // namespace tallyo::cdp::detail
