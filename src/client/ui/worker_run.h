// One run of the worker process: started and read on a thread of its own, its lines and its end
// handed to the owner's thread as queued signals (the owner's event queue).
#pragma once

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class QThread;

namespace tallyo::client::ui {

class WorkerReader;

class WorkerRun : public QObject {
    Q_OBJECT

  public:
    WorkerRun(QString program, QStringList arguments, QProcessEnvironment environment, QString working_folder,
              QObject* parent = nullptr);
    // Ends the reader thread; a worker still running then is killed (the window refuses to close
    // during a run, so this happens only when the program ends anyway).
    ~WorkerRun() override;

    // Starts the worker; exactly one of started() or start_failed() follows.
    void start();

  signals:
    void started();
    void start_failed(const QString& reason);
    // One output line, decoded as UTF-8 (undecodable bytes replaced), without its line end.
    void line_read(const QString& line);
    // After the output ended and the worker exited; a crashed worker gives -1.
    void finished(int exit_code);

  private:
    QThread* thread_;
    WorkerReader* reader_;
    bool thread_started_ = false;
};

// Lives on the run's thread: owns the process there and splits its output into lines.
class WorkerReader : public QObject {
    Q_OBJECT

  public:
    WorkerReader(QString program, QStringList arguments, QProcessEnvironment environment,
                 QString working_folder);
    ~WorkerReader() override;

  public slots:
    void run();

  signals:
    void started();
    void start_failed(const QString& reason);
    void line_read(const QString& line);
    void finished(int exit_code);

  private:
    void read_available(bool at_end);

    QString program_;
    QStringList arguments_;
    QProcessEnvironment environment_;
    QString working_folder_;
    class QProcess* process_ = nullptr;
    QByteArray pending_;
    bool reported_end_ = false;
};

}  // namespace tallyo::client::ui
