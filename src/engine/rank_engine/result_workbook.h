// The result workbook written from the checkpoint when a worker run ends, and its pointer file.
#pragma once

#include <filesystem>
#include <vector>

#include "engine/rank_engine/records.h"

namespace tallyo::engine {

// Writes settings().RESULT_FILE (sheet "조회결과") and names the written file in
// settings().LATEST_RESULT_POINTER. When the target cannot be replaced because it is locked or
// read-only, the complete workbook goes to "{stem}_autosave_{stamp}{ext}" beside it instead.
// Gives the path actually written.
std::filesystem::path save_results_xlsx(const std::vector<Result>& results);

// The header texts of the result sheet, A to L; the advertisement slot came last so that
// readers of the first eleven columns keep working.
const std::vector<std::string>& result_headers();

}  // namespace tallyo::engine
