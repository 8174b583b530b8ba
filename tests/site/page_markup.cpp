/*
 * Builds the site's HTML pages and its search answer as strings, from a catalogue, a page layout
 * and options. A results page is made in two halves: first a JSON state with the products and the
 * script settings, then the HTML frame around it. The frame holds no product cards, just an empty
 * list with a hidden template, so the products are found in the state. Both the page and the
 * search answer describe products through product_record. Class names and defaults derive from the
 * catalogue's variant and seed, so equal input gives equal text.
 */
#include "page_markup.h"

#include "card_view.h"
#include "carrier.h"
#include "site_random.h"

namespace tallyo::site {
namespace {

using nlohmann::ordered_json;

// Used when the page options name no timing. Variants other than 1 and 2 share the last case.
const char* default_bar_timing(int variant) {
    switch (variant) {
        case 1:
            return "optimistic";
        case 2:
            return "before_list";
        default:
            return "after_list";
    }
}

// A card that is in the markup but never shown: the list's render template.
std::string hidden_template(const ordered_json& classes, int variant) {
    // The class comes from the variant's own table, and is empty if the table has no "template"
    // key.
    const std::string item = classes.value("template", "");
    const std::string tag = variant == 3 ? "article" : "div";
    return "<" + tag + " class=\"" + item + "\" style=\"display:none\" aria-hidden=\"true\">" +
           "<a href=\"/catalog/0\">상품명</a><span>0원</span></" + tag + ">";
}

// Repeats the heading, the input name and the placeholder of challenge_document, but hidden by an
// inline style. Finding these texts in the markup therefore does not prove that a challenge is on
// screen. The wrapper class differs: captcha_layer here, captcha_wrap on the real page.
std::string challenge_leftover_markup() {
    return "<div class=\"captcha_layer\" style=\"display:none\">"
           "<p>보안 확인을 완료해 주세요</p><p>실제 사용자인지 확인하여</p>"
           "<input type=\"text\" name=\"captcha\" placeholder=\"정답을 입력해주세요\"><button "
           "type=\"button\">확인</button>"
           "</div>";
}

}  // namespace

// The order is part of the scenario format: number n selects index n - 1, so moving a text changes
// what existing scenarios show. The texts carry no final full stop because both functions that use
// them add it. Both also test against the literal 6, which has to follow the array's size.
const std::array<std::string_view, 6> kRestrictionPhrases{
    "쇼핑 서비스 접속이 일시적으로 제한되었습니다",
    "해당 네트워크의 접속을 일시적으로 제한",
    "짧은 시간 내에 너무 많은 요청",
    "잠시 후 다시 확인해주세요",
    "지금 이 서비스와 연결할 수 없습니다",
    "문제를 해결하기 위해 열심히 노력하고 있습니다",
};

// Goes into the stylesheet and script addresses as well as the state's buildId, so the two agree.
const std::string_view kBuildId = "7f3c2a9d";

std::string script_safe_json(const ordered_json& value) {
    // Writes compact JSON with non-ASCII text left as UTF-8. The replace handler puts U+FFFD in
    // place of invalid UTF-8, where the default handler would throw.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string result;
    result.reserve(text.size() + 64);
    // A lone surrogate has no valid UTF-8 form, so it travels through the JSON value as a marker
    // text. It can become an escape only after dump(), which would otherwise double the backslash.
    const std::string_view high(kLoneHighSurrogate);
    const std::string_view low(kLoneLowSurrogate);
    for (std::size_t index = 0; index < text.size(); ++index) {
        const std::string_view rest = std::string_view(text).substr(index);
        // In JSON text '<' occurs only inside strings, where the escape reads back as the same
        // character. A title holding "</script>" thus cannot end the surrounding element early.
        if (text[index] == '<') {
            result += "\\u003c";
        } else if (rest.starts_with(high)) {
            result += "\\ud83d";
            // Skips the rest of the marker: the loop's own ++index takes one byte, so a marker of
            // four bytes advances by 3 + 1.
            index += high.size() - 1;
        } else if (rest.starts_with(low)) {
            result += "\\ude00";
            index += low.size() - 1;
        } else {
            result.push_back(text[index]);
        }
    }
    return result;
}

// Uses the records of a flat page state, ads included, with no slot wrapping whatever the page
// options say. The total is the catalogue's, not the number of products on this page. Paging
// values are numbers here, whereas the page state's query holds them as strings.
ordered_json search_api_answer(const Catalogue& catalogue, const PageLayout& layout) {
    ordered_json products = ordered_json::array();
    for (const PageEntry& entry : layout.entries) {
        products.push_back(product_record(entry, catalogue.keyword()));
    }
    ordered_json result;
    result["query"] = catalogue.keyword();
    result["total"] = catalogue.total();
    result["pagingIndex"] = layout.paging_index;
    result["pagingSize"] = layout.paging_size;
    result["products"] = std::move(products);
    ordered_json answer;
    answer["shoppingResult"] = std::move(result);
    return answer;
}

std::string results_document(const Catalogue& catalogue, const PageLayout& layout,
                             const PageOptions& options) {
    const std::string& keyword = catalogue.keyword();
    const int variant = catalogue.variant();
    const ordered_json classes = variant_classes(variant, catalogue.seed());
    // A key missing from the variant's table yields an empty class instead of an exception.
    auto cls = [&classes](const char* key) { return classes.value(key, std::string()); };
    // Makes a class name such as "header_logo__" plus five drawn characters. A new generator is
    // seeded from the catalogue's seed and the base on each call, so a name does not depend on
    // which names were made before it, and elements can be added or moved without changing the
    // others.
    auto chrome = [&catalogue](const char* base) {
        SeededRandom random(derive_seed(catalogue.seed(), base, 99));
        return std::string(base) + "__" + random.text("abcdefghijklmnopqrstuvwxyz0123456789", 5);
    };

    LazyOptions lazy = options.lazy;
    // Zero or less means no count was chosen. The seed then decides: a seed of 30 leaves 3 when
    // divided by 9, giving 12 + 3 = 15 cards.
    if (lazy.initial <= 0) {
        lazy.initial = 12 + static_cast<int>(catalogue.seed() % 9);
    }

    // Any text other than "wrapped" counts as flat, and the settings below report the layout
    // actually used, not the text given.
    const bool wrapped = options.state_layout == "wrapped";
    ordered_json list = ordered_json::array();
    for (const PageEntry& entry : layout.entries) {
        ordered_json record = product_record(entry, keyword);
        if (wrapped) {
            // Entries wrapped by their slot, each organic one with its position on the page.
            if (!entry.ad) {
                record["exposeRank"] = entry.local_rank;
            }
            list.push_back(ordered_json{{"slot", entry.ad ? "ad" : "organic"}, {"item", std::move(record)}});
        } else {
            list.push_back(std::move(record));
        }
    }
    ordered_json state;
    // Indexing creates the missing objects on the way down. The total and organicCount set later
    // join this same "products" object beside the list.
    state["props"]["pageProps"]["initialState"]["products"]["list"] = std::move(list);
    const std::vector<std::string> recommended = catalogue.recommended_mids();
    if (!recommended.empty()) {
        // A recommendation shelf that names products beside the results, never counted.
        ordered_json shelf = ordered_json::array();
        for (const std::string& mid : recommended) {
            // A recommended product that is also in the results keeps its real title; for an
            // unknown one, a title is made from the first four characters of its id.
            const std::optional<int> rank = catalogue.rank_of(mid);
            const std::string title = rank ? catalogue.organic(*rank).title : "추천 상품 " + mid.substr(0, 4);
            shelf.push_back(ordered_json{
                {"nvMid", mid}, {"productTitle", title}, {"price", 19900}, {"mallName", "추천몰"}});
        }
        // Adds the top one or two organic products again, so their ids occur both here and in the
        // list. Code that gathers ids from the whole state would meet them twice. The bound keeps
        // the rank within a catalogue of one product or none.
        for (int rank = 1; rank <= std::min(2, catalogue.total()); ++rank) {
            const Product& other = catalogue.organic(rank);
            shelf.push_back(
                ordered_json{{"nvMid", other.mid}, {"productTitle", other.title}, {"price", other.price}});
        }
        state["props"]["pageProps"]["initialState"]["recommend"]["products"] = std::move(shelf);
    }
    state["props"]["pageProps"]["initialState"]["products"]["total"] = catalogue.total();
    state["props"]["pageProps"]["initialState"]["products"]["organicCount"] = layout.organic_count;
    state["page"] = "/search/all";
    // Paging values are strings here, as in a parsed address; the runtime settings below carry
    // them as numbers.
    state["query"] = {{"query", keyword},
                      {"pagingIndex", std::to_string(layout.paging_index)},
                      {"pagingSize", std::to_string(layout.paging_size)},
                      {"productSet", "total"},
                      {"sort", "rel"},
                      {"viewType", "list"}};
    state["buildId"] = std::string(kBuildId);
    ordered_json config;
    config["variant"] = variant;
    config["classes"] = classes;
    config["query"] = keyword;
    config["pagingIndex"] = layout.paging_index;
    config["pagingSize"] = layout.paging_size;
    config["totalPages"] = catalogue.page_count(layout.paging_size);
    // Reads the local copy, because options.lazy may still hold the unset initial count.
    config["lazy"] = {{"initial", lazy.initial},
                      {"batchMin", lazy.batch_min},
                      {"batchMax", lazy.batch_max},
                      {"delayMin", lazy.delay_min_ms},
                      {"delayMax", lazy.delay_max_ms},
                      {"dropAboveScreens", lazy.drop_above_screens},
                      {"dropMinSize", lazy.drop_min_size},
                      {"dropRestore", lazy.drop_restore},
                      {"slotFillMin", lazy.slot_fill_min_ms},
                      {"slotFillMax", lazy.slot_fill_max_ms},
                      {"slotMinSize", lazy.slot_min_size}};
    // For this and the other text settings below, an empty option means the default: the variant's
    // timing, "react17" or "site".
    config["barTiming"] = options.bar_timing.empty() ? default_bar_timing(variant) : options.bar_timing;
    config["pushState"] = variant == 2 ? "click" : "list";
    config["framework"] = options.framework.empty() ? "react17" : options.framework;
    config["stateLayout"] = wrapped ? "wrapped" : "flat";
    config["lagMin"] = options.page_turn.lag_min_ms;
    config["lagMax"] = options.page_turn.lag_max_ms;
    config["barForm"] = options.page_turn.bar_form.empty() ? "site" : options.page_turn.bar_form;
    config["cardForm"] = options.page_turn.card_form.empty() ? "site" : options.page_turn.card_form;
    config["numberDecoys"] = options.page_turn.number_decoys;
    config["apiSize"] = options.page_turn.api_size;
    state["runtimeConfig"] = std::move(config);

    // One escaped copy serves the title element and the input's value attribute. The JSON state
    // takes the raw keyword, since script_safe_json does its own escaping.
    const std::string title = html_escape(keyword);
    std::string html;
    html.reserve(200000);
    html += "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + title + " : 쇼핑검색</title>\n";
    html += "<link rel=\"stylesheet\" href=\"/static/css/search." + std::string(kBuildId) + ".css\">\n";
    html += "<link rel=\"icon\" href=\"/favicon.ico\">\n";
    html += "<script src=\"/static/js/vendor." + std::string(kBuildId) + ".js\"></script>\n";
    html += "</head>\n<body>\n<div id=\"__next\">\n";
    html +=
        "<header class=\"" + chrome("header_header") + "\"><div class=\"" + chrome("header_inner") + "\">";
    html += "<a class=\"" + chrome("header_logo") + "\" href=\"/\">쇼핑</a>";
    html += "<form class=\"" + chrome("searchInput_form") + "\" action=\"/search/all\" method=\"get\">";
    html += "<input type=\"text\" name=\"query\" value=\"" + title + "\" class=\"" +
            chrome("searchInput_input") + "\" title=\"검색어 입력\">";
    html += "<button type=\"submit\" class=\"" + chrome("searchInput_button") + "\">검색</button></form>";
    html += "</div></header>\n";
    html += "<div class=\"" + cls("container") + "\">\n";
    html += "<div class=\"" + chrome("subFilter_filter") + "\"><span class=\"" + chrome("subFilter_total") +
            "\">전체 <em>" + format_won(catalogue.total()) + "</em></span>";
    html += "<ul class=\"" + chrome("subFilter_sort") +
            "\"><li><a href=\"#\" aria-selected=\"true\">랭킹순</a></li>"
            "<li><a href=\"#\">낮은 가격순</a></li><li><a href=\"#\">높은 가격순</a></li><li><a "
            "href=\"#\">등록일순</a></li>"
            "<li><a href=\"#\">리뷰 많은순</a></li></ul></div>\n";
    html += "<div class=\"" + cls("content") + "\" id=\"content\">\n";
    // The list goes out with just the hidden template inside, even when the layout has entries.
    // Its id is the same for all variants, while the tag and class vary.
    const std::string list_tag = variant == 2 ? "ul" : "div";
    html += "<" + list_tag + " class=\"" + cls("list") + "\" id=\"search-list\">" +
            hidden_template(classes, variant) + "</" + list_tag + ">\n";
    // Depends on the entries of this page, not on the total, and the empty list element stays in
    // the markup beside the message.
    if (layout.entries.empty()) {
        html += "<div class=\"" + chrome("noResult_box") + "\"><p>검색결과가 없습니다.</p></div>\n";
    }
    // The plain form replaces the variant's class, but the id and role stay the same in both
    // cases.
    const std::string bar_class = options.page_turn.bar_form == "plain" ? "pager_wrap" : cls("pagination");
    html += "<div class=\"" + bar_class + "\" id=\"search-pagination\" role=\"navigation\"></div>\n";
    html += "</div>\n</div>\n";
    if (options.challenge_leftover) {
        html += challenge_leftover_markup() + "\n";
    }
    html += "<footer class=\"" + chrome("footer_footer") +
            "\"><ul><li><a href=\"#\">이용약관</a></li>"
            "<li><a href=\"#\">개인정보처리방침</a></li><li><a href=\"#\">고객센터</a></li></ul>"
            "<p>상품 정보는 판매자가 제공합니다.</p></footer>\n";
    html += "</div>\n";
    // The state has to stand before the application script: a plain script runs as soon as the
    // parser reaches it and could not find an element further down.
    html +=
        "<script id=\"__NEXT_DATA__\" type=\"application/json\">" + script_safe_json(state) + "</script>\n";
    html += "<script src=\"/static/js/search-app." + std::string(kBuildId) + ".js\"></script>\n";
    html += "</body>\n</html>\n";
    return html;
}

// Numbers outside 1 to 6 are skipped without an error, and repeats are kept. For {1, 9, 3} the
// result is text 1 and text 3, each with a full stop and one blank between them; with no valid
// number it is empty.
std::string restriction_message(const std::vector<int>& phrases) {
    std::string message;
    for (int phrase : phrases) {
        if (phrase < 1 || phrase > 6) {
            continue;
        }
        if (!message.empty()) {
            message += ' ';
        }
        message += kRestrictionPhrases[static_cast<std::size_t>(phrase - 1)];
        message += '.';
    }
    return message;
}

// Picks texts by the same rule as restriction_message, but gives each its own paragraph. With no
// valid number the page still has its heading, apology and home link.
std::string restriction_document(const std::vector<int>& phrases) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n<title>쇼핑검색</title>\n";
    html += "<link rel=\"stylesheet\" href=\"/static/css/search." + std::string(kBuildId) +
            ".css\">\n</head>\n<body>\n";
    html +=
        "<div class=\"error_wrap\">\n<div class=\"error_box\">\n<h2 class=\"error_title\">서비스 이용 "
        "안내</h2>\n";
    for (int phrase : phrases) {
        if (phrase >= 1 && phrase <= 6) {
            html += "<p class=\"error_desc\">" +
                    std::string(kRestrictionPhrases[static_cast<std::size_t>(phrase - 1)]) + ".</p>\n";
        }
    }
    html += "<p class=\"error_sub\">이용에 불편을 드려 죄송합니다.</p>\n";
    html += "<a class=\"error_home\" href=\"/\">쇼핑 홈</a>\n</div>\n</div>\n</body>\n</html>\n";
    return html;
}

std::string challenge_document(const std::string& return_url) {
    // As a JSON value the address is dumped with its quotes and escapes, which makes it a complete
    // string literal for the script below.
    const ordered_json target = return_url;
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n<title>보안 확인</title>\n";
    html += "<link rel=\"stylesheet\" href=\"/static/css/security." + std::string(kBuildId) +
            ".css\">\n</head>\n<body>\n";
    html += "<div class=\"captcha_wrap\">\n<h2 class=\"captcha_title\">보안 확인을 완료해 주세요</h2>\n";
    html +=
        "<p class=\"captcha_desc\">실제 사용자인지 확인하여 안전하게 서비스를 이용하실 수 있도록 하고 "
        "있습니다.</p>\n";
    // The picture and the question belong together: the address line reads 7번길, so 7 fills the
    // blank. Changing one means changing the other.
    html +=
        "<div class=\"captcha_receipt\"><svg width=\"260\" height=\"150\" viewBox=\"0 0 260 150\">"
        "<rect x=\"1\" y=\"1\" width=\"258\" height=\"148\" fill=\"#fff\" stroke=\"#999\"/>"
        "<text x=\"16\" y=\"32\" font-size=\"15\">영수증</text>"
        "<text x=\"16\" y=\"62\" font-size=\"12\">행복로 7번길 12, 1층</text>"
        "<text x=\"16\" y=\"88\" font-size=\"12\">아메리카노 2  9,000</text>"
        "<text x=\"16\" y=\"114\" font-size=\"12\">합계  9,000</text></svg></div>\n";
    html += "<p class=\"captcha_question\">영수증의 가게 위치는 행복로 [ ? ]번길 입니다.</p>\n";
    html += "<p class=\"captcha_hint\">빈 칸을 채워주세요.</p>\n";
    html +=
        "<form class=\"captcha_form\" id=\"captcha_form\">"
        "<input type=\"text\" id=\"rcpt_answer\" name=\"captcha\" placeholder=\"정답을 입력해주세요\" "
        "autocomplete=\"off\">"
        "<button type=\"submit\" class=\"captcha_button\">확인</button></form>\n";
    // Starts out hidden through the attribute, so the text is in the markup before any answer has
    // been given.
    html +=
        "<p class=\"captcha_error\" id=\"captcha_error\" hidden>정답이 아닙니다. 다시 입력해 "
        "주세요.</p>\n</div>\n";
    // The return address is assigned before the security script loads, so that script can read it
    // from its first statement on.
    html += "<script>window.__captchaReturn=" + script_safe_json(target) + ";</script>\n";
    html += "<script src=\"/static/js/security." + std::string(kBuildId) + ".js\"></script>\n";
    html += "</body>\n</html>\n";
    return html;
}

// The id is not looked up, so an unknown one also gets a page. It is escaped because it goes
// straight into the heading.
std::string catalog_document(const std::string& mid) {
    return "<!DOCTYPE html>\n<html lang=\"ko\"><head><meta charset=\"utf-8\"><title>가격비교</title></head>"
           "<body><h1>가격비교 " +
           html_escape(mid) + "</h1><p>판매처 목록을 불러오는 중입니다.</p></body></html>\n";
}

}  // namespace tallyo::site
