// Preparing a run on the window's background thread: the run folder, the run input workbook and
// the run-state map saved as the active run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/storage.h"

namespace tallyo::client {

// The message the window shows when preparing a run fails, whatever the cause.
inline constexpr std::string_view PREPARATION_ERROR_MESSAGE =
    "검색 준비 중 오류가 발생했습니다. 입력 파일을 확인해 주세요.";

// What the user asked for when starting a run.
struct RunRequest {
    std::filesystem::path source_input_path;  // the user's input workbook
    std::string speed_profile;                // "fast", "normal" or "slow"
    int max_rank = 400;                       // 1 to 400, checked by the window
    std::vector<int> selected_rows;           // source row numbers of the picked items
};

// A new run id: 32 random lower-case hexadecimal digits.
std::string new_run_id();

// Draws the run id, creates runtime/{id}, writes the picked rows into its run_input.xlsx, builds
// the run-state map with status "prepared" and saves it as the active run. Returns the map.
// Throws when any step fails (the window then shows PREPARATION_ERROR_MESSAGE).
nlohmann::ordered_json prepare_run(const ClientStorage& storage, const RunRequest& request);

}  // namespace tallyo::client
