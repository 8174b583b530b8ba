// What a page's network events tell, as plain records (from the protocol's Network domain).
#pragma once

#include <memory>
#include <string>

namespace tallyo::cdp {

class Page;

// A request the page is about to send (Network.requestWillBeSent).
struct RequestEvent {
    std::string request_id;
    std::string url;
    std::string method;
    // Lower-case resource type: "document", "xhr", "fetch", "script", "stylesheet", "image", ...;
    // "other" when the browser gives none.
    std::string resource_type;
    // The frame that sent it.
    std::string frame_id;
    // True for the request that loads a document into a frame (not a sub-resource).
    bool is_navigation_request = false;
    // True when the frame is the tab's main frame.
    bool is_main_frame = false;
    // The tab's target id.
    std::string target_id;
    // The tab; valid while someone holds it.
    std::weak_ptr<Page> page;
};

// A response's head arrived (Network.responseReceived, or the 3xx of a redirect).
struct ResponseEvent {
    std::string request_id;
    std::string url;
    int status = 0;
    std::string status_text;
    // Lower-case resource type of the request, as in RequestEvent.
    std::string resource_type;
    std::string mime_type;
    std::string frame_id;
    std::string target_id;
    std::weak_ptr<Page> page;
};

// A request finished loading its body (Network.loadingFinished); its body can now be read.
struct LoadingFinishedEvent {
    std::string request_id;
    double encoded_data_length = 0;
    std::string target_id;
    std::weak_ptr<Page> page;
};

// A request failed (Network.loadingFailed): refused, cancelled or blocked.
struct LoadingFailedEvent {
    std::string request_id;
    std::string error_text;
    // Lower-case resource type of the request.
    std::string resource_type;
    // The reason a block gave, for example "inspector" for a URL on the blocked list; empty otherwise.
    std::string blocked_reason;
    bool canceled = false;
    std::string target_id;
    std::weak_ptr<Page> page;
};

}  // namespace tallyo::cdp
