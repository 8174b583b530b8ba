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

std::filesystem::path worker_program(const std::filesystem::path& own_executable) {
    const std::string chosen = trim(platform::environment_variable("TALLYO_WORKER_PROGRAM"));
    return chosen.empty() ? own_executable : utf8_to_path(chosen);
}

std::vector<std::string> worker_arguments(const nlohmann::ordered_json& run_state) {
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
    std::filesystem::remove(utf8_to_path(run_state.at("stop_file").get<std::string>()));
}

WorkerLineEvent parse_worker_line(std::string_view line, int row_count) {
    // Anchored to the whole line: the worker prints these lines alone, and cell text quoted inside
    // another log line must not pass for one.
    static const QRegularExpression progress(QStringLiteral("\\A저장 완료:\\s*(\\d+)\\s*/\\s*(\\d+)행\\z"));
    const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).trimmed();
    WorkerLineEvent event;
    if (const QRegularExpressionMatch match = progress.match(text); match.hasMatch()) {
        bool ok = false;
        const qlonglong done = match.captured(1).toLongLong(&ok);
        event.completed = ok ? static_cast<int>(std::min<qlonglong>(done, row_count)) : row_count;
    }
    if (text == QStringLiteral("__SECURITY_REQUIRED__")) {
        event.security_required = true;
    } else if (text == QStringLiteral("__SECURITY_CLEARED__")) {
        event.security_cleared = true;
    }
    return event;
}

void request_stop(const std::filesystem::path& stop_file) {
    if (!stop_file.parent_path().empty()) {
        std::filesystem::create_directories(stop_file.parent_path());
    }
    std::ofstream stream(stop_file, std::ios::binary | std::ios::trunc);
    stream << "stop";
    stream.close();
    if (!stream) {
        throw std::runtime_error(
            fmt::format("could not write the stop request \"{}\"", path_to_utf8(stop_file)));
    }
}

std::string finish_status(int exit_code, int completed_count, int row_count) {
    if (exit_code == 0 && completed_count >= row_count) {
        return "completed";
    }
    return exit_code == 2 ? "stopped" : "error";
}

std::optional<int> parse_max_rank(std::string_view text) {
    const std::string value = trim(text);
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
    std::string_view name = "보통";
    if (speed_profile == "fast") {
        name = "빠른";
    } else if (speed_profile == "slow") {
        name = "느린";
    }
    return fmt::format("작업모드: 최대 {}위 · {} 조회", max_rank, name);
}

std::string elapsed_text(double started_at, double now) {
    const long long seconds = std::max(0LL, static_cast<long long>(std::floor(now - started_at)));
    return fmt::format("경과시간 {:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

ProgressView progress_view(int completed, int total) {
    ProgressView view;
    view.count_text = fmt::format("{} / {}", completed, total);
    view.percent = static_cast<double>(completed) / std::max(1, total) * 100.0;
    view.percent_text = fmt::format("{:.0f}%", view.percent);
    view.message = fmt::format("상품 순위를 확인하고 있습니다. {}건 완료", completed);
    return view;
}

}  // namespace tallyo::client
