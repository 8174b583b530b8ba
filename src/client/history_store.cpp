/*
 * Stores search results in an SQLite file and reads them back by product. Construction opens the
 * file, tests it and brings its schema up to date; a damaged file is moved aside and a new one
 * started. Database errors are not thrown: a failed open makes the store unavailable with a text
 * in notice_, after which writes return false and reads come back empty. Each write runs in one
 * transaction, so a run or an import is stored whole or not at all. Reads of whole checks share
 * select_checks(), and fill_changes() uses previous() to describe rank changes in a table.
 */
#include "client/history_store.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include "client/client_text.h"
#include "client/storage.h"

namespace tallyo::client {
namespace {

// SQLite's own result codes, as Qt hands them on in nativeErrorCode().
constexpr int SQLITE_CORRUPT = 11;
constexpr int SQLITE_NOTADB = 26;

// Long enough to ride out another window finishing its own write, short enough never to be felt.
constexpr int BUSY_TIMEOUT_MS = 1500;

// Each entry brings the schema from version (index) to version (index + 1). Entries are never
// edited once released; a change of layout is a new entry.
const std::vector<std::vector<const char*>>& migrations() {
    // A new file has user_version 0 and starts with the first entry; a file at version 1 starts
    // with the ALTER TABLE. migrate() uses the indexes below SCHEMA_VERSION, so a new entry and a
    // higher SCHEMA_VERSION belong together. SQLite accepts an added NOT NULL column only with a
    // default, which the existing rows then show.
    static const std::vector<std::vector<const char*>> steps = {
        {
            "CREATE TABLE runs (run_id TEXT PRIMARY KEY, recorded_at TEXT NOT NULL, "
            "speed_profile TEXT NOT NULL, origin TEXT NOT NULL)",
            "CREATE TABLE checks (id INTEGER PRIMARY KEY, run_id TEXT NOT NULL, checked_at TEXT NOT NULL, "
            "keyword TEXT NOT NULL, mid TEXT NOT NULL, shop_name TEXT NOT NULL, rank INTEGER, "
            "status TEXT NOT NULL, outcome INTEGER NOT NULL, checked_items INTEGER NOT NULL, "
            "speed_profile TEXT NOT NULL, source_row INTEGER NOT NULL)",
            "CREATE INDEX checks_product ON checks (keyword, mid, checked_at)",
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
        },
        {
            "ALTER TABLE checks ADD COLUMN ad_slot TEXT NOT NULL DEFAULT ''",
        },
    };
    return steps;
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A NULL column gives an empty string.
std::string s(const QVariant& value) {
    return value.toString().toStdString();
}

bool is_damage(const QSqlError& error) {
    bool number = false;
    // The native code arrives as text. Without a number in it the error does not count as damage,
    // and neither does a busy or locked file, so such a file is not moved aside.
    const int code = error.nativeErrorCode().toInt(&number);
    return number && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB);
}

std::string error_text(const QSqlError& error) {
    const QString text = error.text().trimmed();
    return text.isEmpty() ? std::string("알 수 없는 오류") : text.toStdString();
}

std::filesystem::path damaged_copy_path(const std::filesystem::path& file) {
    const std::string stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString();
    const std::string base = path_to_utf8(file.filename()) + ".damaged-" + stamp;
    std::filesystem::path candidate = file.parent_path() / utf8_to_path(base);
    std::error_code error;
    // Two damaged files within one second would get the same stamp; the later one takes "-2", then
    // "-3" and so on. If exists() itself fails it returns false, which ends the search with the
    // current candidate.
    for (int number = 2; std::filesystem::exists(candidate, error) && number < 1000; ++number) {
        candidate = file.parent_path() / utf8_to_path(base + "-" + std::to_string(number));
    }
    return candidate;
}

// select_checks() reads these columns by position, so a change in their order must be repeated in
// its value(n) calls. The trailing space separates the table name from the clause appended there.
const char* SELECT_COLUMNS =
    "SELECT id, run_id, checked_at, keyword, mid, shop_name, rank, status, outcome, checked_items, "
    "speed_profile, ad_slot, source_row FROM checks ";

}  // namespace

// A rank above 0 decides first, whatever the status says. Otherwise the status text is searched:
// "미발견" means not found, "불완전" or "보류" means incomplete, and anything else, an empty status
// included, counts as an error.
CheckOutcome check_outcome(const std::string& rank_text, const std::string& status) {
    if (found_rank(rank_text) > 0) {
        return CheckOutcome::found;
    }
    if (status.find("미발견") != std::string::npos) {
        return CheckOutcome::not_found;
    }
    if (status.find("불완전") != std::string::npos || status.find("보류") != std::string::npos) {
        return CheckOutcome::incomplete;
    }
    return CheckOutcome::error;
}

std::filesystem::path history_file(const std::filesystem::path& data_dir) {
    return data_dir / "check_history.sqlite3";
}

// Qt connection names are shared by the whole process, and adding a name again replaces the older
// connection; the UUID lets several stores exist side by side.
HistoryStore::HistoryStore(std::filesystem::path file)
    : file_(std::move(file)),
      connection_(QStringLiteral("tallyo-history-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    // Returning before addDatabase() leaves db_ invalid, which is how retry_open() knows that
    // another attempt is pointless.
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        set_unavailable("기록 저장소를 쓸 수 없습니다: SQLite 드라이버가 없습니다.");
        return;
    }
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    if (open_file()) {
        return;
    }
    // Only damage leads to a fresh file. After any other failure the file stays where it is and
    // the store is merely unavailable.
    if (damaged_) {
        // The file is no usable database: keep it for whoever wants to look, start a new one.
        const std::string reason = notice_;
        db_.close();
        const std::filesystem::path aside = damaged_copy_path(file_);
        std::error_code error;
        std::filesystem::rename(file_, aside, error);
        if (error) {
            set_unavailable(fmt::format("기록 저장소가 손상되었고 옮겨 두지 못했습니다: {} ({}; {})",
                                        path_to_utf8(file_), reason, error.message()));
            return;
        }
        // SQLite finds a rollback journal by the database's name, so one left from the old file
        // could be applied to the new one.
        std::filesystem::remove(utf8_to_path(path_to_utf8(file_) + "-journal"), error);
        // If this second attempt fails as well, the notice set inside open_file() stands.
        if (open_file()) {
            notice_ = fmt::format("기록 저장소가 손상되어 {}(으)로 옮겨 두고 새로 시작합니다: {}",
                                  path_to_utf8(aside.filename()), reason);
        }
    }
}

HistoryStore::~HistoryStore() {
    db_.close();
    // removeDatabase() requires that no QSqlDatabase object still uses the connection, so the
    // member is emptied first.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
}

// Gives a store that could not open, for instance because the file was locked, another chance. It
// does nothing when the store is already open, the file's version was refused or the driver is
// missing. A damaged file is not moved aside here; that happens only in the constructor.
bool HistoryStore::retry_open() {
    if (available_ || refused_ || !db_.isValid()) {
        return available_;
    }
    if (!open_file()) {
        return false;
    }
    notice_.clear();
    return true;
}

void HistoryStore::set_unavailable(const std::string& notice) {
    available_ = false;
    version_ = 0;
    notice_ = notice;
}

// Opens the file, checks it, migrates it and only then sets available_. On failure the connection
// is closed again and notice_ holds the reason; damaged_ is set only when the content is unusable,
// which the constructor reads to decide on a new file.
bool HistoryStore::open_file() {
    available_ = false;
    damaged_ = false;
    std::error_code error;
    if (file_.has_parent_path()) {
        // The error is not looked at: without the directory, db_.open() fails and reports it.
        std::filesystem::create_directories(file_.parent_path(), error);
    }
    db_.setDatabaseName(q(path_to_utf8(file_)));
    // Qt applies connect options when the connection opens, so they have to be set before open().
    db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BUSY_TIMEOUT_MS));
    if (!db_.open()) {
        set_unavailable(fmt::format("기록 저장소를 열지 못했습니다: {}", error_text(db_.lastError())));
        return false;
    }
    // SQLite does not read the file's content until a statement needs it, so a file that is no
    // database can pass open() and is found out here.
    QSqlQuery check(db_);
    if (!check.exec(QStringLiteral("PRAGMA quick_check")) || !check.next()) {
        if (is_damage(check.lastError())) {
            set_unavailable(error_text(check.lastError()));
            damaged_ = true;
        } else {
            set_unavailable(fmt::format("기록 저장소를 읽지 못했습니다: {}", error_text(check.lastError())));
        }
        db_.close();
        return false;
    }
    // Damage can also show up as a successful query: the first row is "ok" for a sound file and
    // otherwise describes a problem, which becomes the notice.
    if (check.value(0).toString() != QStringLiteral("ok")) {
        set_unavailable(s(check.value(0)));
        damaged_ = true;
        db_.close();
        return false;
    }
    // Ends the running SELECT, so that no open cursor gets in the way of the schema changes.
    check.finish();
    if (!migrate()) {
        db_.close();
        return false;
    }
    available_ = true;
    return true;
}

// Brings the file from its stored version to SCHEMA_VERSION. All steps and the new version number
// share one transaction, so after a failure the file is still at its old version and the next open
// starts from there.
bool HistoryStore::migrate() {
    QSqlQuery query(db_);
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
        set_unavailable(
            fmt::format("기록 저장소의 버전을 읽지 못했습니다: {}", error_text(query.lastError())));
        return false;
    }
    const int stored = query.value(0).toInt();
    query.finish();
    if (stored > SCHEMA_VERSION || stored < 0) {
        // A later program's file: reading it on a guess could misread, writing could break it.
        refused_ = true;
        // damaged_ stays false on this path, so the constructor leaves the file in place, and
        // refused_ stops retry_open() from trying it again.
        set_unavailable(
            fmt::format("기록 저장소가 이 프로그램이 모르는 형식(버전 {})이라 사용하지 않습니다. 검색은 "
                        "계속할 수 있습니다.",
                        stored));
        return false;
    }
    if (stored == SCHEMA_VERSION) {
        version_ = stored;
        return true;
    }
    if (!db_.transaction()) {
        set_unavailable(fmt::format("기록 저장소를 준비하지 못했습니다: {}", error_text(db_.lastError())));
        return false;
    }
    // A file at version 1 begins with migrations()[1], the step from 1 to 2.
    for (int version = stored; version < SCHEMA_VERSION; ++version) {
        for (const char* statement : migrations()[static_cast<size_t>(version)]) {
            QSqlQuery step(db_);
            if (!step.exec(QString::fromUtf8(statement))) {
                const std::string reason = error_text(step.lastError());
                db_.rollback();
                set_unavailable(fmt::format("기록 저장소를 준비하지 못했습니다: {}", reason));
                return false;
            }
        }
    }
    // PRAGMA takes no bound value; the number is this build's own constant.
    QSqlQuery set_version(db_);
    // SQLite keeps user_version in the database header, so it is committed or rolled back together
    // with the tables.
    if (!set_version.exec(QStringLiteral("PRAGMA user_version = %1").arg(SCHEMA_VERSION)) || !db_.commit()) {
        const std::string reason = error_text(set_version.lastError());
        db_.rollback();
        set_unavailable(fmt::format("기록 저장소를 준비하지 못했습니다: {}", reason));
        return false;
    }
    version_ = SCHEMA_VERSION;
    return true;
}

// Stores one run and its rows. An unavailable store returns false and leaves notice_ as it is; a
// failed write is rolled back and explained in notice_, but the store stays available for the next
// run.
bool HistoryStore::record_run(const std::string& run_id, const std::string& speed_profile,
                              const std::vector<ResultRow>& rows) {
    if (!available_) {
        return false;
    }
    const auto fail = [&](const QSqlError& error) {
        db_.rollback();
        notice_ =
            fmt::format("이번 결과를 기록 저장소에 남기지 못했습니다 (검색 결과 파일은 그대로입니다): {}",
                        error_text(error));
        return false;
    };
    if (!db_.transaction()) {
        return fail(db_.lastError());
    }
    // Recording the same run_id again replaces its checks. The table has no unique key on them, so
    // without this step they would be stored twice.
    QSqlQuery forget(db_);
    forget.prepare(QStringLiteral("DELETE FROM checks WHERE run_id = ?"));
    forget.addBindValue(q(run_id));
    if (!forget.exec()) {
        return fail(forget.lastError());
    }
    QSqlQuery run(db_);
    run.prepare(QStringLiteral(
        "INSERT OR REPLACE INTO runs (run_id, recorded_at, speed_profile, origin) VALUES (?, ?, ?, 'run')"));
    run.addBindValue(q(run_id));
    run.addBindValue(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    run.addBindValue(q(speed_profile));
    if (!run.exec()) {
        return fail(run.lastError());
    }
    QSqlQuery insert(db_);
    insert.prepare(QStringLiteral(
        "INSERT INTO checks (run_id, checked_at, keyword, mid, shop_name, rank, status, outcome, "
        "checked_items, speed_profile, source_row, ad_slot) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // The statement is prepared once and run per row. Values bind by position, so their order must
    // follow the column list, where ad_slot comes last.
    for (const ResultRow& row : rows) {
        const CheckOutcome outcome = check_outcome(row.rank, row.status);
        const int rank = found_rank(row.rank);
        const std::string checked = trim(row.checked);
        insert.addBindValue(q(run_id));
        insert.addBindValue(q(trim(row.time)));
        insert.addBindValue(q(trim(row.keyword)));
        insert.addBindValue(q(row.mid));
        insert.addBindValue(q(row.shop_name));
        // A check without a rank is stored as NULL, not as 0; select_checks() turns it back into
        // 0.
        insert.addBindValue(rank > 0 ? QVariant(rank) : QVariant(QMetaType::fromType<int>()));
        insert.addBindValue(q(row.status));
        insert.addBindValue(static_cast<int>(outcome));
        // found_rank() serves here to read the number of checked items from its text.
        insert.addBindValue(found_rank(checked));
        insert.addBindValue(q(speed_profile));
        insert.addBindValue(row.source_row);
        insert.addBindValue(q(row.ad_slot));
        if (!insert.exec()) {
            return fail(insert.lastError());
        }
    }
    if (!db_.commit()) {
        return fail(db_.lastError());
    }
    return true;
}

// Copies the older rank records in once. The marker in meta is written in the same transaction as
// the records, so a failed import leaves no marker and can be tried again. True means that the
// records are in, whether from this call or an earlier one.
bool HistoryStore::import_rank_records(const RankRecords& records) {
    if (!available_) {
        return false;
    }
    QSqlQuery done(db_);
    done.prepare(QStringLiteral("SELECT value FROM meta WHERE key = ?"));
    done.addBindValue(QStringLiteral("rank_records_imported"));
    if (done.exec() && done.next()) {
        return true;
    }
    done.finish();
    const auto fail = [&](const QSqlError& error) {
        db_.rollback();
        notice_ = fmt::format("이전 순위 기록을 기록 저장소로 옮기지 못했습니다: {}", error_text(error));
        return false;
    };
    if (!db_.transaction()) {
        return fail(db_.lastError());
    }
    QSqlQuery run(db_);
    // Several records can share a run. The first one creates it and later ones are ignored, so a
    // run that record_run() already stored keeps its own values.
    run.prepare(QStringLiteral(
        "INSERT OR IGNORE INTO runs (run_id, recorded_at, speed_profile, origin) VALUES (?, ?, '', "
        "'rank_records')"));
    QSqlQuery insert(db_);
    insert.prepare(QStringLiteral(
        "INSERT INTO checks (run_id, checked_at, keyword, mid, shop_name, rank, status, outcome, "
        "checked_items, speed_profile, source_row, ad_slot) VALUES (?, ?, ?, ?, '', ?, ?, ?, 0, '', 0, '')"));
    for (const RankRecords::ProductRecord& entry : records.all_records()) {
        run.addBindValue(q(entry.record.run_id));
        run.addBindValue(q(entry.record.checked_at));
        if (!run.exec()) {
            return fail(run.lastError());
        }
        // The old file kept only found and not-found checks, without their status texts.
        const bool found = entry.record.rank > 0;
        // Seven values are bound; the shop name, item count, speed profile, source row and ad slot
        // are constants in the statement.
        insert.addBindValue(q(entry.record.run_id));
        insert.addBindValue(q(entry.record.checked_at));
        insert.addBindValue(q(entry.keyword));
        insert.addBindValue(q(entry.mid));
        insert.addBindValue(found ? QVariant(entry.record.rank) : QVariant(QMetaType::fromType<int>()));
        insert.addBindValue(found ? QStringLiteral("발견") : QStringLiteral("미발견"));
        insert.addBindValue(static_cast<int>(found ? CheckOutcome::found : CheckOutcome::not_found));
        if (!insert.exec()) {
            return fail(insert.lastError());
        }
    }
    // A plain INSERT on the primary key: if the marker already exists this fails and rolls the
    // records back, so they cannot be added twice.
    QSqlQuery mark(db_);
    mark.prepare(QStringLiteral("INSERT INTO meta (key, value) VALUES (?, ?)"));
    mark.addBindValue(QStringLiteral("rank_records_imported"));
    mark.addBindValue(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    if (!mark.exec()) {
        return fail(mark.lastError());
    }
    if (!db_.commit()) {
        return fail(db_.lastError());
    }
    return true;
}

// `where` is put into the SQL as it stands, so it must be fixed text with a "?" for each entry of
// `values`, in the same order. An empty result can mean no match, an unavailable store or a failed
// query.
std::vector<HistoryCheck> HistoryStore::select_checks(const QString& where,
                                                      const QVariantList& values) const {
    std::vector<HistoryCheck> found;
    if (!available_) {
        return found;
    }
    QSqlQuery query(db_);
    // The rows are read once from first to last, so Qt need not cache them for moving back.
    query.setForwardOnly(true);
    query.prepare(QString::fromUtf8(SELECT_COLUMNS) + where);
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        return found;
    }
    while (query.next()) {
        HistoryCheck check;
        check.id = query.value(0).toLongLong();
        check.run_id = s(query.value(1));
        check.checked_at = s(query.value(2));
        check.keyword = s(query.value(3));
        check.mid = s(query.value(4));
        check.shop_name = s(query.value(5));
        check.rank = query.value(6).isNull() ? 0 : query.value(6).toInt();
        check.status = s(query.value(7));
        const int outcome = query.value(8).toInt();
        // Casts only the stored numbers 1 to 4; any other number reads as an error outcome.
        check.outcome =
            outcome >= 1 && outcome <= 4 ? static_cast<CheckOutcome>(outcome) : CheckOutcome::error;
        check.checked_items = query.value(9).toInt();
        check.speed_profile = s(query.value(10));
        check.ad_slot = s(query.value(11));
        check.source_row = query.value(12).toInt();
        found.push_back(std::move(check));
    }
    return found;
}

std::vector<HistoryCheck> HistoryStore::checks(const HistoryProduct& product,
                                               const std::optional<std::string>& since) const {
    // `since` is inclusive. checked_at is compared and sorted as text, which follows time only for
    // a form such as "yyyy-MM-dd HH:mm:ss". The id settles equal times in the order of storing.
    if (since) {
        return select_checks(
            QStringLiteral("WHERE keyword = ? AND mid = ? AND checked_at >= ? ORDER BY checked_at, id"),
            {q(product.keyword), q(product.mid), q(*since)});
    }
    return select_checks(QStringLiteral("WHERE keyword = ? AND mid = ? ORDER BY checked_at, id"),
                         {q(product.keyword), q(product.mid)});
}

std::vector<HistoryCheck> HistoryStore::checks_of(const std::vector<HistoryProduct>& products) const {
    // No products means all products. A given list keeps its own order instead, with the checks of
    // each product from oldest to newest.
    if (products.empty()) {
        return select_checks(QStringLiteral("ORDER BY keyword, mid, checked_at, id"), {});
    }
    std::vector<HistoryCheck> all;
    std::set<std::pair<std::string, std::string>> asked;
    for (const HistoryProduct& product : products) {
        if (!asked.insert({product.keyword, product.mid}).second) {
            continue;  // a product listed on two rows is exported once
        }
        std::vector<HistoryCheck> some = checks(product);
        all.insert(all.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    return all;
}

// Also 0 when the store is unavailable or the query fails.
long long HistoryStore::check_count() const {
    if (!available_) {
        return 0;
    }
    QSqlQuery query(db_);
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM checks")) || !query.next()) {
        return 0;
    }
    return query.value(0).toLongLong();
}

// Finds the newest completed check from another run. The run itself is left out because its rows
// may already be stored, and incomplete or failed checks are passed over: after rank 5, then an
// error, the answer is still the check with rank 5.
std::optional<HistoryCheck> HistoryStore::previous(const HistoryProduct& product,
                                                   const std::string& run_id) const {
    std::vector<HistoryCheck> latest =
        select_checks(QStringLiteral("WHERE keyword = ? AND mid = ? AND run_id <> ? AND outcome IN (?, ?) "
                                     "ORDER BY checked_at DESC, id DESC LIMIT 1"),
                      {q(product.keyword), q(product.mid), q(run_id), static_cast<int>(CheckOutcome::found),
                       static_cast<int>(CheckOutcome::not_found)});
    if (latest.empty()) {
        return std::nullopt;
    }
    return std::move(latest.front());
}

void HistoryStore::fill_changes(TableContents& contents, const std::string& run_id) const {
    for (TableRow& row : contents.rows) {
        const bool completed = row.tag == RowTag::Found || row.tag == RowTag::NotFound;
        const std::optional<HistoryCheck> before = previous({row.keyword, row.mid}, run_id);
        // Declared outside the `if` so that the pointer handed to rank_change_text() stays valid;
        // a product without an earlier completed check passes nullptr.
        std::optional<RankRecord> record;
        if (before) {
            record = RankRecord{before->run_id, before->rank, before->checked_at};
        }
        row.change = rank_change_text(found_rank(row.rank), completed, record ? &*record : nullptr);
    }
}

}  // namespace tallyo::client
