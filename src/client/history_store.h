// Every check this client has read back from a run, kept in one SQLite file in the per-user data
// folder: what the "변동" column compares with, what the chart draws and what the export writes.
// The store never stands in a run's way: when the file cannot be used the window goes on without
// it and says why.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QSqlDatabase>

#include "client/rank_records.h"
#include "client/result_table.h"
#include "client/workbook_tools.h"

namespace tallyo::client {

// How a stored check ended; the numbers are stored, so they never change.
enum class CheckOutcome { found = 1, not_found = 2, incomplete = 3, error = 4 };

// A result row's outcome by the window's reading rules: a rank above 0 is found, else a status with
// "미발견" not found, else one with "불완전" or "보류" incomplete, else an error.
CheckOutcome check_outcome(const std::string& rank_text, const std::string& status);

// One stored check of one product.
struct HistoryCheck {
    long long id = 0;
    std::string run_id;
    std::string checked_at;  // local "%Y-%m-%d %H:%M:%S"; sorts as text
    std::string keyword;
    std::string mid;
    std::string shop_name;
    int rank = 0;  // 0 unless found
    std::string status;
    CheckOutcome outcome = CheckOutcome::error;
    int checked_items = 0;  // products examined (the result workbook does not name pages)
    std::string speed_profile;
    std::string ad_slot;
    int source_row = 0;

    bool operator==(const HistoryCheck&) const = default;
};

// A product as the history names it.
struct HistoryProduct {
    std::string keyword;
    std::string mid;

    bool operator==(const HistoryProduct&) const = default;
};

class HistoryStore {
  public:
    // The schema this build writes; a file of a later version is left untouched.
    static constexpr int SCHEMA_VERSION = 2;

    // Opens (or creates) the file. A file that is no database, or a damaged one, is renamed to
    // "{name}.damaged-{stamp}" and a new one started; `notice()` then says so. Any other problem
    // leaves the store unavailable with `notice()` saying why.
    explicit HistoryStore(std::filesystem::path file);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    bool available() const { return available_; }
    // The last thing the window should tell the user about the store, empty when all is well.
    const std::string& notice() const { return notice_; }
    const std::filesystem::path& file() const { return file_; }
    // The schema version the file holds (0 when unavailable).
    int schema_version() const { return version_; }

    // Tries once more to open a file that could not be opened before (another program held it
    // locked); a file of a later schema stays refused. True when the store is available.
    bool retry_open();

    // Stores a finished run's rows in one transaction, replacing what an earlier reading of the
    // same run stored. False (with `notice()`) when the store is unavailable, locked or failing;
    // then nothing of the run is stored.
    bool record_run(const std::string& run_id, const std::string& speed_profile,
                    const std::vector<ResultRow>& rows);

    // Copies the records of rank_records.json once; later calls do nothing. True when the records
    // are in the store (now or before).
    bool import_rank_records(const RankRecords& records);

    // The checks of one product, oldest first; with `since` only those checked at or after it
    // (same text form as `checked_at`).
    std::vector<HistoryCheck> checks(const HistoryProduct& product,
                                     const std::optional<std::string>& since = std::nullopt) const;
    // The checks of several products (all products when empty), ordered by product then time.
    std::vector<HistoryCheck> checks_of(const std::vector<HistoryProduct>& products) const;
    // Number of stored checks.
    long long check_count() const;

    // The latest found or not-found check of the product from a run other than `run_id`.
    std::optional<HistoryCheck> previous(const HistoryProduct& product, const std::string& run_id) const;
    // Sets every row's "변동" against the checks from runs other than `run_id`.
    void fill_changes(TableContents& contents, const std::string& run_id) const;

  private:
    bool open_file();
    bool migrate();
    void set_unavailable(const std::string& notice);
    std::vector<HistoryCheck> select_checks(const QString& where, const QVariantList& values) const;

    std::filesystem::path file_;
    QString connection_;
    QSqlDatabase db_;
    bool available_ = false;
    bool damaged_ = false;  // the last open found a file that is no usable database
    bool refused_ = false;  // the file belongs to a later schema
    int version_ = 0;
    std::string notice_;
};

// The history file in the client's data folder.
std::filesystem::path history_file(const std::filesystem::path& data_dir);

}  // namespace tallyo::client
