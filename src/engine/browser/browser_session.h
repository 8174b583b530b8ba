// The engine's one browser session — the DevTools connection to the debug Chrome, its default
// context and the automation tab — and how it is made and rebuilt after a loss.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <QCoro/QCoroTask>

namespace tallyo::cdp {
class Browser;
class BrowserContext;
class Page;
class Session;
}  // namespace tallyo::cdp

namespace tallyo::engine {

// The session triple. Recovery replaces it as a whole: keep only the newest one and pass it on
// by value (copies share the same connection, context and tab).
struct BrowserSession {
    std::shared_ptr<cdp::Browser> browser;         // the DevTools connection
    std::shared_ptr<cdp::BrowserContext> context;  // Chrome's default context (the shared profile)
    std::shared_ptr<cdp::Page> page;               // the automation tab
    // The protocol session that carries the resource block list of `page`; null while off.
    std::shared_ptr<cdp::Session> blocking;
};

// Chrome could not be reached: "크롬 연결 실패: {last error}". It is not an error of the DevTools
// client, so it never counts as a session loss; it ends the run.
class BrowserConnectError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Told about the context of every connection that recovery builds (the request meter attaches
// itself there). A replacement tab in the same context needs nothing: the context's events
// cover every tab of it.
using NewContextHook = std::function<void(const std::shared_ptr<cdp::BrowserContext>&)>;

// Connection attempts of connect_browser, one pause of CONNECT_RETRY_PAUSE_SECONDS apart.
inline constexpr int CONNECT_ATTEMPTS = 20;
inline constexpr double CONNECT_RETRY_PAUSE_SECONDS = 1.0;

// The DevTools HTTP endpoint of the debug Chrome: "http://127.0.0.1:{DEBUG_PORT}".
std::string debug_endpoint();

// Connects to the debug Chrome and takes its first context and that context's first tab (a new
// tab when it has none). Retries CONNECT_ATTEMPTS times with stop-aware pauses, which gives a
// Chrome just launched time to open its port. Throws BrowserConnectError, or
// GracefulStopRequested when a stop is asked for meanwhile.
QCoro::Task<BrowserSession> connect_browser();

// The same session when its tab is open; when the user closed it, the context's first open tab (a
// new one when there is none) with the resource blocking applied again. Nothing else is checked
// or rebuilt: a failure leaves the session as it was for the next session check to mend.
QCoro::Task<BrowserSession> replace_closed_tab(BrowserSession session);

// A healthy session: the same one when nothing is wrong; a new tab in the same Chrome when the
// tab was closed; otherwise a new connection, relaunching Chrome with the same profile when its
// port is gone, and ending and relaunching it once when a live port refuses the connection.
// `force_reconnect` treats the connection as lost. Throws BrowserConnectError when even the
// relaunched Chrome cannot be reached.
QCoro::Task<BrowserSession> ensure_browser_session(BrowserSession session, bool force_reconnect = false,
                                                   NewContextHook on_new_context = {});

}  // namespace tallyo::engine
