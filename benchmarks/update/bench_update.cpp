// The update's own costs on this machine: downloading a package from the local stand-in service
// (with its checksum), checking and extracting it, and installing it over an installation folder.
// Prints "name value unit" lines. TALLYO_BENCH_PACKAGE_MB sets the package size (default 64).
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include "release_service.h"
#include "update/api_client.h"
#include "update/staged_install.h"
#include "update/update_manager.h"
#include "update/update_test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s %.3f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes that do not compress, like the programs and libraries of a release.
std::string noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

QCoro::Task<> run(int megabytes) {
    using namespace tallyo;
    test::ScratchDir scratch;
    const test::TempFolderOverride temp(scratch.path() / "tmp");

    // A release of a few large files and many small ones under one top-level folder.
    const size_t large = static_cast<size_t>(megabytes) * 1024 * 1024 / 4;
    std::vector<test::ZipMember> members{{"Tallyo-9.9.9/", "", 040755}};
    for (int i = 0; i < 4; ++i) {
        members.push_back({"Tallyo-9.9.9/lib" + std::to_string(i) + ".dll", noise(large, i), 0100755});
    }
    for (int i = 0; i < 200; ++i) {
        members.push_back(
            {"Tallyo-9.9.9/plugins/p" + std::to_string(i) + ".dll", noise(8192, 100 + i), 0100644});
    }
    const fs::path zip = scratch.path() / "package.zip";
    test::write_zip(zip, members);
    const QByteArray package = test::read_bytes(zip);
    print("package_size", package.size() / 1048576.0, "MB");

    test::ReleaseService service;
    service.add_package("package.zip", package);
    const nlohmann::json release = service.release_for("9.9.9", "package.zip");

    auto start = Clock::now();
    const fs::path downloaded =
        co_await update::download_release(update::SalesApiClient(service.base_url()), release);
    const double download = seconds_since(start);
    print("download_and_verify", download, "s");
    print("download_rate", package.size() / 1048576.0 / download, "MB/s");

    start = Clock::now();
    const fs::path stage = scratch.path() / "stage";
    update::_safe_extract(downloaded, stage);
    print("check_and_extract", seconds_since(start), "s");

    // An installation holding the same files already, so every one is replaced.
    const fs::path install = scratch.path() / "install";
    fs::copy(stage / "Tallyo-9.9.9", install, fs::copy_options::recursive);
    start = Clock::now();
    update::install_tree(stage / "Tallyo-9.9.9", install, {});
    print("staged_install_204_files", seconds_since(start), "s");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int megabytes = qEnvironmentVariableIntValue("TALLYO_BENCH_PACKAGE_MB") > 0
                              ? qEnvironmentVariableIntValue("TALLYO_BENCH_PACKAGE_MB")
                              : 64;
    std::optional<QCoro::Task<>> running;
    int exit_code = 0;
    QTimer::singleShot(0, [&] {
        running.emplace([](int size, int* code) -> QCoro::Task<> {
            try {
                co_await run(size);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "bench_update failed: %s\n", error.what());
                *code = 1;
            }
            QCoreApplication::quit();
        }(megabytes, &exit_code));
    });
    app.exec();
    return exit_code;
}
