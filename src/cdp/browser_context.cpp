/*
 * Lists, opens and disposes of the tabs of one browser context by sending target commands through
 * its Browser. Each operation first locks the weak browser pointer, then sends its command and,
 * for tabs, has Browser::page_for_target() supply the attached Page within the time left. The
 * coroutines call shared_from_this(), so a context must be owned by a shared_ptr.
 */
#include "cdp/browser_context.h"

#include "cdp/browser.h"
#include "cdp/errors.h"
#include "cdp/page.h"

namespace tallyo::cdp {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// The returned strong pointer keeps the browser alive across the caller's suspensions. A browser
// that is gone and one that is merely disconnected give the same error, labelled with the
// operation.
std::shared_ptr<Browser> require(const std::weak_ptr<Browser>& browser, const std::string& operation) {
    auto locked = browser.lock();
    if (locked == nullptr || !locked->is_connected()) {
        throw ConnectionClosedError::browser_closed(operation);
    }
    return locked;
}

}  // namespace

BrowserContext::BrowserContext(std::weak_ptr<Browser> browser, std::string id, bool is_default)
    : browser_(std::move(browser)), id_(std::move(id)), default_(is_default) {}

QCoro::Task<std::vector<std::shared_ptr<Page>>> BrowserContext::pages(milliseconds timeout) {
    auto self = shared_from_this();
    const auto browser = require(browser_, "Target.getTargets");
    // The listing and all the attach waits share this one deadline, however many tabs there are.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto targets = co_await browser->targets(timeout);
    std::vector<std::shared_ptr<Page>> pages;
    for (const auto& info : targets) {
        if (info.value("type", std::string()) != "page" || !browser->belongs_to(info, *this) ||
            browser->is_closing(info.value("targetId", std::string()))) {
            continue;
        }
        // Never below 1 ms: with a timeout of 5000 ms and 5200 ms used, -200 becomes 1. A tab that
        // is already attached needs no wait and is still returned.
        const auto left =
            std::max(milliseconds(1),
                     std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
        try {
            pages.push_back(co_await browser->page_for_target(info, self, left));
        } catch (const ConnectionClosedError&) {
            // A tab that closed between the listing and the attach is simply not there.
            if (!browser->is_connected()) {
                throw;
            }
        }
    }
    co_return pages;
}

QCoro::Task<std::shared_ptr<Page>> BrowserContext::new_page(milliseconds timeout) {
    auto self = shared_from_this();
    const auto browser = require(browser_, "Target.createTarget");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    json params = json::object();
    params["url"] = "about:blank";
    // A default context may not know its id yet; Chrome then picks its own default.
    if (!id_.empty()) {
        params["browserContextId"] = id_;
    }
    const json created = co_await browser->send("Target.createTarget", std::move(params), timeout);
    // Stands in for a record from Chrome's listing; page_for_target() looks the tab up by targetId
    // alone.
    json info = json::object();
    info["targetId"] = created.value("targetId", std::string());
    info["type"] = "page";
    info["url"] = "about:blank";
    info["browserContextId"] = id_;
    const auto left =
        std::max(milliseconds(1),
                 std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
    auto awaited = co_await browser->page_for_target(std::move(info), self, left);
    co_return awaited;
}

QCoro::Task<> BrowserContext::close(milliseconds timeout) {
    auto self = shared_from_this();
    // Tested before the connection, so closing the default context gives this error even when the
    // browser is gone.
    if (default_) {
        throw Error("the default browser context cannot be closed", "Target.disposeBrowserContext");
    }
    const auto browser = require(browser_, "Target.disposeBrowserContext");
    json params = json::object();
    params["browserContextId"] = id_;
    co_await browser->send("Target.disposeBrowserContext", std::move(params), timeout);
    // Reached only when the command succeeded; after a failure the context stays registered and
    // close() can be tried again.
    browser->forget_context(id_);
}

// Listeners belong to the context, not to a tab, so they can be added before any page is open.
Subscription BrowserContext::on_request(std::function<void(const RequestEvent&)> callback) {
    return request_listeners_.add(std::move(callback));
}
Subscription BrowserContext::on_response(std::function<void(const ResponseEvent&)> callback) {
    return response_listeners_.add(std::move(callback));
}
Subscription BrowserContext::on_loading_finished(std::function<void(const LoadingFinishedEvent&)> callback) {
    return finished_listeners_.add(std::move(callback));
}
Subscription BrowserContext::on_loading_failed(std::function<void(const LoadingFailedEvent&)> callback) {
    return failed_listeners_.add(std::move(callback));
}

}  // namespace tallyo::cdp
