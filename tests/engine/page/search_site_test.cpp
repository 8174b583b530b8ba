/*
 * Checks how a search address is built from a keyword and how a given URL is recognised as
 * belonging to the search host or to a portal domain. The URL functions read their origin and
 * domains from the global settings, so a test that changes these first creates a guard that puts
 * them back at the end of its scope. Encoding needs no settings and is checked by itself.
 */
#include "engine/page/search_site.h"

#include <gtest/gtest.h>

#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

// Restores the two site settings a test changes.
class SiteSettingsGuard {
  public:
    // Copies the values on construction, so the guard has to stand before the first assignment.
    // The destructor also runs when a test returns early, which keeps later tests from seeing
    // changed settings.
    SiteSettingsGuard() : origin_(settings().SEARCH_ORIGIN), domains_(settings().PORTAL_DOMAINS) {}
    ~SiteSettingsGuard() {
        settings().SEARCH_ORIGIN = origin_;
        settings().PORTAL_DOMAINS = domains_;
    }

  private:
    std::string origin_;
    std::vector<std::string> domains_;
};

struct EncodeCase {
    const char* keyword;
    const char* encoded;
};

// Works on UTF-8 bytes: three Korean syllables become nine escapes. A space turns into %20, and a
// literal plus into %2B, so the two stay distinct.
TEST(SearchSite, PercentEncodesKeywordBytesButUnreservedAndSlash) {
    const EncodeCase cases[] = {
        {"노트북", "%EB%85%B8%ED%8A%B8%EB%B6%81"},
        {"무선 마우스", "%EB%AC%B4%EC%84%A0%20%EB%A7%88%EC%9A%B0%EC%8A%A4"},
        {"a&b", "a%26b"},
        {"c++ book", "c%2B%2B%20book"},
        {"a/b-c.d_e~f", "a/b-c.d_e~f"},
        {"50%=?#", "50%25%3D%3F%23"},
        {"", ""},
    };
    for (const EncodeCase& item : cases) {
        EXPECT_EQ(percent_encode_keyword(item.keyword), item.encoded) << item.keyword;
    }
}

TEST(SearchSite, BuildsResultsUrlInFixedQueryOrder) {
    SiteSettingsGuard guard;
    settings().SEARCH_ORIGIN = "https://search.shopping.naver.com";
    EXPECT_EQ(
        build_search_url("무선 마우스", 1, 40),
        "https://search.shopping.naver.com/search/all?query=%EB%AC%B4%EC%84%A0%20%EB%A7%88%EC%9A%B0%EC%8A%A4"
        "&pagingIndex=1&pagingSize=40&productSet=total&sort=rel&viewType=list");
    // The trailing slash must not double in front of the path, and the & in the keyword must be
    // escaped or it would start a new parameter.
    settings().SEARCH_ORIGIN = "http://127.0.0.1:8123/";
    EXPECT_EQ(build_search_url("a&b+c", 3, 120),
              "http://127.0.0.1:8123/search/all?query=a%26b%2Bc&pagingIndex=3&pagingSize=120"
              "&productSet=total&sort=rel&viewType=list");
}

TEST(SearchSite, RecognisesSearchHostAndPortalDomains) {
    SiteSettingsGuard guard;
    settings().SEARCH_ORIGIN = "http://127.0.0.1:8123";
    // The second entry has spaces and capitals on purpose: it still has to match the naver.net
    // address below.
    settings().PORTAL_DOMAINS = {"naver.com", " Naver.NET "};
    EXPECT_EQ(search_host(), "127.0.0.1");
    EXPECT_TRUE(is_search_host_url("http://127.0.0.1:8123/api/search/all?pagingIndex=2"));
    // The port counts here, although search_host() returns the host without it.
    EXPECT_FALSE(is_search_host_url("http://127.0.0.1:9999/api/search/all"));
    EXPECT_FALSE(is_search_host_url("not a url"));

    struct PortalCase {
        const char* url;
        bool portal;
    };
    // A domain matches itself or a host that ends with a dot and the domain. That rules out
    // notnaver.com, which has no dot there, and naver.com.evil.example, where the domain is not at
    // the end.
    const PortalCase cases[] = {
        {"https://naver.com/", true},
        {"https://shopping-phinf.pstatic.naver.net/a.jpg", true},
        {"https://search.shopping.naver.com/search/all", true},
        {"https://notnaver.com/", false},
        {"https://naver.com.evil.example/", false},
        {"", false},
    };
    for (const PortalCase& item : cases) {
        EXPECT_EQ(is_portal_url(item.url), item.portal) << item.url;
    }
}

}  // namespace
}  // namespace tallyo::engine
