// The worker's output read on the run's own thread and handed over as whole lines, on the
// owner's thread, followed by its exit status.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include "client/ui/worker_run.h"

using tallyo::client::ui::WorkerRun;

// Each test runs a small bash script, or a path that does not exist, as the worker and watches the
// signals. The waits run the event loop, which signals crossing from the run's thread need in
// order to arrive.
class WorkerRunTest : public QObject {
    Q_OBJECT

  private slots:
    void lines_arrive_whole_and_on_the_owners_thread() {
        // A line split over two writes, CRLF, bytes that are no UTF-8, and a last line without
        // its line end; then exit 2.
        const QString script = QStringLiteral(
            "printf '저장 완'; sleep 0.2; printf '료: 1/2행\\r\\n'; printf 'bad \\377\\376 bytes\\n'; "
            "printf '\\n'; printf '__SECURITY_REQUIRED__'; exit 2");
        // The pause in the script keeps the two halves of the first line apart, so they arrive in
        // separate reads and have to be joined.
        WorkerRun run(QStringLiteral("bash"), {QStringLiteral("-c"), script},
                      QProcessEnvironment::systemEnvironment(), QDir::tempPath());
        QStringList lines;
        // Only ever goes from true to false, so one delivery on a wrong thread is still seen at
        // the end.
        bool on_owner_thread = true;
        // A start value no exit status here can equal, so the wait below ends only once finished
        // has been delivered.
        int exit_code = -100;
        bool started = false;
        connect(&run, &WorkerRun::started, this, [&] { started = true; });
        connect(&run, &WorkerRun::line_read, this, [&](const QString& line) {
            on_owner_thread = on_owner_thread && QThread::currentThread() == thread();
            lines << line;
        });
        connect(&run, &WorkerRun::finished, this, [&](int code) {
            on_owner_thread = on_owner_thread && QThread::currentThread() == thread();
            exit_code = code;
        });
        run.start();
        QTRY_COMPARE_WITH_TIMEOUT(exit_code, 2, 10000);
        QVERIFY(started);
        QVERIFY(on_owner_thread);
        // The CR goes with the line end, the two invalid bytes become one U+FFFD each, the empty
        // line is kept, and the last text is delivered although no line end follows it.
        const QStringList expected = {QStringLiteral("저장 완료: 1/2행"),
                                      QStringLiteral("bad \uFFFD\uFFFD bytes"), QString(),
                                      QStringLiteral("__SECURITY_REQUIRED__")};
        QCOMPARE(lines, expected);
    }

    void a_program_that_cannot_start_says_so() {
        WorkerRun run(QStringLiteral("/nonexistent/tallyo-worker"), {},
                      QProcessEnvironment::systemEnvironment(), QDir::tempPath());
        bool failed = false;
        bool finished = false;
        connect(&run, &WorkerRun::start_failed, this, [&] { failed = true; });
        connect(&run, &WorkerRun::finished, this, [&] { finished = true; });
        run.start();
        QTRY_VERIFY_WITH_TIMEOUT(failed, 10000);
        // Gives a late finished signal time to arrive; checking at once could miss it.
        QTest::qWait(100);
        QVERIFY(!finished);
    }

    void a_crashed_worker_ends_with_minus_one() {
        // The shell kills itself with a signal, so there is no exit status to report and -1 stands
        // in for it.
        WorkerRun run(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("kill -SEGV $$")},
                      QProcessEnvironment::systemEnvironment(), QDir::tempPath());
        int exit_code = -100;
        connect(&run, &WorkerRun::finished, this, [&](int code) { exit_code = code; });
        run.start();
        QTRY_COMPARE_WITH_TIMEOUT(exit_code, -1, 10000);
    }

    // The destructor must end the process and not wait for it: sitting out the 30 s sleep would
    // break the 10 s limit.
    void dropping_a_running_worker_ends_it() {
        QElapsedTimer timer;
        timer.start();
        {
            WorkerRun run(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("sleep 30")},
                          QProcessEnvironment::systemEnvironment(), QDir::tempPath());
            bool started = false;
            connect(&run, &WorkerRun::started, this, [&] { started = true; });
            run.start();
            // Without this wait the destructor could run before there is a process to end.
            QTRY_VERIFY_WITH_TIMEOUT(started, 10000);
        }
        QVERIFY(timer.elapsed() < 10000);
    }
};

QTEST_MAIN(WorkerRunTest)
#include "worker_run_test.moc"
