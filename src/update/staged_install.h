// Copies a release's files over an installation so that a failure leaves the old one untouched.
#pragma once

#include <filesystem>
#include <functional>

namespace tallyo::update {

// The journal an installation keeps in the installation folder while it may be half done.
inline constexpr const char* kInstallJournal = ".pelk_update_journal.json";

// Installs every file under `source` into `install_dir`, merging folders and replacing files
// (with their times and permissions). The new files are first written beside their targets under
// temporary names, then swapped in; the previous files are kept until every swap succeeded, and
// any failure puts them back. `before_replace` (may be empty) runs before each swap.
void install_tree(const std::filesystem::path& source, const std::filesystem::path& install_dir,
                  const std::function<void(const std::filesystem::path&)>& before_replace);

// Takes back an installation that was interrupted (the helper killed, the machine off) after it
// began: every old file returns, every new one goes. True when there was one to take back.
// Touches only journal paths inside the folder and behind no link. Throws UpdateError, keeping the
// journal, when an old file cannot be put back.
bool recover_interrupted_install(const std::filesystem::path& install_dir);

// The program's first step: takes back an installation of the running program's folder that was
// cut off, and writes one line to the standard error when it did or could not. Never throws.
void recover_installation_at_startup();

}  // namespace tallyo::update
