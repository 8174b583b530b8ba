// The three card readers evaluated in a real Chromium on small fixtures.
#include "engine/page/card_readers.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cdp/errors.h"
#include "engine/page/page_scripts.h"
#include "support/browser_test.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using tallyo::test::run_coro;

std::vector<std::string> titles(const std::vector<CandidateRecord>& records) {
    std::vector<std::string> result;
    for (const CandidateRecord& record : records) {
        result.push_back(record.title);
    }
    return result;
}

const CandidateRecord* by_title(const std::vector<CandidateRecord>& records, const std::string& title) {
    for (const CandidateRecord& record : records) {
        if (record.title == title) {
            return &record;
        }
    }
    return nullptr;
}

class CardReadersTest : public test::BrowserTest {
  protected:
    // The address of a file under tests/fixtures/pages/.
    static std::string page_url(const QString& name) {
        return server().url(QStringLiteral("/") + name).toStdString();
    }

    // Loads a fixture and reads it with both readers and the count.
    void read(const QString& fixture, const std::string& mid) {
        run_coro([this, fixture, mid]() -> QCoro::Task<> {
            co_await page_->goto_url(page_url(fixture));
            full_ = co_await collect_candidates(page_, mid, "");
            fast_ = co_await collect_candidates_fast_dom(page_, mid, "");
            count_ = co_await count_visible_product_cards(page_);
        });
    }

    std::vector<CandidateRecord> full_;
    std::vector<CandidateRecord> fast_;
    int count_ = -1;
};

TEST_F(CardReadersTest, FindsTheTargetByEachCarrierAsEachReaderShould) {
    read("cards_matching.html", "12345678");
    struct Case {
        const char* title;
        const char* full_source;
        const char* fast_source;
    };
    const Case cases[] = {
        {"nvMid 파라미터 상품", "link-mid-exact", "link-mid-exact"},
        {"긴 숫자 상품", "", ""},                                 // 912345678 is another product
        {"속성 상품", "compact-mid-exact", "compact-mid-exact"},  // data-nv-mid on a div
        {"추적 링크 상품", "link-mid-exact", ""},                 // base64 tracking parameter
        {"첫 출현 상품", "link-mid-exact", ""},                   // 123456789 first, 12345678 later
        {"이스케이프 상품", "link-mid-exact", ""},                // an HTML character reference hides a digit
        {"퍼센트 공백 상품", "link-mid-exact", "link-mid-exact"},  // found after one decoding
        {"카탈로그 Product", "", ""},
        {"같은 상품", "", ""},
    };
    EXPECT_EQ(full_.size(), std::size(cases));
    EXPECT_EQ(fast_.size(), std::size(cases));
    for (const Case& item : cases) {
        const CandidateRecord* full = by_title(full_, item.title);
        const CandidateRecord* fast = by_title(fast_, item.title);
        ASSERT_NE(full, nullptr) << item.title;
        ASSERT_NE(fast, nullptr) << item.title;
        EXPECT_EQ(full->match_source, item.full_source) << "full: " << item.title;
        EXPECT_EQ(full->matched, !full->match_source.empty()) << item.title;
        EXPECT_EQ(fast->match_source, item.fast_source) << "fast: " << item.title;
        EXPECT_EQ(fast->matched, !fast->match_source.empty()) << item.title;
        EXPECT_TRUE(full->page_identity.empty()) << item.title;
        EXPECT_FALSE(fast->page_identity.empty()) << item.title;
    }
    // Two cards alike in link, title and opening text give one record.
    const auto same = [](const CandidateRecord& record) { return record.title == "같은 상품"; };
    EXPECT_EQ(std::count_if(full_.begin(), full_.end(), same), 1);
    EXPECT_EQ(std::count_if(fast_.begin(), fast_.end(), same), 1);
    EXPECT_EQ(count_, 10);  // the count does not look for duplicates
}

TEST_F(CardReadersTest, PicksTheLinkThatCarriesTheTarget) {
    read("cards_matching.html", "12345678");
    // The full reader points at the link holding the id; the fast reader keeps the first link
    // when no single link passes its light test.
    const CandidateRecord* full = by_title(full_, "첫 출현 상품");
    const CandidateRecord* fast = by_title(fast_, "첫 출현 상품");
    ASSERT_NE(full, nullptr);
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(full->href, "https://search.shopping.naver.com/gate?nvMid=12345678");
    EXPECT_EQ(fast->href, "https://smartstore.naver.com/shop/products/123456789");
    const CandidateRecord* tracking = by_title(full_, "추적 링크 상품");
    ASSERT_NE(tracking, nullptr);
    EXPECT_TRUE(tracking->href.starts_with("https://cr.shopping.naver.com/adcr?x=aHR0cHM6"));
}

// The full reader expands each link value on its own: two values run together must not spell the
// id, and a card with many links must still be searched to its last one.
TEST_F(CardReadersTest, TheFullReaderFindsTheIdInOneLinkValueAndNowhereElse) {
    read("cards_link_values.html", "12345678");
    struct Case {
        const char* title;
        const char* full_source;
        const char* full_href;
    };
    const Case cases[] = {
        {"붙은 값 상품", "", "https://shop.example/item?page=1234"},
        {"판매처 많은 상품", "link-mid-exact",
         "https://cr.example/"
         "adcr?x=aHR0cHM6Ly9zaG9wLmV4YW1wbGUvcHJvZHVjdHMvMTIzNDU2Nzg_ZnJvbT1saXN0JnNlbGxlcj0yOQ&i=29"},
        {"다른 상품", "", "https://shop.example/products/77777777"},
    };
    ASSERT_EQ(full_.size(), std::size(cases));
    for (const Case& item : cases) {
        const CandidateRecord* full = by_title(full_, item.title);
        ASSERT_NE(full, nullptr) << item.title;
        EXPECT_EQ(full->match_source, item.full_source) << item.title;
        EXPECT_EQ(full->href, item.full_href) << item.title;
        const CandidateRecord* fast = by_title(fast_, item.title);
        ASSERT_NE(fast, nullptr) << item.title;
        EXPECT_FALSE(fast->matched) << item.title;  // the light test sees no id in plain sight
    }
}

// The full reader looks at the identity attributes only within their first 80000 characters (as
// lines of "name:value"): an id that comes after a long attribute is out of its reach.
TEST_F(CardReadersTest, TheFullReaderReadsIdentityAttributesWithinTheirBudget) {
    struct Case {
        int filler;  // characters of data-note, which comes twice before data-mid (as dataset.note)
        bool matched;
    };
    // "data-note:" filler, "dataset.note:" filler, then "data-mid:12345678" ends at character
    // 2 * filler + 42.
    const Case cases[] = {{1000, true}, {39979, true}, {39980, false}};
    for (const Case& item : cases) {
        run_coro([this, item]() -> QCoro::Task<> {
            co_await page_->goto_url(page_url("blank.html"));
            // Three cards; the first has the long attribute and the id.
            co_await page_->evaluate(R"((filler) => {
                document.body.innerHTML = '<ul>' + [1, 2, 3].map((n) =>
                    `<li class="product_item__a" data-note="${n === 1 ? 'x'.repeat(filler) : 'x'}">` +
                    `<div data-mid="${n === 1 ? '12345678' : '5555555' + n}">` +
                    `<a class="product_title__x" href="https://shop.example/p/${n}">카드 ${n}</a></div>` +
                    '<span>10,000원</span></li>').join('') + '</ul>';
            })",
                                     nlohmann::json(item.filler));
            full_ = co_await collect_candidates(page_, "12345678", "");
        });
        const CandidateRecord* card = by_title(full_, "카드 1");
        ASSERT_NE(card, nullptr) << item.filler;
        EXPECT_EQ(card->match_source, item.matched ? "compact-mid-exact" : "") << item.filler;
    }
}

// Repeated readings of one document, as polls and scroll turns make them: each sees the cards as
// they are now, also when only a card's attributes changed, deep inside it and out of sight, or
// only the page's address.
TEST_F(CardReadersTest, RepeatedReadingsFollowEveryChangeOfTheCards) {
    std::vector<CandidateRecord> first, again, moved, restored, wrapped, marked, renamed, other_target;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("cards_matching.html"));
        first = co_await collect_candidates_fast_dom(page_, "12345678", "");
        again = co_await collect_candidates_fast_dom(page_, "12345678", "");
        // The id moves from one card's attribute to another card's link; the texts stay.
        co_await page_->evaluate(R"(() => {
            document.querySelector('[data-nv-mid="12345678"]').setAttribute('data-nv-mid', '55555556');
            const link = [...document.querySelectorAll('a')].find((a) => a.textContent === '카탈로그 Product');
            link.setAttribute('href', 'catalog/12345678');
        })");
        moved = co_await collect_candidates_fast_dom(page_, "12345678", "");
        co_await page_->evaluate(
            "() => document.querySelector('[data-nv-mid=\"55555556\"]').setAttribute('data-nv-mid', "
            "'12345678')");
        restored = co_await collect_candidates_fast_dom(page_, "12345678", "");
        // Hidden markup deep inside a card, then the id put on it: the drawn text never changes.
        co_await page_->evaluate(R"(() => {
            const link = [...document.querySelectorAll('a')].find((a) => a.textContent === '같은 상품');
            const wrapper = document.createElement('div');
            wrapper.innerHTML = '<span hidden></span>';
            link.parentNode.appendChild(wrapper);
        })");
        wrapped = co_await collect_candidates_fast_dom(page_, "12345678", "");
        co_await page_->evaluate(
            "() => document.querySelector('span[hidden]').setAttribute('data-nv-mid', '12345678')");
        marked = co_await collect_candidates_fast_dom(page_, "12345678", "");
        // A relative link resolves against the new address.
        co_await page_->evaluate("() => history.pushState(null, '', '/elsewhere/page.html')");
        renamed = co_await collect_candidates_fast_dom(page_, "12345678", "");
        other_target = co_await collect_candidates_fast_dom(page_, "55555555", "");
    });
    const auto matched = [](const std::vector<CandidateRecord>& records, const std::string& title) {
        const CandidateRecord* record = by_title(records, title);
        return record != nullptr && record->matched;
    };
    ASSERT_EQ(titles(first), titles(again));
    for (std::size_t index = 0; index < first.size(); ++index) {
        EXPECT_EQ(first[index].href, again[index].href);
        EXPECT_EQ(first[index].page_identity, again[index].page_identity);
        EXPECT_EQ(first[index].matched, again[index].matched);
    }
    EXPECT_TRUE(matched(first, "속성 상품"));
    EXPECT_FALSE(matched(first, "카탈로그 Product"));
    EXPECT_FALSE(matched(moved, "속성 상품"));
    EXPECT_TRUE(matched(moved, "카탈로그 Product"));
    EXPECT_EQ(by_title(moved, "카탈로그 Product")->page_identity, "ids:catalog:12345678|t:카탈로그 product");
    EXPECT_TRUE(matched(restored, "속성 상품"));
    EXPECT_FALSE(matched(wrapped, "같은 상품"));
    EXPECT_TRUE(matched(marked, "같은 상품"));
    EXPECT_EQ(by_title(marked, "같은 상품")->match_source, "compact-mid-exact");
    EXPECT_EQ(by_title(moved, "카탈로그 Product")->href,
              server().url(QStringLiteral("/catalog/12345678")).toStdString());
    const CandidateRecord* relative = by_title(renamed, "카탈로그 Product");
    ASSERT_NE(relative, nullptr);
    EXPECT_EQ(relative->href, server().url(QStringLiteral("/elsewhere/catalog/12345678")).toStdString());
    EXPECT_TRUE(matched(other_target, "속성 상품"));  // its link holds 55555555
    EXPECT_FALSE(matched(other_target, "nvMid 파라미터 상품"));
}

// A reading sends only the positions of cards the engine already holds from the last one: cards
// taken away, put in another order or added, and an answer the engine never saw in between, all
// still give the records a fresh reading of the page gives.
TEST_F(CardReadersTest, RepeatedReadingsGiveWhatAFreshReadingGives) {
    std::vector<std::vector<CandidateRecord>> repeated, fresh;
    const std::vector<std::string> changes{
        "() => 0",
        // The first two cards swap places; the screen order is the document's.
        "() => { const list = document.querySelectorAll('li'); list[0].parentNode.insertBefore(list[1], "
        "list[0]); }",
        "() => { document.querySelectorAll('li')[2].remove(); }",
        "() => { const copy = document.querySelector('li').cloneNode(true); copy.querySelector('a')"
        ".textContent = '새 상품'; document.querySelector('li').parentNode.appendChild(copy); }",
    };
    // An answer the engine never sees, before the third reading: that one cannot point into it.
    const nlohmann::json unseen = {{"targetMid", "12345678"}, {"targetUrl", ""}, {"knownAnswer", ""}};
    const nlohmann::json whole_argument = {{"targetMid", "12345678"}, {"targetUrl", ""}};
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("cards_matching.html"));
        for (std::size_t step = 0; step < changes.size(); ++step) {
            co_await page_->evaluate(changes[step]);
            if (step == 2) {
                co_await page_->call_resident(
                    "collect_candidates_fast_dom#changes",
                    card_reader_script("collect_candidates_fast_dom", ReaderForm::changes), unseen);
            }
            repeated.push_back(co_await collect_candidates_fast_dom(page_, "12345678", ""));
            const nlohmann::json whole = co_await page_->evaluate(
                card_reader_script("collect_candidates_fast_dom", ReaderForm::candidates), whole_argument);
            fresh.push_back(candidates_from_transfer(whole));
        }
    });
    ASSERT_EQ(repeated.size(), fresh.size());
    for (std::size_t step = 0; step < repeated.size(); ++step) {
        ASSERT_EQ(titles(repeated[step]), titles(fresh[step])) << "step " << step;
        for (std::size_t index = 0; index < fresh[step].size(); ++index) {
            EXPECT_EQ(repeated[step][index].href, fresh[step][index].href) << step << "/" << index;
            EXPECT_EQ(repeated[step][index].page_identity, fresh[step][index].page_identity) << step;
            EXPECT_EQ(repeated[step][index].matched, fresh[step][index].matched) << step;
            EXPECT_EQ(repeated[step][index].text, fresh[step][index].text) << step;
        }
    }
    EXPECT_EQ(titles(repeated[3]).back(), "새 상품");
    EXPECT_NE(titles(repeated[1]), titles(repeated[0]));
}

TEST_F(CardReadersTest, GivesStablePageIdentities) {
    read("cards_matching.html", "12345678");
    const std::map<std::string, std::string> expected = {
        {"카탈로그 Product", "ids:catalog:87654321|t:카탈로그 product"},
        {"nvMid 파라미터 상품", "ids:id:12345678|t:nvmid 파라미터 상품"},
        {"속성 상품", "ids:product:55555555|t:속성 상품"},
        {"첫 출현 상품", "ids:product:123456789,id:12345678|t:첫 출현 상품"},
        {"추적 링크 상품", "txt:추적 링크 상품|추적 링크 상품 15,900원"},
    };
    for (const auto& [title, identity] : expected) {
        const CandidateRecord* record = by_title(fast_, title);
        ASSERT_NE(record, nullptr) << title;
        EXPECT_EQ(record->page_identity, identity) << title;
    }
}

// An attribute gives its ids as "name:value": a value that starts with "mid=" is no id there,
// escaped or not, while a link value that starts so is one; a name can hold an id of its own.
TEST_F(CardReadersTest, IdentityPiecesGiveTheIdsOfTheirWholeText) {
    read("cards_identity_pieces.html", "");
    const std::map<std::string, std::string> expected = {
        {"앞머리 이름 상품", "txt:앞머리 이름 상품|앞머리 이름 상품 11,000원"},
        {"이스케이프 앞머리 상품", "txt:이스케이프 앞머리 상품|이스케이프 앞머리 상품 12,000원"},
        {"주소 조각 상품", "ids:product:34567890|t:주소 조각 상품"},
        {"이름 속 상품", "ids:product:45678901|t:이름 속 상품"},
        {"링크 값 앞머리 상품", "ids:id:56789012|t:링크 값 앞머리 상품"},
    };
    ASSERT_EQ(fast_.size(), expected.size());
    for (const auto& [title, identity] : expected) {
        const CandidateRecord* record = by_title(fast_, title);
        ASSERT_NE(record, nullptr) << title;
        EXPECT_EQ(record->page_identity, identity) << title;
    }
}

TEST_F(CardReadersTest, UnusableTargetIdsMatchNothing) {
    struct Case {
        const char* mid;
        bool full_matches;
        bool fast_matches;
    };
    const Case cases[] = {
        {"", false, false},          {"12345", false, false},     {"1234567890123456", false, false},
        {"12345678a", false, false}, {" 12345678 ", false, true},  // only the fast reader trims blanks
        {"12345678", true, true},
    };
    for (const Case& item : cases) {
        read("cards_matching.html", item.mid);
        const auto matched = [](const CandidateRecord& record) { return record.matched; };
        EXPECT_EQ(full_.size(), 9u) << "'" << item.mid << "'";
        EXPECT_EQ(std::any_of(full_.begin(), full_.end(), matched), item.full_matches)
            << "'" << item.mid << "'";
        EXPECT_EQ(std::any_of(fast_.begin(), fast_.end(), matched), item.fast_matches)
            << "'" << item.mid << "'";
    }
}

TEST_F(CardReadersTest, TellsAdvertisementsApart) {
    read("cards_ads.html", "12345678");
    struct Case {
        const char* title;
        bool is_ad;
    };
    const Case cases[] = {
        {"무선 마우스", true},       // "광고" as a word of its own
        {"무선광고상품", false},     // run together with other letters
        {"키보드", true},            // "AD"
        {"HEAD 키보드", false},      // inside a word
        {"모니터 ad", true},         // any letter case, at the end
        {"배지 상품", true},         // badge element inside
        {"자기 클래스 상품", true},  // the card's own class
        {"긴 설명 상품", false},     // the label only after 160 characters
    };
    ASSERT_EQ(full_.size(), std::size(cases));
    ASSERT_EQ(fast_.size(), std::size(cases));
    for (const Case& item : cases) {
        const CandidateRecord* full = by_title(full_, item.title);
        const CandidateRecord* fast = by_title(fast_, item.title);
        ASSERT_NE(full, nullptr) << item.title;
        ASSERT_NE(fast, nullptr) << item.title;
        EXPECT_EQ(full->is_ad, item.is_ad) << item.title;
        EXPECT_EQ(fast->is_ad, item.is_ad) << item.title;
    }
    // The count looks at descendants and text only, so the card whose own class is the only
    // sign is organic to it: 무선광고상품, HEAD 키보드, 자기 클래스 상품, 긴 설명 상품.
    EXPECT_EQ(count_, 4);
}

TEST_F(CardReadersTest, ReadsInnermostVisibleCardsInScreenOrder) {
    read("cards_layout.html", "");
    const std::vector<std::string> expected = {"첫번째 화면 상품", "두번째 화면 상품", "세번째 화면 상품",
                                               "안쪽 타일 상품", "투명 상품"};
    EXPECT_EQ(titles(full_), expected);
    EXPECT_EQ(titles(fast_), expected);
    EXPECT_EQ(count_, 5);
}

TEST_F(CardReadersTest, LooksAtPlainListItemsOnlyWhenTileClassesFindTooFew) {
    read("cards_broad.html", "");
    const std::vector<std::string> broad = {"선택자 첫 상품", "선택자 둘째 상품", "스무글자 상품 이름이에요",
                                            "브로드 기사 카드 상품입니다"};
    EXPECT_EQ(titles(full_), broad);
    EXPECT_EQ(titles(fast_), broad);
    EXPECT_EQ(count_, 4);

    run_coro([this]() -> QCoro::Task<> {
        const char* add_tile = R"(() => {
            const tile = document.createElement('div');
            tile.className = 'basicList_item__d';
            tile.innerHTML = '<a href="https://b.example/7">선택자 셋째 상품</a> 3,000원';
            document.getElementById('tiles').appendChild(tile);
        })";
        co_await page_->evaluate(add_tile);
        full_ = co_await collect_candidates(page_, "", "");
        fast_ = co_await collect_candidates_fast_dom(page_, "", "");
        count_ = co_await count_visible_product_cards(page_);
    });
    const std::vector<std::string> tiles = {"선택자 첫 상품", "선택자 둘째 상품", "선택자 셋째 상품"};
    EXPECT_EQ(titles(full_), tiles);
    EXPECT_EQ(titles(fast_), tiles);
    EXPECT_EQ(count_, 3);
}

TEST_F(CardReadersTest, CutsCardTexts) {
    read("cards_long.html", "12345678");
    ASSERT_EQ(full_.size(), 2u);
    ASSERT_EQ(fast_.size(), 2u);
    const auto characters = [](const std::string& text) { return QString::fromStdString(text).size(); };
    EXPECT_EQ(characters(full_[0].text), 1200);
    EXPECT_EQ(characters(full_[1].text), 1200);
    EXPECT_TRUE(fast_[0].matched);
    EXPECT_EQ(characters(fast_[0].text), 1200);
    EXPECT_EQ(characters(fast_[1].text), 220);
    EXPECT_TRUE(full_[1].text.starts_with("다른 긴 상품 20,000원 긴설명문장000 긴설명문장001"));
    // "txt:", the title key, "|" and 140 characters of the text.
    EXPECT_EQ(characters(fast_[1].page_identity), 4 + 7 + 1 + 140);
}

// The records travel packed; what arrives must be exactly what the reader scripts return when
// evaluated on their own.
TEST_F(CardReadersTest, HandsOverExactlyWhatTheReaderScriptsReturn) {
    const char* fixtures[] = {"cards_transfer.html", "cards_matching.html", "cards_ads.html",
                              "cards_layout.html",   "cards_broad.html",    "cards_long.html"};
    for (const char* fixture : fixtures) {
        read(fixture, "12345678");
        std::vector<CandidateRecord> full_own;
        std::vector<CandidateRecord> fast_own;
        run_coro([this, &full_own, &fast_own]() -> QCoro::Task<> {
            const nlohmann::json argument = {{"targetMid", "12345678"}, {"targetUrl", ""}};
            const nlohmann::json full = co_await page_->evaluate(
                card_reader_script("collect_candidates", ReaderForm::value), argument);
            const nlohmann::json fast = co_await page_->evaluate(
                card_reader_script("collect_candidates_fast_dom", ReaderForm::value), argument);
            full_own = candidate_records_from_json(full);
            fast_own = candidate_records_from_json(fast);
        });
        EXPECT_FALSE(full_own.empty()) << fixture;
        EXPECT_EQ(full_, full_own) << fixture;
        EXPECT_EQ(fast_, fast_own) << fixture;
    }
    // The cards of the first fixture, one by one, as the fast reader sees them.
    read("cards_transfer.html", "");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"이모지 뒤 상품", "ids:product:11111111|t:이모지 뒤 상품"},
        {"속성으로만 있는 제목", "ids:product:22222222|t:속성으로만 있는 제목"},
        {"LOGI MX 마우스", "ids:product:33333333|t:logi mx 마우스"},
        {"세로|막대 상품", "txt:세로|막대 상품|세로|막대 상품 40,000원 pc용"},
        {"소문자 상품 mini", "txt:소문자 상품 mini|소문자 상품 mini 50,000원"},
        {"멀리 있는 제목 상품", "ids:product:66666666|t:멀리 있는 제목 상품"},
        {"", "ids:product:77777777|t:"},
    };
    ASSERT_EQ(fast_.size(), expected.size());
    for (size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(fast_[index].title, expected[index].first) << index;
        EXPECT_EQ(fast_[index].page_identity, expected[index].second) << index;
    }
    EXPECT_TRUE(fast_[0].text.starts_with("🔥😀 특가 이모지 뒤 상품")) << fast_[0].text;
}

// The readers run apart from the page's own scripts: a page that replaces built-ins the readers
// use is read as before, and the page sees nothing of the readers.
TEST_F(CardReadersTest, ThePagesOwnScriptsCannotDisturbTheReaders) {
    read("cards_matching.html", "12345678");
    const std::vector<CandidateRecord> full_before = full_;
    const std::vector<CandidateRecord> fast_before = fast_;
    const int count_before = count_;
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->evaluate(R"(() => {
            JSON.stringify = () => '[]';
            Array.prototype.map = function () { throw new Error('replaced'); };
            String.prototype.trim = function () { return 'replaced'; };
            Element.prototype.querySelectorAll = function () { return []; };
        })");
        full_ = co_await collect_candidates(page_, "12345678", "");
        fast_ = co_await collect_candidates_fast_dom(page_, "12345678", "");
        count_ = co_await count_visible_product_cards(page_);
        const nlohmann::json seen = co_await page_->evaluate(
            "() => Object.getOwnPropertyNames(globalThis).filter((name) => /tallyo|pelk/i.test(name))");
        EXPECT_EQ(seen, nlohmann::json::array());
    });
    EXPECT_EQ(full_, full_before);
    EXPECT_EQ(fast_, fast_before);
    EXPECT_EQ(count_, count_before);
    EXPECT_EQ(full_.size(), 9u);
}

// Only a page without cards reads as empty; a reader that cannot read must say so, or a search
// would store a final "too few cards" for a product it never saw.
TEST_F(CardReadersTest, OnlyAPageWithoutCardsReadsEmpty) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("blank.html"));
        EXPECT_TRUE((co_await collect_candidates(page_, "12345678", "")).empty());
        EXPECT_TRUE((co_await collect_candidates_fast_dom(page_, "12345678", "")).empty());
        EXPECT_EQ(co_await count_visible_product_cards(page_), 0);
    });
}

TEST_F(CardReadersTest, AGoneTabRaisesASessionLossInsteadOfAnEmptyRead) {
    using Reader = std::function<QCoro::Task<>(std::shared_ptr<cdp::Page>)>;
    const std::pair<const char*, Reader> readers[] = {
        {"collect_candidates",
         [](std::shared_ptr<cdp::Page> tab) -> QCoro::Task<> {
             (void)co_await collect_candidates(tab, "12345678", "");
         }},
        {"collect_candidates_fast_dom",
         [](std::shared_ptr<cdp::Page> tab) -> QCoro::Task<> {
             (void)co_await collect_candidates_fast_dom(tab, "12345678", "");
         }},
        {"count_visible_product_cards",
         [](std::shared_ptr<cdp::Page> tab) -> QCoro::Task<> {
             (void)co_await count_visible_product_cards(tab);
         }},
    };
    run_coro([this, &readers]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("cards_matching.html"));
        co_await page_->close();
        for (const auto& [name, read] : readers) {
            for (const std::shared_ptr<cdp::Page>& tab : {page_, std::shared_ptr<cdp::Page>()}) {
                bool session_loss = false;
                try {
                    co_await read(tab);
                } catch (const cdp::Error& error) {
                    session_loss = error.is_session_loss();
                }
                EXPECT_TRUE(session_loss) << name << (tab ? " on a closed tab" : " without a tab");
            }
        }
    });
}

}  // namespace
}  // namespace tallyo::engine
