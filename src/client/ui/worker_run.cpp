/*
 * Runs the worker program on a thread of its own and passes its output on as whole text lines.
 * WorkerRun stays on the owner's thread and only relays signals; WorkerReader lives on the second
 * thread, where it creates the process, splits the output and reports the end. A started process
 * ends in one report, either start_failed or finished, and finished comes after the last line.
 */
#include "client/ui/worker_run.h"

#include <QProcess>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace tallyo::client::ui {

WorkerRun::WorkerRun(QString program, QStringList arguments, QProcessEnvironment environment,
                     QString working_folder, QObject* parent)
    : QObject(parent),
      thread_(new QThread(this)),
      reader_(new WorkerReader(std::move(program), std::move(arguments), std::move(environment),
                               std::move(working_folder))) {
    // The reader is made without a parent because Qt does not move an object that has one to
    // another thread; its deletion is therefore arranged by hand below.
    reader_->moveToThread(thread_);
    // The reader lives on the thread, so these connections are queued onto this object's thread.
    connect(reader_, &WorkerReader::started, this, &WorkerRun::started);
    connect(reader_, &WorkerReader::start_failed, this, &WorkerRun::start_failed);
    connect(reader_, &WorkerReader::line_read, this, &WorkerRun::line_read);
    connect(reader_, &WorkerReader::finished, this, &WorkerRun::finished);
    connect(thread_, &QThread::started, reader_, &WorkerReader::run);
    // Deletes the reader on its own thread as that thread ends, so its destructor can still kill
    // and wait for the process there.
    connect(thread_, &QThread::finished, reader_, &QObject::deleteLater);
}

WorkerRun::~WorkerRun() {
    // A thread that never ran never emits finished, so the deferred deletion would not happen and
    // the reader is deleted directly.
    if (!thread_started_) {
        delete reader_;
        return;
    }
    thread_->quit();
    thread_->wait();
}

void WorkerRun::start() {
    thread_started_ = true;
    thread_->start();
}

WorkerReader::WorkerReader(QString program, QStringList arguments, QProcessEnvironment environment,
                           QString working_folder)
    : program_(std::move(program)),
      arguments_(std::move(arguments)),
      environment_(std::move(environment)),
      working_folder_(std::move(working_folder)) {}

WorkerReader::~WorkerReader() {
    if (process_ != nullptr && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(3000);  // on the reader's own thread, never the window's
    }
}

// Called through the thread's started signal, so the QProcess is created on the thread whose event
// loop serves it.
void WorkerReader::run() {
    process_ = new QProcess(this);
    process_->setProgram(program_);
    process_->setArguments(arguments_);
    process_->setProcessEnvironment(environment_);
    process_->setWorkingDirectory(working_folder_);
    process_->setProcessChannelMode(QProcess::MergedChannels);
#ifdef Q_OS_WIN
    process_->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#endif
    connect(process_, &QProcess::readyReadStandardOutput, this, [this] { read_available(false); });
    connect(process_, &QProcess::started, this, &WorkerReader::started);
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // After a failed start QProcess emits no finished, so the end is reported here. Other
        // errors are left alone: a crash still arrives through finished.
        if (error == QProcess::FailedToStart && !reported_end_) {
            reported_end_ = true;
            emit start_failed(process_->errorString());
        }
    });
    connect(process_, &QProcess::finished, this, [this](int exit_code, QProcess::ExitStatus status) {
        // Drains the remaining output first, so the last lines are delivered before the end is
        // reported.
        read_available(true);
        if (!reported_end_) {
            reported_end_ = true;
            // A crash becomes -1, so it cannot be taken for the normal exit code 0.
            emit finished(status == QProcess::CrashExit ? -1 : exit_code);
        }
    });
    // Standard input stays an open pipe that nobody writes: the worker never waits on a console.
    process_->start(QIODevice::ReadWrite);
}

// Output arrives in arbitrary pieces, so the unfinished tail waits in pending_. A piece holding
// "ab", a newline and "cd" emits "ab" and keeps "cd" for the next read. Decoding whole lines only
// also keeps a UTF-8 character split between two reads intact.
void WorkerReader::read_available(bool at_end) {
    pending_ += process_->readAllStandardOutput();
    qsizetype start = 0;
    while (true) {
        const qsizetype end = pending_.indexOf('\n', start);
        if (end < 0) {
            break;
        }
        QByteArray line = pending_.mid(start, end - start);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        emit line_read(QString::fromUtf8(line));
        start = end + 1;
    }
    pending_.remove(0, start);
    // No more output can complete the tail now, so a last line without a newline is emitted as it
    // is.
    if (at_end && !pending_.isEmpty()) {
        emit line_read(QString::fromUtf8(pending_));
        pending_.clear();
    }
}

}  // namespace tallyo::client::ui
