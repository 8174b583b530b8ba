// The lines with which an extended run states its policies and settings.
#pragma once

#include <string>
#include <vector>

namespace tallyo::engine {

// The eighteen opening lines of the extended mode, from the current settings.
std::vector<std::string> extended_opening_lines();

}  // namespace tallyo::engine
