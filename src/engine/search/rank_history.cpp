/*
 * Remembers the last rank at which each keyword and MID pair was found, and turns it into a hint
 * about which result page to read early. `initialize_rank_history` has to run first: it loads the
 * stored file, merges results from checkpoints and builds the side tables. After that
 * `history_rank_for` answers lookups, first by strict key and then by loose key, and
 * `build_history_page_order` turns a rank into a reading order. `note_rank_history` feeds new
 * finds back into the tables and the file. `table_` and `order_` hold the real data, while
 * `loose_` and `by_mid_` are copies that must be kept in step with them.
 */
#include "engine/search/rank_history.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <nlohmann/json.hpp>

#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "engine/rank_engine/text.h"

namespace tallyo::engine {
namespace {

namespace fs = std::filesystem;

// Bounds ranks on every way in and out: stored items, finished results and the answers of lookups.
constexpr int MAX_HISTORY_RANK = 400;
constexpr int MAX_NEARBY_CHECKPOINTS = 12;
constexpr std::string_view VERSION_FOLDER_PREFIX = "PELK_tallyo_v";

// Passes the length along because a string_view need not end in a null character.
QString qt_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A path as UTF-8 text, whatever the platform's narrow encoding.
std::string path_utf8(const fs::path& path) {
    return QString::fromStdU16String(path.u16string()).toStdString();
}

double max_age_seconds() {
    return static_cast<double>(settings().RANK_HISTORY_MAX_AGE_DAYS) * 86400.0;
}

// Whether `candidate` takes the place of `current`: the current time is unreadable, or the
// candidate's is readable and not older.
bool takes_place_of(const HistoryEntry& candidate, const HistoryEntry& current) {
    // Equal times let the candidate win, so among entries of the same age the one handled last
    // stays. A candidate with an unreadable time never displaces a readable one.
    const std::optional<double> current_time = detail::parse_history_time(current.checked_at);
    if (!current_time) {
        return true;
    }
    const std::optional<double> candidate_time = detail::parse_history_time(candidate.checked_at);
    return candidate_time && *candidate_time >= *current_time;
}

// The type test matters: reading a non-string as text would throw and end the loading of the whole
// file, whereas an empty string costs at most this one item.
std::string text_value(const nlohmann::json& item, const char* key) {
    const auto found = item.find(key);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The MID may be stored as text or as a number, and both forms pass through `normalize_mid`. Other
// types give an empty MID, for which the loader drops the item.
std::string mid_value(const nlohmann::json& item) {
    const auto found = item.find("mid");
    if (found == item.end()) {
        return {};
    }
    if (found->is_string()) {
        return normalize_mid(found->get_ref<const std::string&>());
    }
    if (found->is_number()) {
        return normalize_mid(found->get<double>());
    }
    return {};
}

// A whole number, or 0 when the value is missing or is none.
int rank_value(const nlohmann::json& item) {
    const auto found = item.find("rank");
    if (found == item.end()) {
        return 0;
    }
    // Read as long long so that the range is checked before the value is narrowed to int: 400
    // passes, 401 gives -1.
    if (found->is_number_integer()) {
        const long long value = found->get<long long>();
        return value >= 0 && value <= MAX_HISTORY_RANK ? static_cast<int>(value) : -1;
    }
    if (found->is_number_float()) {
        // Range first: casting a huge float to int is undefined.
        const double value = found->get<double>();
        // A float counts when it has no fraction: 12.0 gives 12, while 12.5 gives -1.
        return value >= 0 && value <= MAX_HISTORY_RANK && value == std::floor(value) ? static_cast<int>(value)
                                                                                     : -1;
    }
    // Text, booleans, null and other types end here. The loader keeps ranks from 1 up, so it drops
    // -1 just as it drops the 0 of a missing rank.
    return -1;
}

// The tab is an unambiguous divider because both keyword forms have lost their tabs by now: the
// strict form collapses whitespace into single spaces, the loose form removes it.
std::string tab_key(const std::string& keyword_form, std::string_view mid) {
    return keyword_form + "\t" + normalize_mid(mid);
}

// The history file's source of this run: the per-user file, else the legacy one.
struct HistorySource {
    fs::path path;
    bool exists = false;
    // True when the data came from the legacy file, which makes `initialize_rank_history` write it
    // out to the per-user path.
    bool legacy = false;
};

// The per-user file wins whenever it exists. An empty legacy path switches the legacy source off,
// and a file whose existence cannot be checked counts as absent. Without a source the per-user
// path is returned with `exists` false.
HistorySource history_source() {
    const EngineSettings& config = settings();
    std::error_code error;
    if (fs::exists(config.RANK_HISTORY_FILE, error)) {
        return {config.RANK_HISTORY_FILE, true, false};
    }
    if (!config.LEGACY_LOCAL_RANK_HISTORY_FILE.empty() &&
        fs::exists(config.LEGACY_LOCAL_RANK_HISTORY_FILE, error)) {
        return {config.LEGACY_LOCAL_RANK_HISTORY_FILE, true, true};
    }
    return {config.RANK_HISTORY_FILE, false, false};
}

// Gives a form for comparing paths only, so that the same file written with other letter case,
// relative parts or dots yields one key. The work is on the text, so symbolic links are not
// resolved.
std::string lower_path(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) {
        absolute = path;
    }
    return qt_text(path_utf8(absolute.lexically_normal())).toLower().toStdString();
}

bool is_version_folder(const fs::directory_entry& entry) {
    std::error_code error;
    // An entry that cannot be examined counts as no version folder, and the prefix is compared
    // with its letter case.
    return entry.is_directory(error) && path_utf8(entry.path().filename()).starts_with(VERSION_FOLDER_PREFIX);
}

// Every "PELK_tallyo_v*/checkpoint.json" and "PELK_tallyo_v*/*/checkpoint.json" below `root`.
void collect_version_checkpoints(const fs::path& root, std::vector<fs::path>& found) {
    std::error_code error;
    // Uses the error_code forms throughout, so a missing or unreadable root ends the scan quietly
    // instead of throwing.
    for (fs::directory_iterator folders(root, error), end; !error && folders != end;
         folders.increment(error)) {
        if (!is_version_folder(*folders)) {
            continue;
        }
        // Added without testing that the file exists; `load_nearby_version_results` filters the
        // list afterwards.
        found.push_back(folders->path() / "checkpoint.json");
        // Separate from the outer error, so that one unreadable version folder does not stop the
        // scan of the folders after it.
        std::error_code inner_error;
        for (fs::directory_iterator inner(folders->path(), inner_error), inner_end;
             !inner_error && inner != inner_end; inner.increment(inner_error)) {
            if (inner->is_directory(inner_error)) {
                found.push_back(inner->path() / "checkpoint.json");
            }
        }
    }
}

}  // namespace

namespace detail {

std::optional<double> parse_history_time(std::string_view text) {
    // 19 characters are the length of a full date and time, so fractions of a second or a zone
    // suffix are cut off before parsing.
    const QString head = qt_text(trim(text)).left(19);
    if (head.isEmpty()) {
        return std::nullopt;
    }
    for (const char* format : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-ddTHH:mm:ss", "yyyy-MM-dd"}) {
        // The formats carry no zone, so the text is read as local time, and a date alone means the
        // start of that day. The result is in seconds since the Unix epoch, as the age check
        // needs.
        const QDateTime time = QDateTime::fromString(head, QString::fromLatin1(format));
        if (time.isValid()) {
            return static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0;
        }
    }
    return std::nullopt;
}

// The check time decides, and the save time steps in only when the check time is blank. An entry
// with an unreadable time counts as fresh. With a limit of 30 days, an age of exactly 2,592,000
// seconds still passes.
bool history_entry_is_fresh(const HistoryEntry& entry, double now) {
    const std::string& stamp = trim(entry.checked_at).empty() ? entry.saved_at : entry.checked_at;
    const std::optional<double> time = parse_history_time(stamp);
    return !time || now - *time <= max_age_seconds();
}

// Turns a finished search into a history entry, or into nothing unless it carries the found
// status, a rank from 1 to 400, a keyword and a MID. Both live results and old checkpoints come
// through here, so they obey the same rules.
std::optional<HistoryEntry> history_entry_from_result(const Result& result) {
    if (result.status != STATUS_FOUND) {
        return std::nullopt;
    }
    const std::string rank_text = trim(result.rank);
    // Must come before `stoi`, which throws on text without digits and on overflow. At most three
    // digits are let through, so "1000" stops here and "401" fails the range check below.
    if (rank_text.empty() || rank_text.size() > 3 ||
        !std::all_of(rank_text.begin(), rank_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int rank = std::stoi(rank_text);
    HistoryEntry entry;
    entry.keyword = trim(result.keyword);
    entry.mid = normalize_mid(result.mid);
    if (rank < 1 || rank > MAX_HISTORY_RANK || entry.keyword.empty() || entry.mid.empty()) {
        return std::nullopt;
    }
    entry.rank = rank;
    const std::string now = now_text();
    // A result without a check time gets the present time and therefore ranks as the newest when
    // entries compete.
    entry.checked_at = result.checked_at.empty() ? now : result.checked_at;
    entry.saved_at = now;
    return entry;
}

}  // namespace detail

// The order matters: NFKC first turns full-width letters and spaces into plain ones, then the
// invisible characters go, and only then are spaces trimmed and collapsed. " Red  ＳＨＯＥ" becomes
// "red shoe".
std::string normalize_history_keyword(std::string_view keyword) {
    QString text = qt_text(keyword).normalized(QString::NormalizationForm_KC);
    text.remove(QChar(0x200B));
    text.remove(QChar(0xFEFF));
    return text.simplified().toCaseFolded().toStdString();
}

std::string normalize_history_keyword_loose(std::string_view keyword) {
    // NFKC has already turned "ㆍ" (U+318D) of the strict form into its conjoining vowel U+119E,
    // so both are separators here.
    static const QRegularExpression separators(
        QStringLiteral("[\\s\\x{00B7}\\x{318D}\\x{119E}_\\-\\x{2013}\\x{2014}/\\\\|:;,.()\\[\\]{}]+"));
    // Starts from the strict form, so case and width are already settled before separators go:
    // "Red-Shoe (XL)" becomes "redshoexl".
    QString text = qt_text(normalize_history_keyword(keyword));
    text.remove(separators);
    return text.toStdString();
}

// The strict key identifies an entry in `table_` and also names its item in the saved file, so a
// change to the normalization changes both.
std::string rank_history_key(std::string_view keyword, std::string_view mid) {
    return tab_key(normalize_history_keyword(keyword), mid);
}

// Several strict keys can share one loose key. `loose_` therefore holds a single entry for them,
// and lookups turn to it only after the strict key has failed.
std::string rank_history_loose_key(std::string_view keyword, std::string_view mid) {
    return tab_key(normalize_history_keyword_loose(keyword), mid);
}

// Returns each page from 1 to `max_pages` exactly once, and a hint changes only their order. A
// `max_pages` below 1 is treated as 1; a missing rank or a page size below 1 gives plain ascending
// order.
std::vector<int> build_history_page_order(int max_pages, int page_size, std::optional<int> previous_rank) {
    const int pages = std::max(1, max_pages);
    std::vector<int> normal;
    for (int page = 1; page <= pages; ++page) {
        normal.push_back(page);
    }
    if (!previous_rank || page_size < 1) {
        return normal;
    }
    // Rank 250 with pages of 80 gives 249 / 80 + 1 = 4. The clamp handles ranks beyond this
    // search: rank 400 with pages of 40 points to page 10, which becomes 5 when only 5 pages are
    // allowed.
    const int hint = std::clamp((*previous_rank - 1) / page_size + 1, 1, pages);
    if (hint == 1) {
        return normal;
    }
    // Page 1 stays in front of the hinted page, so a product that has climbed to the top is still
    // met first.
    std::vector<int> order{1, hint};
    auto add = [&order, pages](int page) {
        if (page >= 1 && page <= pages && std::find(order.begin(), order.end(), page) == order.end()) {
            order.push_back(page);
        }
    };
    // Spreads outward from the hint, trying the better-ranked side first at each distance. With 5
    // pages and hint 4 the order is 1, 4, 3, 5, 2.
    for (int distance = 1; distance <= pages; ++distance) {
        add(hint - distance);
        add(hint + distance);
    }
    for (int page : normal) {
        add(page);
    }
    return order;
}

NearbyVersionResults load_nearby_version_results() {
    const EngineSettings& config = settings();
    std::error_code error;
    fs::path engine_dir = fs::absolute(config.ENGINE_DIR, error);
    if (error) {
        engine_dir = config.ENGINE_DIR;
    }
    engine_dir = engine_dir.lexically_normal();
    // A path ending in a separator has no filename, and its parent would be the same folder again.
    // Stripping the separator makes the next steps really go up one level.
    if (!engine_dir.has_filename()) {
        engine_dir = engine_dir.parent_path();
    }
    std::vector<fs::path> roots;
    // Looks for version folders beside the engine folder and one level higher. Near the top of a
    // drive both can be the same path, which is then scanned once.
    for (const fs::path& root : {engine_dir.parent_path(), engine_dir.parent_path().parent_path()}) {
        if (!root.empty() && std::find(roots.begin(), roots.end(), root) == roots.end()) {
            roots.push_back(root);
        }
    }
    std::vector<fs::path> candidates;
    for (const fs::path& root : roots) {
        collect_version_checkpoints(root, candidates);
    }

    const std::string own = lower_path(config.CHECKPOINT_FILE);
    std::set<std::string> reached;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const fs::path& candidate : candidates) {
        std::error_code file_error;
        if (!fs::is_regular_file(candidate, file_error)) {
            continue;
        }
        const std::string key = lower_path(candidate);
        // Skips this run's own checkpoint and any file already reached. The scan goes two levels
        // deep, so a version folder nested in another can be met from both roots.
        if (key == own || !reached.insert(key).second) {
            continue;
        }
        fs::file_time_type modified = fs::last_write_time(candidate, file_error);
        if (file_error) {
            // A file whose time cannot be read stays in the list with a default time instead of
            // being dropped.
            modified = fs::file_time_type{};
        }
        files.emplace_back(modified, candidate);
    }
    // Newest first has to come before the cut below: of 15 checkpoints the 12 most recently
    // written remain. Files with equal times keep the order in which they were found.
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (files.size() > static_cast<std::size_t>(MAX_NEARBY_CHECKPOINTS)) {
        files.resize(static_cast<std::size_t>(MAX_NEARBY_CHECKPOINTS));
    }

    NearbyVersionResults nearby;
    for (const auto& [modified, path] : files) {
        // A damaged checkpoint comes back empty and so gives nothing.
        const Checkpoint checkpoint = load_checkpoint(path);
        int taken = 0;
        for (const Result& result : checkpoint.results) {
            // Tests only whether the result can become an entry; the age is judged later, when
            // `initialize_rank_history` merges it. A file can thus count as used although its
            // results turn out too old.
            if (detail::history_entry_from_result(result)) {
                nearby.results.push_back(result);
                ++taken;
            }
        }
        if (taken > 0) {
            ++nearby.files_used;
        }
    }
    return nearby;
}

// Keeps `order_` and `table_` holding the same keys, on which the `table_.at` calls elsewhere
// depend. Replacing an entry leaves its key at its first position, so the saved order stays
// stable.
void RankHistory::put(const std::string& key, HistoryEntry entry) {
    auto found = table_.find(key);
    if (found == table_.end()) {
        order_.push_back(key);
        table_.emplace(key, std::move(entry));
    } else {
        found->second = std::move(entry);
    }
}

// Rebuilds both side tables from scratch out of `table_`. Where entries share a loose key the
// newer one wins, and on equal times the one later in `order_`.
void RankHistory::rebuild_side_tables() {
    loose_.clear();
    by_mid_.clear();
    for (const std::string& key : order_) {
        const HistoryEntry& entry = table_.at(key);
        const std::string loose_key = rank_history_loose_key(entry.keyword, entry.mid);
        auto found = loose_.find(loose_key);
        if (found == loose_.end()) {
            loose_.emplace(loose_key, entry);
        } else if (takes_place_of(entry, found->second)) {
            found->second = entry;
        }
        by_mid_[entry.mid].push_back(entry);
    }
}

// Replaces the whole in-memory history. The order of steps matters: stored items first, then
// checkpoint results measured against them, then the side tables, and last the save.
void RankHistory::initialize_rank_history(const std::vector<Result>& existing_results) {
    const EngineSettings& config = settings();
    reset_history_hint_stats();
    order_.clear();
    table_.clear();
    const double now = engine_clock().wall_time();

    std::error_code error;
    // Noted before anything is written, because both the scan for older checkpoints and the final
    // save depend on whether this file was there at the start.
    const bool user_file_existed = fs::exists(config.RANK_HISTORY_FILE, error);
    const HistorySource source = history_source();
    bool key_changed = false;
    if (source.exists) {
        try {
            std::ifstream in(source.path, std::ios::binary);
            if (!in) {
                throw std::runtime_error("cannot open \"" + path_utf8(source.path) + "\"");
            }
            std::stringstream buffer;
            buffer << in.rdbuf();
            const nlohmann::json document = nlohmann::json::parse(buffer.str());
            // A document that is no object, or has no `items` object, yields an empty history
            // without a warning; text that is not valid JSON throws and is logged.
            const auto items = document.is_object() ? document.find("items") : document.end();
            if (document.is_object() && items != document.end() && items->is_object()) {
                for (const auto& [stored_key, item] : items->items()) {
                    if (!item.is_object()) {
                        continue;
                    }
                    HistoryEntry entry;
                    entry.keyword = trim(text_value(item, "keyword"));
                    entry.mid = mid_value(item);
                    entry.rank = rank_value(item);
                    entry.checked_at = text_value(item, "checked_at");
                    entry.saved_at = text_value(item, "saved_at");
                    if (entry.keyword.empty() || entry.mid.empty() || entry.rank < 1 ||
                        !detail::history_entry_is_fresh(entry, now)) {
                        continue;
                    }
                    const std::string key = rank_history_key(entry.keyword, entry.mid);
                    // The key is computed anew from keyword and MID, not taken from the file. A
                    // difference marks the file for rewriting, so stored keys follow the current
                    // normalization.
                    key_changed = key_changed || key != stored_key;
                    const auto current = table_.find(key);
                    // Two stored items can fall onto one key once normalized. The entry already
                    // held stays only if its time is readable and the new one's is older or
                    // unreadable.
                    if (current != table_.end() && detail::parse_history_time(current->second.checked_at) &&
                        !takes_place_of(entry, current->second)) {
                        continue;
                    }
                    put(key, std::move(entry));
                }
            }
        } catch (const nlohmann::json::exception& failure) {
            log_line(std::string("경고: 이전 순위 기록 읽기 실패: ") + failure.what());
        } catch (const std::runtime_error& failure) {
            log_line(std::string("경고: 이전 순위 기록 읽기 실패: ") + failure.what());
        }
    }

    NearbyVersionResults nearby;
    // The scan for older versions runs only when neither the per-user file nor the marker exists,
    // so it is tied to a first start.
    if (!user_file_existed && !fs::exists(config.RANK_HISTORY_MIGRATION_MARKER, error)) {
        nearby = load_nearby_version_results();
    }
    // Written whether or not the scan ran or found anything. Only the marker's existence is tested
    // here, not its content.
    if (!fs::exists(config.RANK_HISTORY_MIGRATION_MARKER, error)) {
        try {
            fs::create_directories(config.RANK_HISTORY_MIGRATION_MARKER.parent_path(), error);
            std::ofstream marker(config.RANK_HISTORY_MIGRATION_MARKER, std::ios::binary | std::ios::trunc);
            marker << now_text();
        } catch (const std::ios_base::failure&) {
            // The marker only spares a later scan.
        }
    }

    int imported = 0;
    auto merge = [&](const Result& result) {
        std::optional<HistoryEntry> entry = detail::history_entry_from_result(result);
        if (!entry || !detail::history_entry_is_fresh(*entry, now)) {
            return;
        }
        const std::string key = rank_history_key(entry->keyword, entry->mid);
        const auto current = table_.find(key);
        if (current != table_.end()) {
            // Needed before the time comparison, which accepts equal times: without it an already
            // known result would count as imported and cause a needless save.
            if (current->second.rank == entry->rank && current->second.checked_at == entry->checked_at) {
                return;
            }
            if (!takes_place_of(*entry, current->second)) {
                return;
            }
        }
        put(key, std::move(*entry));
        ++imported;
    };
    // This run's results go in before those of other versions. A later result with the same check
    // time but another rank replaces the earlier one.
    for (const Result& result : existing_results) {
        merge(result);
    }
    for (const Result& result : nearby.results) {
        merge(result);
    }
    // Has to follow the last `put`, since the side tables hold copies and still show the previous
    // state until now.
    rebuild_side_tables();

    // Writes only when something was gained: imported results, renamed keys, or entries that do
    // not yet exist in a per-user file.
    if (imported > 0 || key_changed || (!table_.empty() && (!user_file_existed || source.legacy))) {
        save_rank_history();
    }
    const std::string note = nearby.files_used > 0
                                 ? fmt::format(" / 이전 버전 checkpoint {}개 승계", nearby.files_used)
                                 : std::string();
    log_fmt(
        "이전 순위 힌트: 최근 정상 순위 {}건 로드 / 정규화 키워드+MID 기준 / 최대 {}일 / 버전 공용 저장{}",
        table_.size(), config.RANK_HISTORY_MAX_AGE_DAYS, note);
}

// Gives the last known rank for a row, or nothing when there is no fresh record. The answer is
// cached by task id, misses included, so repeated calls neither count nor log again. A rank noted
// later does not change a cached answer until the stats are reset.
std::optional<int> RankHistory::history_rank_for(const InputRow& row) {
    const std::string task = row.task_id();
    const auto cached = lookup_cache_.find(task);
    if (cached != lookup_cache_.end()) {
        return cached->second;
    }
    ++stats_.lookups;
    const int line_limit = settings().HISTORY_HINT_MISS_LOG_LIMIT;
    std::optional<HistoryEntry> found = entry(rank_history_key(row.keyword, row.mid));
    bool from_loose = false;
    // The loose key is tried only when the strict key has no entry at all; a strict entry that has
    // expired does not lead to a second attempt.
    if (!found) {
        found = loose_entry(rank_history_loose_key(row.keyword, row.mid));
        from_loose = found.has_value();
    }
    std::optional<int> answer;
    // Checked again although loading already dropped old entries, because an entry can pass the
    // age limit while the program runs.
    const bool fresh = found && detail::history_entry_is_fresh(*found, engine_clock().wall_time());
    if (fresh && found->rank >= 1 && found->rank <= MAX_HISTORY_RANK) {
        answer = found->rank;
        ++stats_.matches;
        // Both kinds of lookup line share one counter and one limit. The limit affects the log
        // alone; the statistics go on counting.
        if (from_loose && lookup_lines_ < line_limit) {
            ++lookup_lines_;
            log_fmt("[이전순위보조매칭] {} / MID {} → 기록 키워드 '{}' / 최근 {}위", row.keyword, row.mid,
                    found->keyword, found->rank);
        }
    } else if (!fresh && lookup_lines_ < line_limit) {
        ++lookup_lines_;
        // Helps to explain the miss: if the MID is known under other keywords, up to two of them
        // are named.
        const auto same_mid = by_mid_.find(normalize_mid(row.mid));
        if (same_mid != by_mid_.end() && !same_mid->second.empty()) {
            std::vector<std::string> keywords;
            for (const HistoryEntry& other : same_mid->second) {
                if (keywords.size() < 2) {
                    keywords.push_back(other.keyword);
                }
            }
            log_fmt("[이전순위미매칭] {} / MID {} / 같은 MID 기록의 검색어가 다름: {}", row.keyword, row.mid,
                    fmt::join(keywords, ", "));
        } else {
            log_fmt("[이전순위미매칭] {} / MID {} / 최근 정상 기록 없음", row.keyword, row.mid);
        }
    }
    lookup_cache_[task] = answer;
    return answer;
}

// Records a new find in all the tables and saves the file at once, so a later crash does not lose
// it. Results that do not qualify change nothing. Unlike loading, it replaces older entries
// without comparing times.
void RankHistory::note_rank_history(const Result& result) {
    std::optional<HistoryEntry> entry = detail::history_entry_from_result(result);
    if (!entry) {
        return;
    }
    const std::string key = rank_history_key(entry->keyword, entry->mid);
    loose_[rank_history_loose_key(entry->keyword, entry->mid)] = *entry;
    std::vector<HistoryEntry>& same_mid = by_mid_[entry->mid];
    // Drops the previous entry of the same strict key first, so that the MID's list holds one
    // entry per keyword, with the latest find at the end.
    std::erase_if(same_mid, [&key](const HistoryEntry& other) {
        return rank_history_key(other.keyword, other.mid) == key;
    });
    same_mid.push_back(*entry);
    // The move comes last because the lines above still copy from the entry.
    put(key, std::move(*entry));
    save_rank_history();
}

void RankHistory::note_history_hint_jump(const InputRow& row) {
    // The set of task ids makes a repeated call for the same row count once.
    if (jump_counted_.insert(row.task_id()).second) {
        ++stats_.jump_executed;
    }
}

void RankHistory::note_history_hint_outcome(const InputRow& row, std::optional<int> found_page,
                                            std::optional<int> hint_page, bool hint_executed, bool found) {
    // Rows without a hint are left out before their id is recorded, so a later call that does
    // carry a hint can still count. After that, one row counts for one outcome at most.
    if (!hint_page || !outcome_counted_.insert(row.task_id()).second) {
        return;
    }
    // Found before the jump took place: it counts only for page 1. After a jump with hint 4, a
    // find on page 4 is a hint hit, one on page 3 an other-page hit, and no find is unresolved.
    if (found && !hint_executed) {
        if (found_page == 1) {
            ++stats_.first_page_hits;
        }
    } else if (found && found_page == hint_page) {
        ++stats_.hint_page_hits;
    } else if (found) {
        ++stats_.other_page_hits;
    } else if (hint_executed) {
        ++stats_.unresolved;
    }
}

std::string RankHistory::history_hint_summary_text() const {
    return fmt::format(
        "조회 {}건 / 기록매칭 {}건 / 페이지점프 {}건 / 예상페이지 적중 {}건 / 다른페이지 발견 {}건 / 1페이지 "
        "선발견 {}건 / 끝까지 미발견 {}건",
        stats_.lookups, stats_.matches, stats_.jump_executed, stats_.hint_page_hits, stats_.other_page_hits,
        stats_.first_page_hits, stats_.unresolved);
}

void RankHistory::print_history_hint_summary() const {
    log_line("[이전순위집계] " + history_hint_summary_text());
}

// Clears the lookup cache along with the counters, so the next lookups consult the tables again
// and the log limit starts afresh.
void RankHistory::reset_history_hint_stats() {
    stats_ = HistoryHintStats{};
    lookup_cache_.clear();
    jump_counted_.clear();
    outcome_counted_.clear();
    lookup_lines_ = 0;
}

void RankHistory::save_rank_history() const {
    const fs::path& target = settings().RANK_HISTORY_FILE;
    fs::path temporary = target;
    // The temporary file lies in the target's folder, which keeps the final rename within one
    // volume.
    temporary.replace_extension(".tmp");
    try {
        // The ordered JSON type keeps the items in the sequence of `order_`; the plain type would
        // sort them by key.
        nlohmann::ordered_json items = nlohmann::ordered_json::object();
        for (const std::string& key : order_) {
            const HistoryEntry& entry = table_.at(key);
            nlohmann::ordered_json item;
            item["keyword"] = entry.keyword;
            item["mid"] = entry.mid;
            item["rank"] = entry.rank;
            item["checked_at"] = entry.checked_at;
            item["saved_at"] = entry.saved_at;
            items[key] = std::move(item);
        }
        nlohmann::ordered_json document;
        document["version"] = 1;
        document["items"] = std::move(items);
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path());
        }
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) {
                throw std::runtime_error("cannot write \"" + path_utf8(temporary) + "\"");
            }
            // The replace handler matters: by default invalid UTF-8 throws a JSON exception, which
            // is no runtime_error and would slip past the handler below. Non-ASCII text is written
            // as it is.
            out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
            // Flushing before the check brings out late write errors such as a full disk, so an
            // incomplete file is not renamed over the good one.
            out.flush();
            if (!out) {
                throw std::runtime_error("cannot write \"" + path_utf8(temporary) + "\"");
            }
        }
        // Happens after the block has closed the stream, since Windows does not normally rename a
        // file that is still open. Until this point the old history file is untouched.
        fs::rename(temporary, target);
    } catch (const std::runtime_error& failure) {
        // fs::filesystem_error is a runtime_error as well.
        std::error_code ignored;
        // On failure the partial file is removed and the problem only logged; the tables in memory
        // stay valid and the next save tries again.
        fs::remove(temporary, ignored);
        log_line(std::string("경고: 이전 순위 기록 저장 실패: ") + failure.what());
    }
}

std::vector<HistoryEntry> RankHistory::entries() const {
    std::vector<HistoryEntry> result;
    for (const std::string& key : order_) {
        result.push_back(table_.at(key));
    }
    return result;
}

// Hands out a copy, so the caller's entry is not affected by later changes to the table.
std::optional<HistoryEntry> RankHistory::entry(const std::string& strict_key) const {
    const auto found = table_.find(strict_key);
    return found == table_.end() ? std::nullopt : std::optional<HistoryEntry>(found->second);
}

std::optional<HistoryEntry> RankHistory::loose_entry(const std::string& loose_key) const {
    const auto found = loose_.find(loose_key);
    return found == loose_.end() ? std::nullopt : std::optional<HistoryEntry>(found->second);
}

// Expects the MID in normalized form, as the table is keyed by it; no conversion takes place here.
std::vector<HistoryEntry> RankHistory::entries_for_mid(const std::string& mid) const {
    const auto found = by_mid_.find(mid);
    return found == by_mid_.end() ? std::vector<HistoryEntry>{} : found->second;
}

}  // namespace tallyo::engine
