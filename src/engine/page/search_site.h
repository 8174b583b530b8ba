// What the engine sends to the results site and how it recognises the site's traffic: the
// results-document address, the search host and the portal's registrable domains.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tallyo::engine {

// How long a results-document navigation may take (DOM content loaded); every search uses this
// one, not the browser client's shorter default.
inline constexpr std::chrono::milliseconds RESULTS_NAVIGATION_TIMEOUT{60000};

// The results-document address of `keyword`: the search origin, "/search/all", then query,
// pagingIndex, pagingSize, productSet=total, sort=rel, viewType=list in that order.
std::string build_search_url(std::string_view keyword, int paging_index, int paging_size);

// The keyword as UTF-8 with every byte but ASCII letters, digits, "-", ".", "_", "~" and "/"
// written as %XX (upper-case hex); a space becomes %20.
std::string percent_encode_keyword(std::string_view keyword);

// The host of the search origin setting ("search.shopping.naver.com" by default).
std::string search_host();

// True when `url`'s host and port are those of the search origin.
bool is_search_host_url(std::string_view url);

// True when `url`'s host is one of the portal domains or a subdomain of one.
bool is_portal_url(std::string_view url);

}  // namespace tallyo::engine
