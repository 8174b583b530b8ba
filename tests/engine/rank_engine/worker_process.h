// Runs the real Tallyo executable as the engine worker, the way the desktop window does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <QProcessEnvironment>

namespace tallyo::test {

struct ProcessOutcome {
    int exit_code = -1;
    std::string standard_output;
    std::string standard_error;
};

// The built Tallyo executable.
std::filesystem::path tallyo_executable();

// Runs `program` with `arguments` and `environment` to its end (at most `timeout_ms`).
ProcessOutcome run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const QProcessEnvironment& environment, int timeout_ms = 60000);

}  // namespace tallyo::test
