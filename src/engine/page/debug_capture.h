// Evidence left when the results site shows its restriction notice: a full-page screenshot and
// the document's HTML in the debug folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <QCoro/QCoroTask>

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

// Writes "{keyword}_{label}_{stamp}.png" and ".html" into settings().DEBUG_DIR. Best effort:
// each file is tried on its own and no failure (not even of the folder) reaches the caller,
// which is usually about to raise the restriction error and must not lose it.
QCoro::Task<> save_debug(std::shared_ptr<cdp::Page> page, std::string keyword, std::string label);

// The keyword with every run of characters other than ASCII letters, digits, Hangul
// syllables, "_" and "-" replaced by one "_".
std::string debug_capture_keyword(std::string_view keyword);

// "{keyword}_{label}_{stamp}", the stamp being local time "%Y%m%d_%H%M%S" of `wall_seconds`.
std::string debug_capture_stem(std::string_view keyword, std::string_view label, double wall_seconds);

}  // namespace tallyo::engine
