/*
 * Keeps the hybrid scheduler's queues in a JSON file next to the checkpoint, so that a stopped run
 * can go on. A save writes the input's task ids, each open row once, and the counters. A load
 * accepts the file only for the same version and the same ids in the same order, then turns ids
 * back into the caller's rows. Both sides rank the places alike: held, deep, retry deep, shallow,
 * retry shallow. Damage surfaces as an exception inside the load, which logs it, deletes the file
 * and reports no state.
 */
#include "engine/scheduler/hybrid_runtime_state.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/rank_engine/atomic_file.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// A damaged file reads as this, so that every way of failing gets the same discard line.
class StateFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes a deep task with its row reduced to the task id; deep_state_from gets the full row back
// from the input list. A key renamed here must be renamed there too, or it reads back as missing.
ordered_json deep_record(const DeepSearchState& state) {
    ordered_json record;
    record["task_id"] = state.row.task_id();
    record["shallow_checked"] = state.shallow_checked;
    record["shallow_incomplete"] = state.shallow_incomplete;
    record["shallow_incomplete_detail"] = state.shallow_incomplete_detail;
    record["shallow_fingerprint"] = state.shallow_fingerprint;
    // No rank is written as null, which optional_page_or_rank reads back as none; a 0 would also
    // read as none but would look like a value.
    record["previous_rank"] =
        state.previous_rank ? ordered_json(*state.previous_rank) : ordered_json(nullptr);
    record["api_418_retries"] = state.api_418_retries;
    record["restriction_retries"] = state.restriction_retries;
    record["deferrals"] = state.deferrals;
    record["completed_pages"] = state.completed_pages;
    record["deep_checked"] = std::max(0, state.deep_checked);
    record["incomplete_pages"] = state.incomplete_pages;
    record["interrupted_page"] =
        state.interrupted_page ? ordered_json(*state.interrupted_page) : ordered_json(nullptr);
    return record;
}

// `written` is shared by every list of one file: a row is written once, wherever it first stands.
template <typename Task, typename IdOf, typename Write>
ordered_json unique_open_tasks(const std::deque<Task>& queue, const std::set<std::string>& completed,
                               std::set<std::string>& written, IdOf id_of, Write write) {
    // With a queue of A, B, A and B completed, the list holds A once. A completed id is skipped
    // before it reaches `written`, and an id written by an earlier list is skipped here.
    ordered_json list = ordered_json::array();
    for (const Task& task : queue) {
        const std::string id = id_of(task);
        if (completed.count(id) != 0 || !written.insert(id).second) {
            continue;
        }
        list.push_back(write(task));
    }
    return list;
}

// Bounds for numbers read back: a hostile or damaged file must not overflow the sums and
// differences the scheduler and the search form from them.
constexpr long long COUNTER_LIMIT = 1'000'000;  // retries, deferrals, outcome counts
constexpr long long CHECKED_LIMIT = 10'000;     // products checked by a pass
constexpr long long RANK_LIMIT = 1'000;         // a remembered rank
constexpr long long PAGE_LIMIT = 10;            // the deepest page of any page size (400 / 40)

// A whole number of a saved value; missing, null or empty counts 0. Fractions and text are damage;
// numbers beyond a long long saturate, so that the range checks below decide.
long long whole_number(const json& object, const char* key) {
    // Reads 3 and 3.0 as 3, and an absent key as 0, while 2.5, true or "7" throw. Callers apply
    // their own range, since negative numbers pass through.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null() ||
        (found->is_string() && found->get<std::string>().empty())) {
        return 0;
    }
    // Tested before the signed case because the library also calls unsigned numbers integers;
    // reading one above the long long maximum as signed would not keep its value.
    if (found->is_number_unsigned()) {
        const unsigned long long value = found->get<unsigned long long>();
        return value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(value);
    }
    if (found->is_number_integer()) {
        return found->get<long long>();
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // Comparing with the floor lets -2.0 through and refuses 2.5. An infinite or undefined
        // number fails the first test and ends at the throw below.
        if (std::isfinite(value) && value == std::floor(value)) {
            constexpr double SATURATE = 9.0e15;  // casting anything larger is not needed (and may be UB)
            if (value >= SATURATE) {
                return static_cast<long long>(SATURATE);
            }
            if (value <= -SATURATE) {
                return -static_cast<long long>(SATURATE);
            }
            return static_cast<long long>(value);
        }
    }
    throw StateFileError(std::string(key) + " is not a whole number");
}

// Clamps and does not refuse: with a limit of 10,000, -5 gives 0 and 20,000 gives 10,000. The
// limit must fit an int, or the cast would change the value.
int bounded(const json& object, const char* key, long long limit) {
    return static_cast<int>(std::clamp(whole_number(object, key), 0LL, limit));
}

int count_value(const json& object, const char* key) {
    return bounded(object, key, COUNTER_LIMIT);
}

// A page or rank within 1..limit, else none.
std::optional<int> optional_page_or_rank(const json& object, const char* key, long long limit) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    // A number out of range counts as absent and is not clamped: with a limit of 1,000, 1,500
    // gives none, because 1,000 would be a rank nobody measured. A fraction or a text still
    // throws.
    const long long value = whole_number(object, key);
    if (value < 1 || value > limit) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// Returns a reference into `object`, so the result is valid only as long as that object lives. The
// shared empty list lets a missing or null key be returned the same way, so callers can loop
// without a check.
const json& array_at(const json& object, const char* key) {
    static const json empty = json::array();
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return empty;
    }
    if (!found->is_array()) {
        throw StateFileError(std::string(key) + " is not a list");
    }
    return *found;
}

// A missing or null text reads as empty, while a value of another type counts as damage.
std::string text_at(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return {};
    }
    if (!found->is_string()) {
        throw StateFileError(std::string(key) + " is not a text");
    }
    return found->get<std::string>();
}

// Ascending distinct pages above 1.
std::vector<int> deep_pages(const json& object, const char* key) {
    // The set sorts the pages and drops repeats: 5, 2, 5, 1 and 40 become 2 and 5, as 1 is not a
    // deep page and 40 is beyond PAGE_LIMIT.
    std::set<int> pages;
    for (const json& entry : array_at(object, key)) {
        // The entry is wrapped in an object with one key, because the number helpers look values
        // up by key.
        const json holder{{"page", entry}};
        const std::optional<int> page = optional_page_or_rank(holder, "page", PAGE_LIMIT);
        if (page && *page > 1) {
            pages.insert(*page);
        }
    }
    return {pages.begin(), pages.end()};
}

// Rebuilds a deep task from its record and the current input row. Damaged types throw and so
// reject the whole file, whereas numbers out of range are clamped or dropped and the task
// survives.
DeepSearchState deep_state_from(const json& record, const InputRow& row) {
    if (!record.is_object()) {
        throw StateFileError("a deep task is not an object");
    }
    DeepSearchState state;
    state.row = row;
    state.shallow_checked = bounded(record, "shallow_checked", CHECKED_LIMIT);
    // A missing or null flag keeps the default of DeepSearchState; a number or a text in its place
    // is damage.
    const auto flag = record.find("shallow_incomplete");
    if (flag != record.end() && !flag->is_null()) {
        if (!flag->is_boolean()) {
            throw StateFileError("shallow_incomplete is not true or false");
        }
        state.shallow_incomplete = flag->get<bool>();
    }
    state.shallow_incomplete_detail = text_at(record, "shallow_incomplete_detail");
    for (const json& identity : array_at(record, "shallow_fingerprint")) {
        if (!identity.is_string()) {
            throw StateFileError("shallow_fingerprint holds a value that is not a text");
        }
        state.shallow_fingerprint.push_back(identity.get<std::string>());
    }
    state.previous_rank = optional_page_or_rank(record, "previous_rank", RANK_LIMIT);
    state.api_418_retries = count_value(record, "api_418_retries");
    state.restriction_retries = count_value(record, "restriction_retries");
    state.deferrals = count_value(record, "deferrals");
    state.completed_pages = deep_pages(record, "completed_pages");
    state.deep_checked = bounded(record, "deep_checked", CHECKED_LIMIT);
    state.incomplete_pages = deep_pages(record, "incomplete_pages");
    state.interrupted_page = optional_page_or_rank(record, "interrupted_page", PAGE_LIMIT);
    // An interrupted page below the first deep page is dropped quietly, since a deep pass has no
    // such page to resume at.
    if (state.interrupted_page && *state.interrupted_page < FIRST_DEEP_PAGE) {
        state.interrupted_page.reset();
    }
    // A page read completely is no longer incomplete, whatever the file says.
    for (const int page : state.completed_pages) {
        state.incomplete_pages.erase(
            std::remove(state.incomplete_pages.begin(), state.incomplete_pages.end(), page),
            state.incomplete_pages.end());
    }
    return state;
}

// The error code overload does not throw on file system errors, so a file that is already gone or
// cannot be deleted does not stop the run.
void discard(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::string read_whole(const std::filesystem::path& path) {
    std::error_code error;
    // The error code keeps this check from throwing a filesystem_error, which the load does not
    // catch. A directory or a failed query both end as a StateFileError instead.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw StateFileError("the state file is not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw StateFileError("the state file cannot be opened");
    }
    std::ostringstream buffer;
    // An empty file gives an empty text here, which the JSON parser then refuses, so it is
    // discarded like any damaged file.
    buffer << in.rdbuf();
    return buffer.str();
}

// Turns the checked JSON into queues. The map points into `rows`, which must stay unchanged during
// the call; what goes into the state is copied, so the result does not depend on them. If an id
// occurs twice, the map keeps its first row.
HybridRuntimeState rebuild(const json& saved, const std::vector<InputRow>& rows) {
    std::unordered_map<std::string, const InputRow*> by_id;
    for (const InputRow& row : rows) {
        by_id.emplace(row.task_id(), &row);
    }
    HybridRuntimeState state;
    // Read before any queue, because open_row refuses completed rows. Ids that are not in the
    // input are dropped.
    for (const json& id : array_at(saved, "completed_task_ids")) {
        if (!id.is_string()) {
            throw StateFileError("completed_task_ids holds a value that is not a text");
        }
        if (by_id.count(id.get<std::string>()) != 0) {
            state.completed_task_ids.insert(id.get<std::string>());
        }
    }
    // Each row at most once over the held rows and the four queues: a copy would be searched once
    // per copy. The first place that takes it keeps it.
    std::set<std::string> placed;
    // Gives the row for an id, or null if the id is unknown, completed or already placed.
    // Inserting into `placed` is the last test, so only a row that is really handed out gets
    // marked. An id that is not a text throws.
    auto open_row = [&](const json& id) -> const InputRow* {
        if (!id.is_string()) {
            throw StateFileError("a queue holds a task id that is not a text");
        }
        const auto found = by_id.find(id.get<std::string>());
        if (found == by_id.end() || state.completed_task_ids.count(found->first) != 0 ||
            !placed.insert(found->first).second) {
            return nullptr;
        }
        return found->second;
    };
    // Held rows are placed before the queues, so that a copy left in a queue cannot bring a held
    // row back into this run's work.
    for (const json& held : array_at(saved, "held_rows")) {
        if (!held.is_object()) {
            throw StateFileError("a held row is not an object");
        }
        // A missing task_id becomes null here, which open_row rejects as damage; the row is not
        // skipped silently.
        const json id = held.contains("task_id") ? held.at("task_id") : json();
        if (const InputRow* row = open_row(id)) {
            // A held row saved without a phase is listed as shallow.
            std::string label = text_at(held, "phase");
            state.held_rows.push_back({label.empty() ? std::string("얕은") : std::move(label), *row});
        }
    }
    auto row_queue = [&](const char* key) {
        std::deque<InputRow> queue;
        for (const json& id : array_at(saved, key)) {
            if (const InputRow* row = open_row(id)) {
                queue.push_back(*row);
            }
        }
        return queue;
    };
    // The id is claimed before the record is read in full, so the details of a record whose row is
    // completed or already placed are never examined.
    auto deep_queue = [&](const char* key) {
        std::deque<DeepSearchState> queue;
        for (const json& record : array_at(saved, key)) {
            if (!record.is_object()) {
                throw StateFileError("a deep task is not an object");
            }
            const json id = record.contains("task_id") ? record.at("task_id") : json();
            if (const InputRow* row = open_row(id)) {
                queue.push_back(deep_state_from(record, *row));
            }
        }
        return queue;
    };
    // A deep task already carries its shallow pass, so it wins over a shallow copy of the row.
    state.deep_queue = deep_queue("deep_queue");
    state.retry_deep_queue = deep_queue("retry_deep_queue");
    state.shallow_queue = row_queue("shallow_queue");
    state.retry_shallow_queue = row_queue("retry_shallow_queue");

    // The counts survive a restart, so a row restricted once before the stop goes on from 1 and
    // not from 0. Ids outside the input are skipped, and a missing object leaves the map empty.
    const auto attempts = saved.find("restriction_attempts");
    if (attempts != saved.end() && !attempts->is_null()) {
        if (!attempts->is_object()) {
            throw StateFileError("restriction_attempts is not an object");
        }
        for (const auto& [id, count] : attempts->items()) {
            if (by_id.count(id) != 0) {
                const json holder{{"count", count}};
                state.restriction_attempts[id] = count_value(holder, "count");
            }
        }
    }
    for (const json& outcome : array_at(saved, "recent_shallow_outcomes")) {
        const json holder{{"outcome", outcome}};
        // Each outcome is reduced to 0 or 1, so any other number in the file cannot weigh more
        // than a single outcome.
        state.recent_shallow_outcomes.push_back(whole_number(holder, "outcome") != 0 ? 1 : 0);
    }
    // The oldest outcomes stand at the front and are dropped first, leaving the latest ones.
    while (state.recent_shallow_outcomes.size() > RECENT_SHALLOW_OUTCOMES_KEPT) {
        state.recent_shallow_outcomes.pop_front();
    }
    state.shallow_miss_count = count_value(saved, "shallow_miss_count");
    state.shallow_found_count = count_value(saved, "shallow_found_count");
    return state;
}

// The kind of a load failure, for the discard line.
std::string error_type(const std::exception& error) {
    // The order matters: a parse error is also a json::exception, so testing the general type
    // first would hide it. Anything that matches none of the three counts as an I/O error.
    if (dynamic_cast<const json::parse_error*>(&error) != nullptr) {
        return "JsonParseError";
    }
    if (dynamic_cast<const json::exception*>(&error) != nullptr) {
        return "JsonTypeError";
    }
    if (dynamic_cast<const StateFileError*>(&error) != nullptr) {
        return "StateFileError";
    }
    return "IoError";
}

}  // namespace

// Only the last extension is replaced, and the folder stays the same: "run/check.json" gives
// "run/check_hybrid_v225.json". Different checkpoint files in one folder get different state files
// as long as their stems differ.
std::filesystem::path hybrid_runtime_state_path(const std::filesystem::path& checkpoint_file) {
    std::filesystem::path stem = checkpoint_file.stem();
    stem += "_hybrid_v225.json";
    return checkpoint_file.parent_path() / stem;
}

std::filesystem::path hybrid_runtime_state_path() {
    return hybrid_runtime_state_path(settings().CHECKPOINT_FILE);
}

// Writes the state as it would stand if the active task had never left its queue. `state` itself
// is not changed. Each call writes the whole file anew, so nothing from an earlier save is carried
// over.
void save_hybrid_runtime_state_v225(const std::vector<InputRow>& rows, const HybridRuntimeState& state,
                                    const ActiveHybridTask& active) {
    // Copies, so that the active task can be put in front without touching the live queues; a load
    // then finds it first in its list. If both active fields were set, only the shallow row would
    // be used.
    std::deque<InputRow> shallow = state.shallow_queue;
    std::deque<DeepSearchState> deep = state.deep_queue;
    if (active.shallow_row) {
        shallow.push_front(*active.shallow_row);
    } else if (active.deep_task) {
        deep.push_front(*active.deep_task);
    }
    const auto row_id = [](const InputRow& row) { return row.task_id(); };
    const auto deep_id = [](const DeepSearchState& task) { return task.row.task_id(); };
    const auto row_entry = [](const InputRow& row) { return ordered_json(row.task_id()); };

    ordered_json file;
    file["version"] = HYBRID_RUNTIME_STATE_VERSION;
    ordered_json ids = ordered_json::array();
    // All input ids are written in input order, completed ones included, because the load compares
    // them position by position.
    for (const InputRow& row : rows) {
        ids.push_back(row.task_id());
    }
    file["input_task_ids"] = std::move(ids);
    // Written in the order a load gives them precedence, then placed in the file's key order.
    std::set<std::string> written;
    ordered_json held = ordered_json::array();
    // Held rows claim their ids first. A row that has been completed since it was held is left
    // out.
    for (const HeldRow& entry : state.held_rows) {
        if (state.completed_task_ids.count(entry.row.task_id()) == 0 &&
            written.insert(entry.row.task_id()).second) {
            held.push_back({{"task_id", entry.row.task_id()}, {"phase", entry.phase_label}});
        }
    }
    // These four calls share `written`, so their order decides where a repeated row ends up: a
    // deep task keeps its pages and the shallow copy is dropped. Reordering them would lose that
    // progress.
    ordered_json deep_list = unique_open_tasks(deep, state.completed_task_ids, written, deep_id, deep_record);
    ordered_json retry_deep_list =
        unique_open_tasks(state.retry_deep_queue, state.completed_task_ids, written, deep_id, deep_record);
    ordered_json shallow_list =
        unique_open_tasks(shallow, state.completed_task_ids, written, row_id, row_entry);
    ordered_json retry_shallow_list =
        unique_open_tasks(state.retry_shallow_queue, state.completed_task_ids, written, row_id, row_entry);
    file["shallow_queue"] = std::move(shallow_list);
    file["deep_queue"] = std::move(deep_list);
    file["retry_shallow_queue"] = std::move(retry_shallow_list);
    file["retry_deep_queue"] = std::move(retry_deep_list);
    file["completed_task_ids"] = state.completed_task_ids;  // a std::set is already ascending
    ordered_json attempts = ordered_json::object();
    for (const auto& [id, count] : state.restriction_attempts) {
        // A negative count is written as 0, matching the lower bound that the load applies.
        attempts[id] = std::max(0, count);
    }
    file["restriction_attempts"] = std::move(attempts);
    ordered_json outcomes = ordered_json::array();
    // Skips the oldest outcomes: 25 kept against a limit of 20 would skip 5. The comparison comes
    // first because the sizes are unsigned, and 3 minus 20 would wrap to a huge number and skip
    // everything.
    const std::size_t skip = state.recent_shallow_outcomes.size() > RECENT_SHALLOW_OUTCOMES_KEPT
                                 ? state.recent_shallow_outcomes.size() - RECENT_SHALLOW_OUTCOMES_KEPT
                                 : 0;
    for (std::size_t index = skip; index < state.recent_shallow_outcomes.size(); ++index) {
        outcomes.push_back(state.recent_shallow_outcomes[index] != 0 ? 1 : 0);
    }
    file["recent_shallow_outcomes"] = std::move(outcomes);
    file["shallow_miss_count"] = std::max(0, state.shallow_miss_count);
    file["shallow_found_count"] = std::max(0, state.shallow_found_count);
    file["held_rows"] = std::move(held);
    // Only a note for a reader of the file; the load does not look at it.
    file["saved_at"] = now_text();
    detail::write_json_atomic(hybrid_runtime_state_path(), file);
}

// An empty return means a fresh start, whether there was no file, another input or damage. In the
// last two cases a delete is also attempted, so that the same file is not met again. A state is
// returned whole or not at all.
std::optional<HybridRuntimeState> load_hybrid_runtime_state_v225(const std::vector<InputRow>& rows) {
    const std::filesystem::path path = hybrid_runtime_state_path();
    std::error_code error;
    // If the query itself fails, this also counts as no file, and whatever is there stays
    // untouched.
    if (!std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    try {
        const json saved = json::parse(read_whole(path));
        if (!saved.is_object()) {
            throw StateFileError("the state file holds no object");
        }
        // A missing version reads as 0, while one that is not a whole number throws and is handled
        // as damage.
        const bool same_version = whole_number(saved, "version") == HYBRID_RUNTIME_STATE_VERSION;
        // The size is compared before the loop, so reading by index stays within the list. The
        // same rows in another order, or one row more, are refused as another input.
        bool same_input = saved.contains("input_task_ids") && saved.at("input_task_ids").is_array() &&
                          saved.at("input_task_ids").size() == rows.size();
        for (std::size_t index = 0; same_input && index < rows.size(); ++index) {
            const json& id = saved.at("input_task_ids").at(index);
            same_input = id.is_string() && id.get<std::string>() == rows[index].task_id();
        }
        // Another version or input is not damage, so it is handled here with its own log line and
        // not by an exception.
        if (!same_version || !same_input) {
            log_line("[하이브리드이어하기폐기] 입력 목록이 달라 저장된 v2.25 대기열을 사용하지 않습니다.");
            discard(path);
            return std::nullopt;
        }
        // Works on a local value: if a late field turns out damaged, the throw drops everything
        // rebuilt so far and no half-filled queues reach the caller.
        HybridRuntimeState state = rebuild(saved, rows);
        log_fmt(
            "[하이브리드이어하기] 완료 {}/{} / 얕은 {} / 깊은 {} / 재시도 {} / 깊은 페이지 체크포인트 복원{}",
            state.completed_task_ids.size(), rows.size(), state.shallow_queue.size(), state.deep_queue.size(),
            state.retry_shallow_queue.size() + state.retry_deep_queue.size(),
            state.held_rows.empty() ? std::string()
                                    : fmt::format(" / 보류 {}건 유지", state.held_rows.size()));
        return state;
    } catch (const json::exception& failure) {
        // This handler and the two below fall through to the shared delete. Other exceptions, such
        // as running out of memory, go on to the caller and leave the file in place.
        log_fmt("[하이브리드이어하기폐기] 저장 상태를 읽을 수 없어 새로 시작합니다: {}", error_type(failure));
    } catch (const StateFileError& failure) {
        log_fmt("[하이브리드이어하기폐기] 저장 상태를 읽을 수 없어 새로 시작합니다: {}", error_type(failure));
    } catch (const std::ios_base::failure& failure) {
        log_fmt("[하이브리드이어하기폐기] 저장 상태를 읽을 수 없어 새로 시작합니다: {}", error_type(failure));
    }
    discard(path);
    return std::nullopt;
}

// Removes the saved queues, so that the next load finds nothing to resume. Calling it without a
// file is harmless.
void clear_hybrid_runtime_state_v225() {
    discard(hybrid_runtime_state_path());
}

}  // namespace tallyo::engine
