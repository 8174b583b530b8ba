/*
 * Helpers around a worker process, with no state kept between calls. One group turns a prepared
 * run's state map into command-line arguments and clears the old stop request; another reads the
 * worker's output, where parse_worker_line makes an event of one line and note_held_rows folds
 * such events into a running tally. The rest judge how the run ended and format its figures. The
 * launch preparation has to come before request_stop, because it deletes the very file that
 * request_stop writes.
 */
#include "client/run_control.h"

#include <QRegularExpression>
#include <QString>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "client/client_text.h"
#include "platform/platform.h"

namespace tallyo::client {

// The variable is trimmed first, so one holding only blanks counts as unset and the own executable
// is used.
std::filesystem::path worker_program(const std::filesystem::path& own_executable) {
    const std::string chosen = trim(platform::environment_variable("TALLYO_WORKER_PROGRAM"));
    return chosen.empty() ? own_executable : utf8_to_path(chosen);
}

std::vector<std::string> worker_arguments(const nlohmann::ordered_json& run_state) {
    // Each value is read with at(), which throws when the key is missing, so an incomplete map
    // fails here instead of starting a worker with a blank argument. The keys are the ones
    // prepare_run writes.
    return {"--engine-worker",
            "--input",
            run_state.at("input_path").get<std::string>(),
            "--result",
            run_state.at("result_path").get<std::string>(),
            "--checkpoint",
            run_state.at("checkpoint_path").get<std::string>(),
            "--debug",
            run_state.at("debug_path").get<std::string>(),
            "--profile",
            run_state.at("profile_path").get<std::string>(),
            "--stop-file",
            run_state.at("stop_file").get<std::string>(),
            "--mode",
            "extended400",
            "--speed-profile",
            run_state.at("speed_profile").get<std::string>(),
            "--max-rank",
            std::to_string(run_state.at("max_rank").get<int>())};
}

void prepare_worker_launch(const nlohmann::ordered_json& run_state) {
    const std::filesystem::path result = utf8_to_path(run_state.at("result_path").get<std::string>());
    std::filesystem::create_directories(result.parent_path());
    // A missing stop file is no error for remove(); any other failure throws, and the launch does
    // not go ahead with the old request still in place.
    std::filesystem::remove(utf8_to_path(run_state.at("stop_file").get<std::string>()));
}

namespace {

// The scheduler's lines about rows held for the next run and its closing line.
void read_held_lines(const QString& text, WorkerLineEvent& event) {
    // The fixed tail after the MID pins the keyword's end even when it holds " / ".
    static const QRegularExpression held(
        QStringLiteral("\\A\\[재시도보류\\] (.+) / MID (\\d+) / 같은 실행 두 번째 제한"));
    static const QRegularExpression listed(
        QStringLiteral("\\A\\[다음실행재시도\\] 이번 실행에서 두 번째 제한으로 보류된 (\\d+)건 / (.*)\\z"));
    // Entries are "{phase label}:{keyword}" joined by ", "; a keyword may hold ", " itself.
    static const QRegularExpression entry_start(QStringLiteral(", (?=(?:얕은|깊은)(?: 회복확인)?:)"));
    static const QRegularExpression label(QStringLiteral("\\A(?:얕은|깊은)(?: 회복확인)?:"));
    static const QRegularExpression closing(QStringLiteral("\\A이번 실행 완료: \\d+/\\d+건 / "));

    if (const QRegularExpressionMatch match = held.match(text); match.hasMatch()) {
        event.held_product = std::make_pair(match.captured(1).toStdString(), match.captured(2).toStdString());
    } else if (const QRegularExpressionMatch list = listed.match(text); list.hasMatch()) {
        QString entries = list.captured(2);
        // The ending is cut only when the count is above 8. In a shorter list a final " ..."
        // belongs to the last keyword and stays.
        if (list.captured(1).toLongLong() > 8 && entries.endsWith(QStringLiteral(" ..."))) {
            entries.chop(4);
        }
        // The separator's lookahead consumes only the ", ", so each following entry keeps its
        // label. "얕은:a, b, 깊은:c" splits into "얕은:a, b" and "깊은:c", and the comma inside the first
        // keyword survives.
        for (const QString& entry : entries.split(entry_start, Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch named = label.match(entry);
            // An entry without a label, or with nothing after it, is dropped, so no empty keyword
            // gets into the event.
            if (named.hasMatch() && entry.size() > named.capturedLength()) {
                event.held_keywords.push_back(entry.mid(named.capturedLength()).toStdString());
            }
        }
    } else if (closing.match(text).hasMatch()) {
        event.run_closed = true;
    }
}

}  // namespace

WorkerLineEvent parse_worker_line(std::string_view line, int row_count) {
    // Anchored to the whole line: the worker prints these lines alone, and cell text quoted inside
    // another log line must not pass for one.
    static const QRegularExpression progress(QStringLiteral("\\A저장 완료:\\s*(\\d+)\\s*/\\s*(\\d+)행\\z"));
    // Trimming also removes a line end left on the line, which the anchored patterns and the exact
    // marker comparisons below would otherwise reject.
    const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).trimmed();
    WorkerLineEvent event;
    if (const QRegularExpressionMatch match = progress.match(text); match.hasMatch()) {
        bool ok = false;
        const qlonglong done = match.captured(1).toLongLong(&ok);
        // The cap is applied before narrowing to int, so a large count cannot wrap: "저장 완료: 12 /
        // 10행" with 10 rows gives 10. Digits too long for 64 bits leave ok false and count as all
        // rows. The total printed in the line is matched but not used.
        event.completed = ok ? static_cast<int>(std::min<qlonglong>(done, row_count)) : row_count;
    }
    if (text == QStringLiteral("__SECURITY_REQUIRED__")) {
        event.security_required = true;
    } else if (text == QStringLiteral("__SECURITY_CLEARED__")) {
        event.security_cleared = true;
    }
    read_held_lines(text, event);
    return event;
}

void note_held_rows(HeldRows& held, const WorkerLineEvent& event) {
    // Once set, the flag stays set: later lines carry run_closed as false and must not undo it.
    held.run_ended = held.run_ended || event.run_closed;
    if (event.held_product) {
        held.products.insert(*event.held_product);
    }
    held.keywords.insert(event.held_keywords.begin(), event.held_keywords.end());
}

void request_stop(const std::filesystem::path& stop_file) {
    // A bare file name has an empty parent path, and there is no folder to create for it.
    if (!stop_file.parent_path().empty()) {
        std::filesystem::create_directories(stop_file.parent_path());
    }
    std::ofstream stream(stop_file, std::ios::binary | std::ios::trunc);
    stream << "stop";
    // The text may sit in the stream's buffer until close, so the check comes after it; a full
    // disk would otherwise go unnoticed.
    stream.close();
    if (!stream) {
        throw std::runtime_error(
            fmt::format("could not write the stop request \"{}\"", path_to_utf8(stop_file)));
    }
}

std::string finish_status(int exit_code, int completed_count, int row_count, int held_count) {
    // Exit code 0 alone is not enough. Of 10 rows, 7 completed and 3 held give "completed", while
    // 7 and 2 fall through to "error". A negative held count is taken as 0.
    if (exit_code == 0 && completed_count + std::max(held_count, 0) >= row_count) {
        return "completed";
    }
    return exit_code == 2 ? "stopped" : "error";
}

std::optional<int> parse_max_rank(std::string_view text) {
    const std::string value = trim(text);
    // The length limit keeps std::stoi within int range, so it cannot throw, and the digit check
    // rejects signs and decimals. Leading zeros pass: "0050" gives 50, while "401" fails the range
    // check below.
    if (value.empty() || value.size() > 6 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int rank = std::stoi(value);
    if (rank < 1 || rank > 400) {
        return std::nullopt;
    }
    return rank;
}

std::string mode_text(int max_rank, std::string_view speed_profile) {
    // Any profile other than "fast" or "slow" is shown with this default.
    std::string_view name = "보통";
    if (speed_profile == "fast") {
        name = "빠른";
    } else if (speed_profile == "slow") {
        name = "느린";
    }
    return fmt::format("작업모드: 최대 {}위 · {} 조회", max_rank, name);
}

std::string elapsed_text(double started_at, double now) {
    // A clock set back behind the start gives 0 rather than a negative time. 3725.9 seconds become
    // 3725 and show as 01:02:05; the hours are not wrapped at 24.
    const long long seconds = std::max(0LL, static_cast<long long>(std::floor(now - started_at)));
    return fmt::format("경과시간 {:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Computes two estimates and returns the larger: the remaining rows at the pace seen so far, and
// the earliest moment the traffic limit would let the last one go.
double estimate_time_left(double started_at, const std::vector<double>& finished_at, int total, double now,
                          TrafficPace pace) {
    const int done = static_cast<int>(finished_at.size());
    const int left = total - done;
    if (left <= 0 || !std::isfinite(now)) {
        return 0.0;
    }
    // Both values are raised to at least 1, which keeps the division and the look-back index below
    // valid. The defaults give a slot of 60 / 10 = 6 seconds.
    const int documents = std::max(1, pace.documents);
    const double window = std::max(1.0, pace.window_seconds);
    const double slot = window / documents;
    if (!std::isfinite(started_at) || started_at > now) {
        started_at = now;
    }

    // The pace of the saved rows, from the first one on: the browser's start-up is paid once.
    double per_row = slot;
    if (done >= 2) {
        // Saves at 100, 110 and 120 span two gaps, so the pace is 20 / 2 = 10 seconds. The lower
        // bound of 0 covers a clock that went back between saves.
        per_row = std::max(0.0, (finished_at.back() - finished_at.front()) / (done - 1));
    }
    // The row under way has already had the time since the last save; the rows after it have not.
    const double last = done > 0 ? std::clamp(finished_at.back(), started_at, now) : started_at;
    const double since = now - last;
    // With 3 rows left at 10 seconds each and 4 seconds since the last save, this is max(20, 26) =
    // 26. After 15 seconds it is max(20, 15) = 20: an overdue row cannot eat into the time of the
    // two behind it.
    const double at_pace = std::max((left - 1) * per_row, left * per_row - since);

    // The traffic floor: each saved row stands for one document at its save, and each row left
    // needs one more, no more than `documents` of them in any window.
    std::vector<double> times;
    for (const double finished : finished_at) {
        times.push_back(std::clamp(finished, started_at, now));
    }
    double last_document = now;
    for (int row = 0; row < left; ++row) {
        double at = now;
        // A document may go once the one `documents` places before it is a full window old. With
        // the defaults, nothing saved and 12 rows left, ten go at once and the last two at now +
        // 60, so the floor is 60 seconds.
        if (times.size() >= static_cast<size_t>(documents)) {
            at = std::max(at, times[times.size() - static_cast<size_t>(documents)] + window);
        }
        times.push_back(at);
        last_document = at;
    }
    const double floor = last_document - now;

    // A row still under way is never done "now": at least a second while any is left.
    return std::max({1.0, at_pace, floor});
}

std::string time_left_text(double seconds) {
    const double limit = 99.0 * 3600 + 59 * 60 + 59;
    // Clamping comes before the cast so the value fits the integer, and a non-finite input shows
    // the limit. Rounding up turns 0.2 into one second, so the display reaches zero only when
    // nothing is left.
    const long long whole =
        static_cast<long long>(std::ceil(std::clamp(std::isfinite(seconds) ? seconds : limit, 0.0, limit)));
    return fmt::format("예상 남은시간 {:02}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
}

ProgressView progress_view(int completed, int total) {
    ProgressView view;
    view.count_text = fmt::format("{} / {}", completed, total);
    // The divisor is at least 1, so an empty run shows 0% instead of dividing by zero.
    view.percent = static_cast<double>(completed) / std::max(1, total) * 100.0;
    view.percent_text = fmt::format("{:.0f}%", view.percent);
    view.message = fmt::format("상품 순위를 확인하고 있습니다. {}건 완료", completed);
    return view;
}

}  // namespace tallyo::client
