/*
 * Starts a program as a child process, waits for it within a time limit and returns its exit code
 * and both output streams as text.
 */
#include "worker_process.h"

#include <QProcess>
#include <QStringList>

#include "support/test_paths.h"

namespace tallyo::test {

std::filesystem::path tallyo_executable() {
    return binary_dir() / "src" / "Tallyo";
}

ProcessOutcome run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const QProcessEnvironment& environment, int timeout_ms) {
    QProcess process;
    QStringList list;
    for (const std::string& argument : arguments) {
        list << QString::fromStdString(argument);
    }
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(program.string()), list);
    ProcessOutcome outcome;
    if (!process.waitForStarted(10000)) {
        outcome.standard_error = "could not start " + program.string();
        return outcome;
    }
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(5000);
        outcome.standard_error = "timed out";
    }
    // After a crash or kill exitCode() has no useful value, so -1 stands for any abnormal end, a
    // timeout included.
    outcome.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.standard_output += process.readAllStandardOutput().toStdString();
    // Appended, so "timed out" stays in front of whatever the process wrote itself.
    outcome.standard_error += process.readAllStandardError().toStdString();
    return outcome;
}

}  // namespace tallyo::test
