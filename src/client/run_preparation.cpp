/*
 * Turns a run request into a folder of its own, an input workbook holding the picked rows, and a
 * state map that names every path the worker is given. The map is what worker_arguments later
 * reads, so its keys must match the ones used there. Saving it as the active run is the last step:
 * if an earlier one throws, the previous record is left as it was.
 */
#include "client/run_preparation.h"

#include <QDateTime>
#include <QUuid>

#include <chrono>

#include "client/client_text.h"
#include "client/workbook_tools.h"

namespace tallyo::client {

std::string new_run_id() {
    // The Id128 format leaves out the braces and hyphens, so the id serves directly as a folder
    // name.
    return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
}

nlohmann::ordered_json prepare_run(const ClientStorage& storage, const RunRequest& request) {
    // One clock reading feeds both the result file's stamp and started_at, so the two agree.
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    const std::string stamp = QDateTime::fromMSecsSinceEpoch(since_epoch.count() / 1000)
                                  .toLocalTime()
                                  .toString(QStringLiteral("yyyyMMdd_HHmmss"))
                                  .toStdString();

    const std::string request_id = new_run_id();
    const std::filesystem::path run_dir = storage.runtime_dir() / request_id;
    std::filesystem::create_directories(run_dir);

    const std::filesystem::path run_input = run_dir / "run_input.xlsx";
    // The count and the keywords below come from the items returned here, not from the requested
    // row numbers.
    const std::vector<InputItem> items =
        write_run_input(request.source_input_path, run_input, request.selected_rows);

    nlohmann::ordered_json keywords = nlohmann::ordered_json::array();
    for (const InputItem& item : items) {
        keywords.push_back(item.keyword);
    }
    // Only the path is chosen here; prepare_worker_launch creates the results folder.
    const std::filesystem::path result_path =
        storage.documents_dir() / "results" / utf8_to_path("탈리오_결과_" + stamp + ".xlsx");

    nlohmann::ordered_json run_state = nlohmann::ordered_json::object();
    run_state["request_id"] = request_id;
    run_state["requested_count"] = items.size();
    run_state["input_path"] = path_to_utf8(run_input);
    run_state["source_input_path"] = path_to_utf8(request.source_input_path);
    run_state["result_path"] = path_to_utf8(result_path);
    run_state["checkpoint_path"] = path_to_utf8(run_dir / "checkpoint.json");
    run_state["debug_path"] = path_to_utf8(run_dir / "support");
    run_state["stop_file"] = path_to_utf8(run_dir / "stop_request.flag");
    run_state["profile_path"] = path_to_utf8(storage.shared_profile_dir());
    run_state["speed_profile"] = request.speed_profile;
    run_state["max_rank"] = request.max_rank;
    // Microseconds become seconds with a fraction, the unit elapsed_text expects.
    run_state["started_at"] = static_cast<double>(since_epoch.count()) / 1e6;
    run_state["status"] = "prepared";
    run_state["selected_keywords"] = std::move(keywords);

    storage.save_active_run(run_state);
    return run_state;
}

}  // namespace tallyo::client
