// The challenge, results and restriction probes on small page bodies in a real Chromium.
#include <string>

#include <gtest/gtest.h>

#include "engine/pacing/page_readiness.h"
#include "support/browser_test.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using tallyo::test::run_coro;

// The tests write small bodies into a blank page and run the probes on the rendered result,
// because visibility depends on real layout and computed style.
class ReadinessProbesTest : public test::BrowserTest {
  protected:
    // The address of a file under tests/fixtures/pages/.
    static std::string page_url(const QString& name) {
        return server().url(QStringLiteral("/") + name).toStdString();
    }

    // Shows `body` as the document's body.
    QCoro::Task<> show(std::string body) {
        // The markup travels as a JSON argument, so its quotes never have to be escaped into the
        // script text. `body` is taken by value and therefore lives in the coroutine across the
        // await.
        const nlohmann::json markup = body;
        co_await page_->evaluate("(html) => { document.body.innerHTML = html; }", markup);
    }
};

// Each piece passes its own check, so a case can swap or drop one of them and know that the change
// alone decides the outcome.
constexpr const char* PHRASE = "<p>보안 확인을 완료해 주세요</p>";
constexpr const char* FIELD = "<input class=\"box\" type=\"text\" name=\"captcha\">";
constexpr const char* BUTTON = "<button class=\"box\">확인</button>";

TEST_F(ReadinessProbesTest, SeesAChallengeOnlyWithPhraseFieldAndButtonShown) {
    struct Case {
        const char* name;
        std::string body;
        bool challenge;
    };
    const std::string phrase = PHRASE;
    const std::string field = FIELD;
    const std::string button = BUTTON;
    // Phrase, answer field and button must all be there and visible. Blanks are forgiven in the
    // phrase and around a button word, as in " 인증 ", but the word must match whole: 확인하기 does not
    // count as 확인. `display:none`, `visibility:hidden`, zero opacity and an 8 px size each make a
    // part count as absent.
    const Case cases[] = {
        {"all three", phrase + field + button, true},
        {"answer phrase with spaces", "<p>정답을 입력해   주세요</p>" + field + button, true},
        {"untyped input while the phrase shows", phrase + "<input class=\"box\">" + button, true},
        {"hint in the placeholder",
         phrase + "<input class=\"box\" type=\"tel\" placeholder=\"정답 입력\">" + button, true},
        {"submit input as button", phrase + field + "<input class=\"box\" type=\"submit\" value=\" 인증 \">",
         true},
        {"no phrase", field + button, false},
        {"phrase only in hidden markup", "<div style=\"display:none\">" + phrase + "</div>" + field + button,
         false},
        {"hidden field", phrase + "<input class=\"box\" type=\"text\" style=\"visibility:hidden\">" + button,
         false},
        {"transparent button", phrase + field + "<button class=\"box\" style=\"opacity:0\">확인</button>",
         false},
        {"tiny button", phrase + field + "<button style=\"width:8px;height:8px;padding:0\">완료</button>",
         false},
        {"button word with more letters", phrase + field + "<button class=\"box\">확인하기</button>", false},
        {"checkbox instead of an answer field", phrase + "<input class=\"box\" type=\"checkbox\">" + button,
         false},
    };
    for (const Case& item : cases) {
        bool seen = false;
        // Starts opposite to `seen`; both are overwritten by the probes.
        bool results = true;
        run_coro([&]() -> QCoro::Task<> {
            // Loading the page anew for each case keeps markup of the previous one out of the
            // probes.
            co_await page_->goto_url(page_url("blank.html"));
            // A valid product tile is added to every body. When the results probe then says no,
            // the challenge is the reason and not a lack of products.
            const std::string body =
                item.body +
                "<li class=\"product_item__z box\"><a href=\"https://r.example/1\">상품</a> 1,000원</li>";
            co_await show(body);
            seen = co_await detect_security_challenge(page_);
            results = co_await normal_product_results_visible(page_);
        });
        EXPECT_EQ(seen, item.challenge) << item.name;
        // Results never count while a challenge is up.
        EXPECT_EQ(results, !item.challenge) << item.name;
    }
}

TEST_F(ReadinessProbesTest, SeesResultsOnlyInVisiblePricedLinkedTiles) {
    struct Case {
        const char* name;
        const char* body;
        bool results;
    };
    // A tile needs a known product class, a link, a price and visibility. The price may have a
    // blank before 원 and needs no thousands comma. The last two rows have link and price in order
    // and fail on the class alone.
    const Case cases[] = {
        {"product tile", R"(<li class="product_item__z box"><a href="/p">상품</a> 12,900 원</li>)", true},
        {"article", R"(<article class="productCard box"><a href="/p">상품</a> 900원</article>)", true},
        {"no price", R"(<li class="product_item__z box"><a href="/p">상품</a> 가격문의</li>)", false},
        {"no link", R"(<li class="product_item__z box"><span>상품</span> 1,000원</li>)", false},
        {"hidden",
         R"(<li class="product_item__z box" style="display:none"><a href="/p">상품</a> 1,000원</li>)", false},
        {"ad tiles are not looked at",
         R"(<li class="adProduct_item__z box"><a href="/p">상품</a> 1,000원</li>)", false},
        {"plain list item", R"(<li class="box"><a href="/p">상품</a> 1,000원</li>)", false},
    };
    for (const Case& item : cases) {
        bool results = false;
        run_coro([&]() -> QCoro::Task<> {
            co_await page_->goto_url(page_url("blank.html"));
            const std::string body = item.body;
            co_await show(body);
            results = co_await normal_product_results_visible(page_);
        });
        EXPECT_EQ(results, item.results) << item.name;
    }
}

TEST_F(ReadinessProbesTest, ReadsBodyTextLowerCasedAndEmptyWhenTheTabIsGone) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("blank.html"));
        co_await show("<p>Too Many Requests 짧은 시간 내에 너무 많은 요청</p>");
        // The probe returns lower-cased text, which is why the search below is for "too many
        // requests" although the page shows capitals.
        const std::string text = co_await body_text(page_);
        EXPECT_NE(text.find("too many requests"), std::string::npos) << text;
        EXPECT_TRUE(contains_temporary_restriction_text(text));
        // From here on the probes run against a closed tab. They must answer with empty text or
        // false rather than throw, so callers can ask without checking first.
        co_await page_->close();
        EXPECT_EQ(co_await body_text(page_), "");
        EXPECT_FALSE(co_await detect_security_challenge(page_));
        EXPECT_FALSE(co_await normal_product_results_visible(page_));
    });
}

TEST(RestrictionText, MatchesEachPhraseAsASubstringInAnyCase) {
    // Walking the real pattern table covers any phrase added to it later. The words around the
    // phrase show that a match inside longer text is enough.
    for (std::string_view phrase : TEMP_RESTRICTION_PATTERNS) {
        EXPECT_TRUE(contains_temporary_restriction_text("안내: " + std::string(phrase) + ". 감사합니다"))
            << phrase;
    }
    // The start of a restriction sentence alone is not a match; ordinary text that begins alike
    // must not be taken for a restriction.
    EXPECT_FALSE(contains_temporary_restriction_text("쇼핑 서비스 접속이 일시적으로"));
    EXPECT_FALSE(contains_temporary_restriction_text(""));
    EXPECT_FALSE(contains_temporary_restriction_text("잠시 후 다시 확인해 주세요"));  // a blank more
}

}  // namespace
}  // namespace tallyo::engine
