/*
 * Stores a run's results as one JSON document and reads them back. Saving builds the whole
 * document from the completed ids and the results, then hands it to the atomic writer. Loading
 * looks at the kind of path first, then parses strictly: one bad value rejects the whole file,
 * which is renamed aside, and the caller gets an empty checkpoint. load_run_checkpoint first tests
 * that the file opens, because an empty checkpoint followed by a save would replace results that
 * merely could not be read.
 */
#include "engine/rank_engine/checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include <QDateTime>

#include "engine/rank_engine/atomic_file.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "platform/platform.h"

namespace tallyo::engine {
namespace {

// A missing key or a value that is not a string throws a nlohmann::json exception, which
// load_checkpoint treats as damage.
std::string required_text(const nlohmann::json& record, const char* key) {
    return record.at(key).get<std::string>();
}

// A whole number that fits an int; get<int>() alone would wrap 4294967298 round to 2.
int required_integer(const nlohmann::json& record, const char* key) {
    const nlohmann::json& value = record.at(key);
    if (!value.is_number_integer()) {
        throw std::invalid_argument(std::string(key) + " is not a whole number");
    }
    // The parser stores non-negative numbers as unsigned, so these are compared as unsigned;
    // reading one above INT64_MAX as signed would turn it negative. 4294967298 is above 2147483647
    // and is refused here.
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)
                          : value.get<std::int64_t>() >= INT_MIN && value.get<std::int64_t>() <= INT_MAX;
    if (!fits) {
        throw std::out_of_range(std::string(key) + " " + value.dump() + " is out of range");
    }
    return value.get<int>();
}

// checked_items is clamped to the rank limit anyway; a huge count is still a huge count.
int clamped_checked_items(const nlohmann::json& record) {
    const nlohmann::json& value = record.at("checked_items");
    if (!value.is_number_integer()) {
        throw std::invalid_argument("checked_items is not a whole number");
    }
    if (value.is_number_unsigned()) {
        // Cut to INT_MAX before the cast, which could otherwise wrap: 4294967298 becomes
        // 2147483647 and then the rank limit, not 2.
        return clamp_checked_items(
            static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT_MAX)));
    }
    return clamp_checked_items(
        static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), INT_MIN, INT_MAX)));
}

// "checkpoint.json.damaged-20261218-221500" beside the checkpoint (a form Windows accepts in a file
// name); a number is added when that name is taken.
std::filesystem::path damaged_copy_path(const std::filesystem::path& path) {
    // The clock gives seconds and Qt takes milliseconds; the stamp comes out in local time.
    const auto milliseconds = static_cast<qint64>(std::floor(engine_clock().wall_time() * 1000.0));
    const std::string stamp =
        QDateTime::fromMSecsSinceEpoch(milliseconds).toString("yyyyMMdd-HHmmss").toStdString();
    const std::string base = platform::path_to_utf8(path.filename()) + ".damaged-" + stamp;
    std::filesystem::path candidate = path.parent_path() / platform::path_from_utf8(base);
    std::error_code error;
    // Tries the plain name, then "-2", "-3" and so on up to "-999". The error-code form of exists
    // returns false when the check itself fails, which ends the search instead of throwing.
    for (int number = 2; std::filesystem::exists(candidate, error) && number < 1000; ++number) {
        candidate = path.parent_path() / platform::path_from_utf8(base + "-" + std::to_string(number));
    }
    return candidate;
}

// Keeps a damaged checkpoint beside the original instead of letting the next save overwrite the
// earlier results it may still hold.
void set_damaged_checkpoint_aside(const std::filesystem::path& path, const std::string& reason) {
    const std::filesystem::path aside = damaged_copy_path(path);
    std::error_code error;
    // The new name is in the same folder, so this is a plain rename with no copying. The
    // error-code form lets a failed move be logged while loading goes on with an empty checkpoint.
    std::filesystem::rename(path, aside, error);
    if (error) {
        log_fmt(
            "체크포인트가 손상되어 새로 시작합니다. 옮겨 두지 못했으니 다음 저장 전에 직접 보관해 주세요: {} "
            "({}; {})",
            platform::path_to_utf8(path), reason, error.message());
        return;
    }
    log_fmt("체크포인트가 손상되어 {}(으)로 옮겨 두고 새로 시작합니다: {}",
            platform::path_to_utf8(aside.filename()), reason);
}

}  // namespace

int checked_items_limit() {
    // Never below 1, because std::clamp with an upper bound under its lower bound of 0 is
    // undefined.
    return std::max(1, settings().EXTENDED_MAX_RANK);
}

int clamp_checked_items(int checked_items) {
    return std::clamp(checked_items, 0, checked_items_limit());
}

// Keys are stored in the order assigned here, which fixes the layout of the file. A key added here
// must also go into the known set in result_from_record, or the next load takes the whole
// checkpoint as damaged.
nlohmann::ordered_json result_to_record(const Result& result) {
    nlohmann::ordered_json record;
    record["row_number"] = result.row_number;
    record["keyword"] = result.keyword;
    record["mid"] = result.mid;
    record["rank"] = result.rank;
    record["status"] = result.status;
    record["checked_items"] = result.checked_items;
    record["found_url"] = result.found_url;
    record["found_text"] = result.found_text;
    record["checked_at"] = result.checked_at;
    record["shop_name"] = result.shop_name;
    record["product_url"] = result.product_url;
    // Written only when there is one, so that checkpoints without an advertisement hit keep the
    // layout earlier versions read.
    if (!result.ad_slot.empty()) {
        record["ad_slot"] = result.ad_slot;
    }
    return record;
}

Result result_from_record(const nlohmann::json& record) {
    static const std::set<std::string> known{"row_number", "keyword",       "mid",         "rank",
                                             "status",     "checked_items", "found_url",   "found_text",
                                             "checked_at", "shop_name",     "product_url", "ad_slot"};
    if (!record.is_object()) {
        throw std::invalid_argument("result record is not an object");
    }
    for (const auto& [key, value] : record.items()) {
        if (known.count(key) == 0) {
            throw std::invalid_argument("unknown result key " + key);
        }
    }
    Result result;
    result.row_number = required_integer(record, "row_number");
    result.keyword = required_text(record, "keyword");
    result.mid = required_text(record, "mid");
    result.rank = required_text(record, "rank");
    result.status = required_text(record, "status");
    result.checked_items = clamped_checked_items(record);
    result.found_url = required_text(record, "found_url");
    result.found_text = required_text(record, "found_text");
    result.checked_at = required_text(record, "checked_at");
    // From here on a key may be absent and then reads as empty, while the nine above are required;
    // one that is present must still be a string.
    result.shop_name = record.contains("shop_name") ? required_text(record, "shop_name") : std::string();
    result.product_url =
        record.contains("product_url") ? required_text(record, "product_url") : std::string();
    result.ad_slot = record.contains("ad_slot") ? required_text(record, "ad_slot") : std::string();
    return result;
}

Checkpoint load_checkpoint() {
    return load_checkpoint(settings().CHECKPOINT_FILE);
}

Checkpoint read_checkpoint_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot be opened");
    }
    // Malformed text, an empty file included, throws here.
    const nlohmann::json document = nlohmann::json::parse(in);
    if (!document.is_object()) {
        throw std::invalid_argument("not a JSON object");
    }
    Checkpoint checkpoint;
    // A hand-made checkpoint may leave out either list; every value present must be valid.
    const nlohmann::json no_items = nlohmann::json::array();
    // no_items is a named object so that both branches are lvalues and the reference binds to the
    // document's list without copying it.
    const nlohmann::json& completed = document.contains("completed") ? document.at("completed") : no_items;
    const nlohmann::json& records = document.contains("results") ? document.at("results") : no_items;
    if (!completed.is_array() || !records.is_array()) {
        throw std::invalid_argument("\"completed\" and \"results\" must be lists");
    }
    for (const nlohmann::json& id : completed) {
        // An id that is not a string throws; a repeated id is kept once.
        checkpoint.completed.insert(id.get<std::string>());
    }
    for (const nlohmann::json& record : records) {
        checkpoint.results.push_back(result_from_record(record));
    }
    return checkpoint;
}

Checkpoint load_checkpoint(const std::filesystem::path& path) {
    const FileKind kind = file_kind(path);
    if (kind == FileKind::Missing) {
        return {};
    }
    if (kind != FileKind::Regular) {
        // Reading a FIFO would wait for a writer forever; the worker refuses such a path up front.
        log_fmt("체크포인트가 일반 파일이 아니라 {}이므로 읽지 않습니다: {}", file_kind_name(kind),
                platform::path_to_utf8(path));
        return {};
    }
    try {
        // The first three handlers mean bad content, so the file is moved aside. None of their
        // types derives from std::runtime_error, so a file that would not open reaches the last
        // handler instead.
        return read_checkpoint_file(path);
    } catch (const nlohmann::json::exception& error) {
        set_damaged_checkpoint_aside(path, error.what());
    } catch (const std::invalid_argument& error) {
        set_damaged_checkpoint_aside(path, error.what());
    } catch (const std::out_of_range& error) {
        set_damaged_checkpoint_aside(path, error.what());
    } catch (const std::runtime_error& error) {
        // The file stays where it is, as nothing is known about its content.
        log_fmt("체크포인트를 읽지 못해 새로 시작합니다: {} ({})", platform::path_to_utf8(path),
                error.what());
    }
    return {};
}

std::optional<std::string> checkpoint_read_refusal(const std::filesystem::path& path) {
    const FileKind kind = file_kind(path);
    if (kind == FileKind::Missing) {
        return std::nullopt;
    }
    if (kind != FileKind::Regular) {
        return fmt::format("체크포인트가 일반 파일이 아니라 {}입니다: {}", file_kind_name(kind),
                           platform::path_to_utf8(path));
    }
    // Opening is the whole test. The content is not parsed, so a damaged file passes and is left
    // for load_checkpoint to set aside.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, since a later library call may overwrite errno.
        const int error = errno;
        return fmt::format("체크포인트를 읽을 수 없습니다(권한 또는 다른 프로그램이 사용 중): {} ({})",
                           platform::path_to_utf8(path), std::generic_category().message(error));
    }
    return std::nullopt;
}

Checkpoint load_run_checkpoint() {
    const std::filesystem::path& path = settings().CHECKPOINT_FILE;
    // Must come before the load, which answers a file it cannot open with an empty checkpoint that
    // a later save would write over the old one.
    if (const std::optional<std::string> refusal = checkpoint_read_refusal(path)) {
        throw CheckpointUnreadableError(*refusal + " / 기존 체크포인트를 덮어쓰지 않도록 실행을 중단합니다.");
    }
    return load_checkpoint(path);
}

void save_checkpoint(const std::set<std::string>& completed, const std::vector<Result>& results) {
    save_checkpoint(settings().CHECKPOINT_FILE, completed, results);
}

void save_checkpoint(const std::filesystem::path& path, const std::set<std::string>& completed,
                     const std::vector<Result>& results) {
    nlohmann::ordered_json document;
    // Created as an array so that an empty set is written as [] and not null, which
    // read_checkpoint_file would refuse.
    document["completed"] = nlohmann::ordered_json::array();
    for (const std::string& id : completed) {  // std::set keeps them sorted
        document["completed"].push_back(id);
    }
    document["results"] = nlohmann::ordered_json::array();
    for (const Result& result : results) {
        document["results"].push_back(result_to_record(result));
    }
    detail::write_json_atomic(path, document);
}

}  // namespace tallyo::engine
