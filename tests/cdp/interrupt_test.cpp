// The interrupt check: every long wait of the client (a navigation to a server that never
// answers, a connection attempt to a port that never speaks the protocol, a call without reply)
// ends soon after the check starts to throw, with exactly what it threw.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "browser_test.h"
#include "cdp/browser.h"
#include "cdp/connection.h"
#include "cdp/errors.h"
#include "cdp/page.h"
#include "cdp/session.h"
#include "fake_transport.h"
#include "support/coro_test.h"

namespace tallyo::cdp::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using tallyo::test::run_coro;

// Deliberately no std::exception: the check's own type must come through unchanged.
struct StopForTest {
    int code = 0;
};

// A check that throws from the moment `start_throwing()` is called.
struct Switch {
    std::shared_ptr<bool> on = std::make_shared<bool>(false);
    std::shared_ptr<Clock::time_point> since = std::make_shared<Clock::time_point>();
    std::shared_ptr<int> asked = std::make_shared<int>(0);

    InterruptCheck check() const {
        return [on = on, asked = asked] {
            ++*asked;
            if (*on) {
                throw StopForTest{7};
            }
        };
    }
    // Flips the switch after `delay` on the event loop.
    void start_throwing_after(milliseconds delay) const {
        QTimer::singleShot(delay, [on = on, since = since] {
            *since = Clock::now();
            *on = true;
        });
    }
};

// Accepts connections and never writes a byte.
class SilentServer {
  public:
    SilentServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                held_.push_back(socket);
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }

  private:
    QTcpServer server_;
    std::vector<QTcpSocket*> held_;
};

// How a task ended: the check's code, or a text for anything else.
template <typename T>
QCoro::Task<std::string> ending_of(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (const StopForTest& stop) {
        co_return "stop " + std::to_string(stop.code);
    } catch (const std::exception& error) {
        co_return std::string("other error: ") + error.what();
    }
    co_return std::string("no error");
}

TEST(CdpInterrupt, ACallWithoutReplyEndsWithTheChecksExceptionAndLaterWaitsToo) {
    run_coro([]() -> QCoro::Task<> {
        auto owned = std::make_unique<FakeTransport>();
        auto connection = Connection::create(std::move(owned));
        auto session = connection->add_session("S", "T");
        Switch stop;
        connection->set_interrupt_check(stop.check());
        stop.start_throwing_after(milliseconds(300));
        auto on_session = session->call("Runtime.evaluate", json::object(), std::chrono::seconds(20));
        auto on_browser = connection->call("Target.getTargets", json::object(), "", std::chrono::seconds(20));
        std::string first;
        try {
            co_await on_session;
        } catch (const StopForTest& error) {
            first = "stop " + std::to_string(error.code);
        }
        EXPECT_EQ(first, "stop 7");
        EXPECT_LT(Clock::now() - *stop.since, milliseconds(500));
        EXPECT_TRUE(on_browser.settled());
        EXPECT_GE(*stop.asked, 1);
        // The session is still attached; a later call ends at the next poll, as long as the check throws.
        EXPECT_FALSE(session->is_detached());
        const auto again = Clock::now();
        bool stopped_again = false;
        try {
            co_await session->call("Page.enable", json::object(), std::chrono::seconds(20));
        } catch (const StopForTest&) {
            stopped_again = true;
        }
        EXPECT_TRUE(stopped_again);
        EXPECT_LT(Clock::now() - again, milliseconds(500));
    });
}

TEST(CdpInterrupt, WithoutAThrowTheCheckIsAskedButNothingEnds) {
    run_coro([]() -> QCoro::Task<> {
        auto owned = std::make_unique<FakeTransport>();
        FakeTransport* transport = owned.get();
        auto connection = Connection::create(std::move(owned));
        Switch quiet;
        connection->set_interrupt_check(quiet.check());
        auto call = connection->call("Browser.getVersion", json::object(), "", std::chrono::seconds(20));
        const std::int64_t id = transport->sent.back()["id"].get<std::int64_t>();
        QTimer::singleShot(milliseconds(700), [transport, id] {
            transport->reply(id, json{{"product", "X"}});
        });
        const json version = co_await call;
        EXPECT_EQ(version["product"], "X");
        EXPECT_GE(*quiet.asked, 3);  // about every 200 ms while the call waited
        // Nothing waits: the check is left alone.
        const int asked = *quiet.asked;
        co_await QCoro::sleepFor(milliseconds(500));
        EXPECT_LE(*quiet.asked, asked + 1);
    });
}

TEST(CdpInterrupt, AConnectionAttemptToAPortThatNeverSpeaksEndsWithTheChecksException) {
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    for (const char* scheme : {"ws", "http"}) {
        SCOPED_TRACE(scheme);
        run_coro([&]() -> QCoro::Task<> {
            Switch stop;
            stop.start_throwing_after(milliseconds(300));
            const QString endpoint = QString("%1://127.0.0.1:%2").arg(scheme).arg(silent.port());
            const std::string ending =
                co_await ending_of(Browser::connect(endpoint, std::chrono::seconds(5), stop.check()));
            EXPECT_EQ(ending, "stop 7");
            EXPECT_LT(Clock::now() - *stop.since, milliseconds(500));
        });
    }
}

class CdpInterruptBrowserTest : public BrowserTest {
  protected:
    void TearDown() override {
        browser()->set_interrupt_check({});
        BrowserTest::TearDown();
    }
};

TEST_F(CdpInterruptBrowserTest, ANavigationToAServerThatNeverAnswersEndsWithTheChecksException) {
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    run_coro([&]() -> QCoro::Task<> {
        Switch stop;
        browser()->set_interrupt_check(stop.check());
        stop.start_throwing_after(milliseconds(400));
        const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/search";
        const std::string ending = co_await ending_of(page_->goto_url(url, std::chrono::seconds(60)));
        EXPECT_EQ(ending, "stop 7");
        EXPECT_LT(Clock::now() - *stop.since, milliseconds(500));
        browser()->set_interrupt_check({});
        // The tab is still usable once the check lets go.
        co_await page_->goto_url(fixture_url("basic.html").toStdString());
        EXPECT_FALSE(page_->is_closed());
    });
}

TEST_F(CdpInterruptBrowserTest, AClickWaitingForAnElementEndsWithTheChecksException) {
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url("basic.html").toStdString());
        Switch stop;
        browser()->set_interrupt_check(stop.check());
        stop.start_throwing_after(milliseconds(300));
        const std::string ending =
            co_await ending_of(page_->click("#never-there", 0, std::chrono::seconds(20)));
        EXPECT_EQ(ending, "stop 7");
        EXPECT_LT(Clock::now() - *stop.since, milliseconds(500));
    });
}

}  // namespace
}  // namespace tallyo::cdp::test
