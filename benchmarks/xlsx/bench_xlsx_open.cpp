// Opening workbooks as the engine does: an honest input list, the largest sheet a 256 KB archive
// may carry, and hostile archives that inflate hundreds of times their size. Each case runs in a
// child process of its own so that its peak memory is its own. Prints "name value unit" lines.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "xlsx/xlsx.h"
#include "xlsx/zip_part.h"

namespace {

constexpr size_t kMegabyte = 1024 * 1024;

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s %.3f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// The peak resident memory of this process in MB, when the system tells it.
std::optional<double> peak_resident_megabytes() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // /proc files report no size, so read them whole rather than testing for their end.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return std::nullopt;
}

// A sheet of `size` bytes of identical cells: the most a deflated part can inflate to per byte.
std::string repeated_cells_sheet(size_t size) {
    const std::string head =
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    const std::string tail = "</sheetData></worksheet>";
    std::string row = "<row>";
    for (int cell = 0; cell < 16000; ++cell) {
        row += "<c><v>1</v></c>";
    }
    row += "</row>";
    std::string sheet = head;
    while (sheet.size() + row.size() + tail.size() <= size) {
        sheet += row;
    }
    return sheet + tail;
}

// An input list as sellers keep them: shop, "keyword,MID", URL on every row.
std::string input_list_sheet(int rows) {
    std::string sheet =
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    for (int row = 2; row <= rows + 1; ++row) {
        const std::string number = std::to_string(row);
        sheet += "<row r=\"" + number + "\"><c r=\"A" + number + "\" t=\"inlineStr\"><is><t>몰" + number +
                 "</t></is></c><c r=\"B" + number + "\" t=\"inlineStr\"><is><t>키워드 " + number + ",88" +
                 std::to_string(10000000 + row * 7919) + "</t></is></c><c r=\"C" + number +
                 "\" t=\"inlineStr\"><is><t>https://shop.example/p/" + number + "</t></is></c></row>";
    }
    return sheet + "</sheetData></worksheet>";
}

// Random bytes stored, not deflated: they make an archive bigger without anything to read.
std::string padding(size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

struct Case {
    std::string name;
    std::function<std::vector<std::pair<std::string, std::string>>()> parts;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> list{
        {"input_5000_rows", [] { return tallyo::test::minimal_workbook_parts({input_list_sheet(5000)}); }},
        {"largest_accepted_256k",
         [] {
             auto parts = tallyo::test::minimal_workbook_parts({repeated_cells_sheet(12 * kMegabyte)});
             parts.emplace_back("xl/media/padding.bin", padding(230 * 1024));
             return parts;
         }},
        {"hostile_256k",
         [] { return tallyo::test::minimal_workbook_parts({repeated_cells_sheet(124 * kMegabyte)}); }},
        {"hostile_520k",
         [] { return tallyo::test::minimal_workbook_parts({repeated_cells_sheet(255 * kMegabyte)}); }},
    };
    return list;
}

int run_case(const Case& benchmark) {
    QTemporaryDir folder;
    const std::filesystem::path path = std::filesystem::path(folder.path().toStdString()) / "bench.xlsx";
    tallyo::test::write_zip(path, benchmark.parts());
    print(benchmark.name + "_archive", static_cast<double>(std::filesystem::file_size(path)) / 1024.0, "KB");
    const double before = peak_resident_megabytes().value_or(0.0);
    const auto start = std::chrono::steady_clock::now();
    std::string outcome = "read";
    try {
        const tallyo::xlsx::Workbook workbook = tallyo::xlsx::Workbook::open(path);
        print(benchmark.name + "_rows", workbook.sheet_at(0).row_numbers().size(), "rows");
    } catch (const tallyo::xlsx::Error& error) {
        outcome = "refused";
    }
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    print(benchmark.name + "_" + outcome, elapsed, "ms");
    if (const auto peak = peak_resident_megabytes()) {
        print(benchmark.name + "_process_peak_resident", *peak, "MB");  // making the archive included
        print(benchmark.name + "_peak_while_opening", *peak - before, "MB");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 2) {
        for (const Case& benchmark : cases()) {
            if (benchmark.name == argv[1]) {
                return run_case(benchmark);
            }
        }
        std::fprintf(stderr, "unknown case %s\n", argv[1]);
        return 2;
    }
    for (const Case& benchmark : cases()) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromStdString(benchmark.name)});
        child.waitForFinished(-1);
    }
    return 0;
}
