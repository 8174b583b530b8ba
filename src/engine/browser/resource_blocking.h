// Selective blocking of outside trackers, ad networks, web fonts and media in the automation tab,
// through the DevTools Network domain's blocked-URL list. The portal's own document, XHR, fetch,
// style sheets and scripts are never on the list.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <QCoro/QCoroTask>

namespace tallyo::cdp {
class Page;
class Session;
}  // namespace tallyo::cdp

namespace tallyo::engine {

// The blocked URL patterns ("*" matches any run of characters).
inline constexpr std::array<std::string_view, 16> RESOURCE_BLOCK_PATTERNS{
    "*://*.google-analytics.com/*",   // web-analytics collector
    "*://*.googletagmanager.com/*",   // tag manager
    "*://*.doubleclick.net/*",        // ad server
    "*://*.googlesyndication.com/*",  // ad syndication
    "*://*.facebook.net/*",           // social network's script host
    "*://*.facebook.com/tr/*",        // social network's tracking pixel
    "*://*.criteo.com/*",             // retargeting ad network
    "*://*.criteo.net/*",             // the same network's second domain
    "*.woff*",
    "*.woff2*",
    "*.ttf*",
    "*.otf*",
    "*.mp4*",
    "*.webm*",
    "*.m3u8*",
    "*.mp3*",
};

// What applying the block list gave.
struct ResourceBlocking {
    std::string note;                       // one line for the log
    std::shared_ptr<cdp::Session> session;  // carries the list; null while off or after a failure
};

// Applies the block list to `page` when RESOURCE_BLOCKING_ENABLED is on, on a protocol session of
// its own, which the caller keeps (the browser session holds it) as long as the list should hold.
// Never throws for a browser failure.
QCoro::Task<ResourceBlocking> enable_selective_resource_blocking(std::shared_ptr<cdp::Page> page);

}  // namespace tallyo::engine
