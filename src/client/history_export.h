// "기록 내보내기": the stored checks of chosen products as a workbook of one sheet, one line per check.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "client/history_store.h"

namespace tallyo::client {

// The sheet's name and its header texts, in column order.
inline constexpr const char* HISTORY_SHEET = "조회기록";
const std::vector<std::string>& history_export_headers();

// The shown text of an outcome ("발견", "미발견", "조회 불완전", "오류").
std::string outcome_text(CheckOutcome outcome);

// Writes `checks` in the given order to `destination` through a temporary file beside it; the rank
// is a number when found and empty otherwise. Throws (xlsx::Error, std::filesystem errors) when
// it cannot be written; the destination then keeps its old content.
void export_history(const std::filesystem::path& destination, const std::vector<HistoryCheck>& checks);

}  // namespace tallyo::client
