// Small workbooks and environment settings for the client's tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xlsx/xlsx.h"

namespace tallyo::client::test {

// A sheet's rows by worksheet row number, each from column A; empty cells are not written.
using Rows = std::map<int, std::vector<xlsx::Cell>>;

xlsx::Cell text(std::string value);
xlsx::Cell number(double value);
xlsx::Cell formula(std::string formula_text, xlsx::Cell cached = {});

// Writes a workbook of the given sheets, in order, with the project's writer.
void write_workbook(const std::filesystem::path& path,
                    const std::vector<std::pair<std::string, Rows>>& sheets);

// The file names in a folder, sorted.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace tallyo::client::test
