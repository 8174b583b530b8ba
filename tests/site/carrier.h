// Where a product card keeps its product id (MID). Each organic product of the simulated site has
// exactly one carrier: the card's markup and element properties hold the MID in that one place and
// nowhere else, so a test can tell which reading rule found it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyo::site {

enum class Carrier {
    catalog_link,      // links to /catalog/<mid>
    nvmid_param,       // seller link with the query parameter nvMid=<mid>
    tracking_percent,  // tracking link whose target URL (with nvMid) is percent-encoded 2 or 3 times
    tracking_html,     // data-url holding an HTML-escaped JSON object with the target URL
    tracking_json,     // data-href holding a JSON-escaped target URL (escaped slashes)
    tracking_base64,   // tracking link whose parameter is the URL-safe base64 of the target URL
    data_nv_mid,       // data-nv-mid="<mid>" on an inner div, links opaque
    card_attr,         // data-shp-contents-id="<mid>" on the card element itself
    markup_only,       // only in the image address (no link, no identity attribute)
    framework_props,   // only in the card element's __reactProps$… property (set by script)
    page_state,        // only in the page's embedded state, nothing in the card
    shadowed_nvmid,    // nvMid link, but an earlier link holds the MID inside a longer number
};

// The carrier's name as used in scenarios and ground truth ("catalog_link", …).
std::string_view carrier_name(Carrier carrier);
// The carrier named `name`, or nothing.
std::optional<Carrier> carrier_from_name(std::string_view name);
// Every carrier, in declaration order.
const std::vector<Carrier>& all_carriers();

// Percent-encodes every byte but ASCII letters, digits and "-._~", `times` times over.
std::string percent_encode_times(std::string_view text, int times);
// URL-safe base64 without padding.
std::string base64_url(std::string_view text);
// HTML character references for & < > " and '.
std::string html_escape(std::string_view text);
// A JSON string literal's content with "/" written as "\/" and "&" as "\u0026", as some page
// frameworks emit it.
std::string json_escape_slashes(std::string_view text);

}  // namespace tallyo::site
