// Copies a release's files over an installation so that a failure leaves the old one untouched.
#pragma once

#include <filesystem>
#include <functional>

namespace tallyo::update {

// Installs every file under `source` into `install_dir`, merging folders and replacing files
// (with their times and permissions). The new files are first written beside their targets under
// temporary names, then swapped in; the previous files are kept until every swap succeeded, and
// any failure puts them back. `before_replace` (may be empty) runs before each swap.
void install_tree(const std::filesystem::path& source, const std::filesystem::path& install_dir,
                  const std::function<void(const std::filesystem::path&)>& before_replace);

}  // namespace tallyo::update
