// Earlier ranks per keyword and product, kept for 30 days across runs and program versions in
// "rank_history.json". A remembered rank never becomes a result: it only orders the deep
// search's pages, decides whether the first-page probe is worth trying and weighs the deep
// queue. The file is rewritten after every found row.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/rank_engine/records.h"

namespace tallyo::engine {

// One remembered rank; the same five keys in memory and in the file.
struct HistoryEntry {
    std::string keyword;  // as searched, trimmed (not normalised)
    std::string mid;      // digits only
    int rank = 0;         // 1..400
    std::string checked_at;
    std::string saved_at;

    bool operator==(const HistoryEntry&) const = default;
};

// Counts of the current run's hint use.
struct HistoryHintStats {
    int lookups = 0;
    int matches = 0;
    int jump_executed = 0;
    int hint_page_hits = 0;
    int other_page_hits = 0;
    int first_page_hits = 0;
    int unresolved = 0;
};

// Strict keyword form: NFKC, zero-width spaces and byte-order marks removed, white space runs
// one blank, trimmed, case-folded.
std::string normalize_history_keyword(std::string_view keyword);
// Loose form: the strict form without white space and the separators · ㆍ _ - – — / \ | : ; , . ( ) [ ] { }.
std::string normalize_history_keyword_loose(std::string_view keyword);
// "{strict keyword}\t{normalised MID}" and its loose counterpart.
std::string rank_history_key(std::string_view keyword, std::string_view mid);
std::string rank_history_loose_key(std::string_view keyword, std::string_view mid);

// The pages 1..max_pages in the order to visit them: page 1, the page the previous rank falls
// on, then its neighbours outward; the normal order without a hint or with hint page 1.
std::vector<int> build_history_page_order(int max_pages, int page_size, std::optional<int> previous_rank);

// The found results of earlier program folders' checkpoints ("PELK_tallyo_v*" beside or above
// the engine directory), newest 12 files first, and how many files gave at least one.
struct NearbyVersionResults {
    std::vector<Result> results;
    int files_used = 0;
};
NearbyVersionResults load_nearby_version_results();

// The run's history tables and hint statistics (one per run, built at its start).
class RankHistory {
  public:
    // Builds the tables from the history file (or the legacy one), the earlier program folders
    // once, and `existing_results` (the run's checkpoint), and saves the file when that changed it.
    void initialize_rank_history(const std::vector<Result>& existing_results);
    // The remembered rank of the row's keyword and MID, looked up once per task id per run.
    std::optional<int> history_rank_for(const InputRow& row);
    // Records a found result (anything else changes nothing) and rewrites the file.
    void note_rank_history(const Result& result);

    void note_history_hint_jump(const InputRow& row);
    // True when the row's hint jump was already made in this run.
    bool hint_jump_made(const InputRow& row) const { return jump_counted_.count(row.task_id()) != 0; }
    void note_history_hint_outcome(const InputRow& row, std::optional<int> found_page,
                                   std::optional<int> hint_page, bool hint_executed, bool found);
    std::string history_hint_summary_text() const;
    // Prints "[이전순위집계] {summary}".
    void print_history_hint_summary() const;
    void reset_history_hint_stats();

    // Writes the file from the strict table, atomically; a failure prints a warning and leaves
    // the previous file as it was.
    void save_rank_history() const;

    // The strict table in its order, the loose table and the entries per MID.
    std::vector<HistoryEntry> entries() const;
    std::optional<HistoryEntry> entry(const std::string& strict_key) const;
    std::optional<HistoryEntry> loose_entry(const std::string& loose_key) const;
    std::vector<HistoryEntry> entries_for_mid(const std::string& mid) const;
    const HistoryHintStats& stats() const { return stats_; }

  private:
    // Puts `entry` under `key`, keeping the key's place when it is already there.
    void put(const std::string& key, HistoryEntry entry);
    void rebuild_side_tables();

    std::vector<std::string> order_;
    std::unordered_map<std::string, HistoryEntry> table_;  // strict key -> entry
    std::unordered_map<std::string, HistoryEntry> loose_;  // loose key -> newest entry
    std::map<std::string, std::vector<HistoryEntry>> by_mid_;

    HistoryHintStats stats_;
    std::map<std::string, std::optional<int>> lookup_cache_;
    std::set<std::string> jump_counted_;
    std::set<std::string> outcome_counted_;
    int lookup_lines_ = 0;
};

namespace detail {

// Seconds since 1970 of a local time stamp ("%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S" or
// "%Y-%m-%d", read from the first 19 characters of the trimmed text); nothing when none fits.
std::optional<double> parse_history_time(std::string_view text);
// Found at most 30 days before `now` (checked_at, else saved_at); an unreadable time is fresh.
bool history_entry_is_fresh(const HistoryEntry& entry, double now);
// The entry a result gives: found, rank 1..400, keyword and MID non-empty.
std::optional<HistoryEntry> history_entry_from_result(const Result& result);

}  // namespace detail

}  // namespace tallyo::engine
