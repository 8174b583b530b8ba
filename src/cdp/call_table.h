// The calls of one owner (the browser connection or one session) that wait for their replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/alarm.h"
#include "cdp/pending.h"

namespace tallyo::cdp::detail {

// Pending calls by command id, each with its deadline. A call leaves the table before its waiter
// is resumed, so a resumed caller may add calls or destroy the owner of the table.
class CallTable {
  public:
    CallTable() = default;
    CallTable(const CallTable&) = delete;
    CallTable& operator=(const CallTable&) = delete;

    // Registers call `id`; it fails with TimeoutError once `timeout` has passed without a reply.
    Pending<nlohmann::json> add(std::int64_t id, std::string method, std::chrono::milliseconds timeout);
    // Settles call `id` with a reply message ("result" or "error"); false when no such call waits.
    bool settle(std::int64_t id, const nlohmann::json& message);
    // Fails call `id` with the error `error_for(method)` makes; false when no such call waits.
    bool fail(std::int64_t id, const std::function<std::exception_ptr(const std::string& method)>& error_for);
    // Fails every waiting call with the error `error_for(method)` makes.
    void fail_all(const std::function<std::exception_ptr(const std::string& method)>& error_for);
    // Takes every waiting call out without settling it: (method, completion) pairs.
    std::vector<std::pair<std::string, Pending<nlohmann::json>>> release();
    bool empty() const { return calls_.empty(); }

  private:
    struct Call {
        std::string method;
        std::chrono::milliseconds timeout;
        Pending<nlohmann::json> completion;
        Alarm deadline;
    };
    void expire(std::int64_t id);

    std::unordered_map<std::int64_t, Call> calls_;
};

}  // namespace tallyo::cdp::detail
