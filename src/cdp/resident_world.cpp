#include "cdp/resident_world.h"

#include <algorithm>
#include <utility>

#include "cdp/errors.h"
#include "cdp/page_scripts.h"
#include "cdp/runtime_eval.h"
#include "cdp/session.h"
#include "cdp/timeouts.h"

namespace tallyo::cdp::detail {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The resident functions live in this registry of the isolated world. A context id the browser
// hands out again for another world (it may, across renderer processes) has no registry, so a
// call never runs in, or installs into, a world that is not ours.
constexpr const char* kResidentRegistry = "globalThis.__tallyoResident";
// A tab has one world of this name per document: the one its new-document scripts run in.
constexpr const char* kWorldName = "tallyo";

json world_params(const std::string& main_frame) {
    json params = json::object();
    params["frameId"] = main_frame;  // a tab's main frame has the tab's target id
    params["worldName"] = kWorldName;
    return params;
}

int context_of(const json& world) {
    const auto context = world.find("executionContextId");
    if (context == world.end() || !context->is_number_integer()) {
        throw Error("no execution context in the answer", "Page.createIsolatedWorld");
    }
    return context->get<int>();
}

}  // namespace

void ResidentWorld::document_replaced() {
    ++document_generation_;
    world_.reset();
    early_world_ = session_->call("Page.createIsolatedWorld", world_params(main_frame_), kDefaultTimeout);
}

QCoro::Task<int> ResidentWorld::create(milliseconds timeout) {
    // The one asked for as the document began, when its answer is in: waiting for one still
    // out would not keep to this call's time-out.
    if (early_world_ && early_world_->settled()) {
        const Pending<json> early = *std::exchange(early_world_, std::nullopt);
        std::optional<int> context;
        try {
            context = context_of(co_await early);
        } catch (...) {
            // not this call's failure: asked for again below
        }
        if (context) {
            co_return *context;
        }
    }
    const json world =
        co_await session_->send("Page.createIsolatedWorld", world_params(main_frame_), timeout);
    co_return context_of(world);
}

QCoro::Task<> ResidentWorld::install_in_new_documents(const std::string& name,
                                                      const std::string& function_source,
                                                      milliseconds timeout) {
    if (!in_new_documents_.insert(name).second) {
        co_return;
    }
    // The browser runs this in the world of the same name as each document of the tab begins,
    // before the page's own scripts, and compiles it once for all of them: the first call in a
    // document then finds the function made and sends no source. Frames inside the page are
    // left alone.
    const std::string key = json(name).dump();
    json params = json::object();
    params["source"] = "(() => { if (window !== window.top) return; const registry = (" +
                       std::string(kResidentRegistry) + " ??= Object.create(null)); if (typeof registry[" +
                       key + "] !== 'function') registry[" + key + "] = (" +
                       function_expression(function_source) + "\n); })();";
    params["worldName"] = kWorldName;
    try {
        co_await session_->send("Page.addScriptToEvaluateOnNewDocument", std::move(params), timeout);
    } catch (const Error&) {
        in_new_documents_.erase(name);  // tried again after the next call; calls work without it
    }
}

QCoro::Task<std::optional<json>> ResidentWorld::evaluate_in(std::string expression, milliseconds timeout,
                                                            int world) {
    bool lost = false;
    json value;
    try {
        value = co_await evaluate_expression(session_, std::move(expression), timeout, world);
    } catch (const EvaluationError&) {
        throw;  // the script's own failure, however it is worded
    } catch (const Error& error) {
        if (!is_lost_context(error)) {
            throw;
        }
        lost = true;
    }
    if (lost) {
        if (world_ == world) {
            world_.reset();
        }
        co_return std::nullopt;
    }
    co_return value;
}

QCoro::Task<json> ResidentWorld::call(std::string name, std::string function_source, json arg,
                                      milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string key = json(name).dump();
    const std::string argument = argument_source(arg);
    const std::string call =
        "(async (registry, arg) => registry === undefined ? ['no-world'] : typeof registry[" + key +
        "] !== 'function' ? ['missing'] : ['ok', await registry[" + key + "](arg)])(" + kResidentRegistry +
        ", " + argument + ")";
    // The function installed and called in one evaluation; in a world just made, its registry
    // is made by the same evaluation. A world found without a registry is never given one.
    const auto install_and_call = [&](const std::string& registry) {
        return "(async (registry, arg) => { if (registry === undefined) return ['no-world']; const made = (" +
               function_expression(function_source) +
               "\n); if (typeof made !== 'function') throw new TypeError('the resident source gives no "
               "function'); registry[" +
               key + "] = made; return ['ok', await made(arg)]; })(" + registry + ", " + argument + ")";
    };
    // The registry of a world this call has just made, which the document's start may have made.
    const std::string made_registry = std::string("(") + kResidentRegistry + " ??= Object.create(null))";
    // Usually one call; in a new document a new world and one evaluation that calls the function
    // the document began with, or installs and calls it. An answer counts only when no new
    // document came between the question and the answer; such a navigation costs another round.
    bool install = false;
    bool made_world = false;
    for (int attempt = 0; attempt < 6; ++attempt) {
        const std::uint64_t generation = document_generation_;
        std::string expression;
        if (!world_) {
            const int created = co_await create(remaining(deadline));
            if (generation != document_generation_) {
                continue;
            }
            world_ = created;
            made_world = true;
            expression = in_new_documents_.contains(name) ? "(" + made_registry + ", " + call + ")"
                                                          : install_and_call(made_registry);
        } else if (install) {
            expression = install_and_call(made_world ? made_registry : kResidentRegistry);
        } else {
            expression = call;
        }
        install = false;
        const int world = *world_;
        const std::optional<json> outcome =
            co_await evaluate_in(std::move(expression), remaining(deadline), world);
        if (generation != document_generation_) {
            continue;
        }
        const std::string state =
            outcome && outcome->is_array() && !outcome->empty() && (*outcome)[0].is_string()
                ? (*outcome)[0].get<std::string>()
                : std::string("no-world");
        if (state == "ok") {
            co_await install_in_new_documents(name, function_source, remaining(deadline));
            co_return outcome->size() > 1 ? (*outcome)[1] : json(nullptr);
        }
        if (state == "no-world") {
            if (world_ == world) {
                world_.reset();
            }
            made_world = false;
            continue;
        }
        install = true;  // "missing"
    }
    throw Error("the tab kept replacing its document", "Page.call_resident");
}

}  // namespace tallyo::cdp::detail
