// The check history at the size a seller reaches after months of daily runs: 10,000 checks (100
// runs of 100 products) stored run by run, then loaded the ways the window loads them. Prints
// "name value unit" lines.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "client/client_text.h"
#include "client/history_store.h"

namespace {

using tallyo::client::HistoryCheck;
using tallyo::client::HistoryProduct;
using tallyo::client::HistoryStore;
using tallyo::client::ResultRow;

// Flushes after each line, so a figure already measured is visible even if a later step stalls or
// ends the process.
void print(const std::string& name, double value, const char* unit) {
    std::printf("%s %.3f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// Reads the steady clock, so a change of the system time during a measurement cannot distort the
// elapsed seconds.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Declared before both stores, so it is destroyed after them: the folder is removed when the
    // database file is no longer in use by this function.
    QTemporaryDir folder;
    if (!folder.isValid()) {
        return 1;
    }
    constexpr int RUNS = 100;
    constexpr int PRODUCTS = 100;
    const std::filesystem::path file =
        tallyo::client::utf8_to_path(folder.path().toStdString()) / "history.sqlite3";
    std::vector<HistoryProduct> products;
    // The hundred products share 20 keywords, five to each: products 0, 20, 40, 60 and 80 get the
    // same one. The second value differs for every product and tells them apart.
    for (int product = 0; product < PRODUCTS; ++product) {
        products.push_back(
            {"키워드 " + std::to_string(product % 20), std::to_string(8800000000LL + product)});
    }

    double writing = 0.0;
    {
        // The inner scope destroys this store before the file is opened again below, so the
        // opening time is that of a finished history and not of a second handle beside the writer.
        HistoryStore store(file);
        if (!store.available()) {
            std::fprintf(stderr, "%s\n", store.notice().c_str());
            return 1;
        }
        for (int run = 0; run < RUNS; ++run) {
            std::vector<ResultRow> rows;
            for (int product = 0; product < PRODUCTS; ++product) {
                // Spreads the values over 0 to 449 and shifts them from run to run. In run 0,
                // product 1 gives 13 and is stored as "14", while product 31 gives 403, above 400,
                // and is stored as "-".
                const int rank = (run * 7 + product * 13) % 450;
                char time[32];
                // Months are cut at 28 days, so every combination is a valid day: run 27 is day 28
                // of the first month and run 28 is day 1 of the second.
                std::snprintf(time, sizeof time, "2026-%02d-%02d %02d:%02d:00", 1 + run / 28, 1 + run % 28,
                              9 + product / 60, product % 60);
                rows.push_back(ResultRow{product + 2, products[product].keyword, products[product].mid,
                                         rank > 400 ? "-" : std::to_string(rank + 1),
                                         rank > 400 ? "1~400위 내 미발견" : "발견", "80", time, "", "",
                                         "몰"});
            }
            // The clock starts after the rows are built, so the sum holds the time of record_run
            // alone.
            const auto start = std::chrono::steady_clock::now();
            if (!store.record_run("run-" + std::to_string(run), "normal", rows)) {
                std::fprintf(stderr, "%s\n", store.notice().c_str());
                return 1;
            }
            writing += seconds_since(start);
        }
    }
    print("history_store_run_of_100_write_ms", writing / RUNS * 1000.0, "ms");

    auto start = std::chrono::steady_clock::now();
    HistoryStore store(file);
    print("history_store_open_ms", seconds_since(start) * 1000.0, "ms");

    start = std::chrono::steady_clock::now();
    const std::vector<HistoryCheck> all = store.checks_of({});
    print("history_store_load_all_ms", seconds_since(start) * 1000.0, "ms");
    print("history_store_checks_loaded", static_cast<double>(all.size()), "checks");

    start = std::chrono::steady_clock::now();
    size_t charted = 0;
    for (const HistoryProduct& product : products) {
        charted += store.checks(product).size();
    }
    print("history_store_load_per_product_all_ms", seconds_since(start) * 1000.0, "ms");
    print("history_store_checks_loaded_per_product", static_cast<double>(charted), "checks");

    start = std::chrono::steady_clock::now();
    // Asks against "run-99", the name of the last run stored above. The literal has to follow RUNS
    // when that changes.
    for (const HistoryProduct& product : products) {
        (void)store.previous(product, "run-99");
    }
    print("history_store_changes_for_100_rows_ms", seconds_since(start) * 1000.0, "ms");
    // Only the count of the full load decides the status: 100 runs of 100 products must come back
    // as 10,000 checks.
    return all.size() == static_cast<size_t>(RUNS * PRODUCTS) ? 0 : 1;
}
