// The input workbook as the engine reads it: sheet "조회목록" (else the first sheet), a header row,
// then shop name, "keyword,MID" and product URL in columns A to C.
#pragma once

#include <filesystem>
#include <vector>

#include "engine/rank_engine/records.h"

namespace tallyo::engine {

// The usable rows of settings().INPUT_FILE in sheet order. Throws InputFileMissing when the file
// does not exist and xlsx::Error when it cannot be read.
std::vector<InputRow> load_input();
std::vector<InputRow> load_input(const std::filesystem::path& path);

}  // namespace tallyo::engine
