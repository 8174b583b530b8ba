/*
 * Builds workbook cells, writes them to a file, lists folders and changes environment variables
 * for the client's tests. The cell helpers fill the rows that write_workbook then passes to the
 * project's writer.
 */
#include "client/client_fixtures.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>

#include "client/client_text.h"

namespace tallyo::client::test {

xlsx::Cell text(std::string value) {
    xlsx::Cell cell;
    cell.type = xlsx::Cell::Type::Text;
    cell.text = std::move(value);
    return cell;
}

xlsx::Cell number(double value) {
    xlsx::Cell cell;
    cell.type = xlsx::Cell::Type::Number;
    cell.number = value;
    return cell;
}

// The cached cell keeps its type and value and only gains the formula, so it stands for a formula
// together with its last result.
xlsx::Cell formula(std::string formula_text, xlsx::Cell cached) {
    cached.formula = std::move(formula_text);
    return cached;
}

void write_workbook(const std::filesystem::path& path,
                    const std::vector<std::pair<std::string, Rows>>& sheets) {
    xlsx::WorkbookWriter writer(path);
    for (const auto& [name, rows] : sheets) {
        xlsx::SheetWriter& sheet = writer.add_sheet(name);
        for (const auto& [row, cells] : rows) {
            for (size_t column = 0; column < cells.size(); ++column) {
                // A formula without a cached result counts as content and is still written.
                if (!cells[column].is_empty() || cells[column].formula) {
                    // The writer counts columns from 1, so cells[0] goes to column A.
                    sheet.write_cell(row, static_cast<int>(column) + 1, cells[column]);
                }
            }
        }
    }
    writer.close();
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(path_to_utf8(entry.path().filename()));
    }
    // directory_iterator promises no order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::optional<std::string>& value)
    : name_(name) {
    // qgetenv returns empty data for both an unset and an empty variable. Asking first lets the
    // destructor restore an empty value and remove one that was unset.
    if (qEnvironmentVariableIsSet(name)) {
        previous_ = qgetenv(name).toStdString();
    }
    if (value) {
        qputenv(name, QByteArray::fromStdString(*value));
    } else {
        qunsetenv(name);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_) {
        qputenv(name_.c_str(), QByteArray::fromStdString(*previous_));
    } else {
        qunsetenv(name_.c_str());
    }
}

}  // namespace tallyo::client::test
