// Where each carrier puts the MID in a card's view, and the encodings it uses.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QUrl>
#include <QUrlQuery>

#include "card_view.h"
#include "carrier.h"
#include "catalogue.h"

namespace tallyo::site {
namespace {

using nlohmann::ordered_json;

// The MID planted in every carrier case. Its digits pass through percent, HTML and JSON escaping
// unchanged, so those checks also look at the characters around it.
const std::string kMid = "731902846155";

// A card's JSON view together with the product it was made from, so a check can compare the two.
// The link accessors expect their keys to exist; title_value() gives "" for a missing attribute,
// which then fails as an ordinary expectation.
struct View {
    ordered_json view;
    Product product;
    std::string image_link() const { return view["links"]["image"]["href"]; }
    std::string title_link() const { return view["links"]["title"]["href"]; }
    std::string title_value(const char* key) const { return view["links"]["title"].value(key, ""); }
    // Every link value and attribute value of the card, and its image address.
    std::string markup() const {
        // Each value in the loops ends with a newline, so the end of one and the start of the next
        // cannot join into a MID that neither holds. The props are left out, and the checks for
        // them look there separately.
        std::string text;
        for (const auto& [name, link] : view["links"].items()) {
            for (const auto& [key, value] : link.items()) {
                text += value.get<std::string>() + "\n";
            }
        }
        for (const char* group : {"cardAttrs", "innerAttrs"}) {
            for (const auto& [key, value] : view[group].items()) {
                text += value.get<std::string>() + "\n";
            }
        }
        return text + view["image"].get<std::string>();
    }
};

// Plants one product at rank 5 and builds the view of the entry found there on the first page of
// 40. If no entry has that rank, the result is an empty View, which the test's first assertion
// catches.
View planted_view(Carrier carrier) {
    KeywordSetup setup;
    setup.products.push_back({kMid, 5, carrier, ""});
    const Catalogue catalogue("휴대용 선풍기", setup);
    for (const PageEntry& entry : catalogue.page(1, 40).entries) {
        if (entry.rank == 5) {
            return View{card_view(entry, catalogue.keyword()), entry.product};
        }
    }
    return {};
}

// Removes exactly one layer of encoding: "%253D" becomes "%3D", and only a second call gives "=".
std::string percent_decode(std::string text) {
    return QUrl::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

// The value is returned still encoded, so that a check can see and peel the layers itself.
std::string query_value(const std::string& url, const char* key) {
    return QUrlQuery(QUrl(QString::fromStdString(url))).queryItemValue(key, QUrl::FullyEncoded).toStdString();
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Pairs a carrier with its own check, since the places to look in and the encodings differ from
// carrier to carrier.
struct CarrierCase {
    Carrier carrier;
    std::function<void(const View&)> check;
};

class CarrierPlacement : public ::testing::TestWithParam<CarrierCase> {};

// The assertion stops the test before the check runs, so no check passes or fails on a card that
// is not the planted one.
TEST_P(CarrierPlacement, PutsTheMidInOnePlaceOnly) {
    const View card = planted_view(GetParam().carrier);
    ASSERT_EQ(card.product.mid, kMid);
    GetParam().check(card);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCarrier, CarrierPlacement,
    ::testing::Values(
        CarrierCase{Carrier::catalog_link,
                    [](const View& card) {
                        // Both links carry the MID as a path segment; the slash before it and the
                        // "?" after it rule out a longer number.
                        EXPECT_TRUE(has(card.title_link(), "/catalog/" + kMid + "?query="));
                        EXPECT_TRUE(has(card.image_link(), "/catalog/" + kMid + "?"));
                    }},
        CarrierCase{Carrier::nvmid_param,
                    [](const View& card) { EXPECT_TRUE(has(card.title_link(), "nvMid=" + kMid + "&")); }},
        CarrierCase{Carrier::tracking_percent,
                    [](const View& card) {
                        const std::string target = query_value(card.title_link(), "u");
                        // The digits are readable even when encoded, but "=" would be "%3D", so
                        // finding the plain pair would mean the target was not encoded.
                        EXPECT_FALSE(has(target, "nvMid=" + kMid));
                        std::string decoded = percent_decode(percent_decode(target));
                        // The third round runs only if the pair is not readable after two, so both
                        // depths of encoding end at the same seller address.
                        if (!has(decoded, "nvMid=" + kMid)) {
                            decoded = percent_decode(decoded);
                        }
                        EXPECT_EQ(decoded, seller_url(card.product));
                    }},
        CarrierCase{Carrier::tracking_html,
                    [](const View& card) {
                        EXPECT_FALSE(has(card.title_link(), kMid));
                        const std::string value = card.title_value("data-url");
                        // The attribute is compared as escaped text: the JSON quotes must appear
                        // as &quot; and the address's "&" as &amp;.
                        EXPECT_TRUE(has(value, "{&quot;u&quot;:&quot;https://")) << value;
                        EXPECT_TRUE(has(value, "nvMid=" + kMid + "&amp;trk=")) << value;
                    }},
        CarrierCase{Carrier::tracking_json,
                    [](const View& card) {
                        const std::string value = card.title_value("data-href");
                        EXPECT_TRUE(has(value, R"({"url":"https:\/\/store.mall.test\/)")) << value;
                        EXPECT_TRUE(has(value, "nvMid=" + kMid + "\\u0026trk=")) << value;
                    }},
        CarrierCase{Carrier::tracking_base64,
                    [](const View& card) {
                        // Base64 hides the digits, so the MID must not be readable anywhere in the
                        // markup; decoding has to give back the whole seller address.
                        EXPECT_FALSE(has(card.markup(), kMid));
                        const QByteArray decoded = QByteArray::fromBase64(
                            QByteArray::fromStdString(query_value(card.title_link(), "x")),
                            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
                        EXPECT_EQ(decoded.toStdString(), seller_url(card.product));
                    }},
        CarrierCase{Carrier::data_nv_mid,
                    [](const View& card) {
                        EXPECT_EQ(card.view["innerAttrs"].value("data-nv-mid", ""), kMid);
                        // Dumping all links at once covers every attribute name and value in them.
                        EXPECT_FALSE(has(card.view["links"].dump(), kMid));
                    }},
        CarrierCase{Carrier::card_attr,
                    [](const View& card) {
                        EXPECT_EQ(card.view["cardAttrs"].value("data-shp-contents-id", ""), kMid);
                        EXPECT_FALSE(has(card.view["links"].dump(), kMid));
                    }},
        CarrierCase{Carrier::markup_only,
                    [](const View& card) {
                        const bool in_image = has(card.view["image"].get<std::string>(), "/" + kMid + ".");
                        const bool in_data_i = card.view["innerAttrs"].value("data-i", "") == kMid;
                        // Comparing two bools for inequality demands exactly one of the places:
                        // both or neither fails.
                        EXPECT_NE(in_image, in_data_i);
                        EXPECT_FALSE(has(card.view["links"].dump() + card.view["cardAttrs"].dump(), kMid));
                        EXPECT_TRUE(card.view["props"].is_null());
                    }},
        CarrierCase{Carrier::framework_props,
                    [](const View& card) {
                        EXPECT_FALSE(has(card.markup(), kMid));
                        // The props are the one part that markup() does not cover, so the MID can
                        // be absent there and present here.
                        EXPECT_TRUE(has(card.view["props"]["item"].dump(), kMid));
                    }},
        CarrierCase{Carrier::page_state,
                    [](const View& card) {
                        // Neither the markup nor the props give the MID away; the ProductRecord
                        // test below covers the record that does.
                        EXPECT_FALSE(has(card.markup(), kMid));
                        EXPECT_TRUE(card.view["props"].is_null());
                    }},
        CarrierCase{Carrier::shadowed_nvmid, [](const View& card) {
                        const std::string image = card.image_link();
                        const auto at = image.find(kMid);
                        ASSERT_NE(at, std::string::npos);
                        // A digit on each side means the MID sits inside a longer number in the
                        // image link, so reading that whole number gives a wrong ID. The title
                        // link has it cleanly between "nvMid=" and "&".
                        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(image[at - 1])));
                        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(image[at + kMid.size()])));
                        EXPECT_TRUE(has(card.title_link(), "nvMid=" + kMid + "&"));
                    }}));

TEST(ProductRecord, KeepsAScalarIdForProductsKnownOnlyFromThePageState) {
    int checked = 0;
    for (int rank = 1; rank <= 200; ++rank) {
        KeywordSetup setup;
        setup.total = 200;
        // Each rank gets its own ten-digit MID: rank 1 gives 1000007919, rank 200 gives
        // 1001583800.
        setup.products.push_back(
            {std::to_string(1000000000LL + rank * 7919LL), rank, Carrier::page_state, ""});
        const Catalogue catalogue("접이식 의자", setup);
        // Turns a rank into its page of 40: rank 40 is on page 1, rank 41 on page 2, rank 200 on
        // page 5.
        const PageLayout layout = catalogue.page((rank - 1) / 40 + 1, 40);
        for (const PageEntry& entry : layout.entries) {
            if (entry.rank != rank) {
                continue;
            }
            const ordered_json record = product_record(entry, catalogue.keyword());
            bool scalar = false;
            for (const char* key :
                 {"nvMid", "nvmid", "mid", "mallProductId", "productNo", "channelProductNo"}) {
                // A string is taken without its JSON quotes and a number as its digits, so either
                // form matches. An object or array dumps with brackets and can never equal the
                // MID.
                if (record.contains(key) && !record[key].is_null() &&
                    (record[key].is_string() ? record[key].get<std::string>() : record[key].dump()) ==
                        entry.product.mid) {
                    scalar = true;
                }
            }
            EXPECT_TRUE(scalar) << record.dump();
            ++checked;
        }
    }
    // Without this count, a rank missing from its page would skip the expectation above and pass
    // unnoticed.
    EXPECT_EQ(checked, 200);
}

TEST(Encodings, MatchTheirDecoders) {
    EXPECT_EQ(percent_encode_times("a=1&b", 1), "a%3D1%26b");
    // The second pass encodes the "%" of the first as "%25", so "%3D" becomes "%253D".
    EXPECT_EQ(percent_encode_times("a=1&b", 2), "a%253D1%2526b");
    // The 19 bytes make six full groups of four characters and one leftover byte of two, 26 in
    // all, with the "==" padding left off.
    EXPECT_EQ(base64_url("https://x.test/?a=1"), "aHR0cHM6Ly94LnRlc3QvP2E9MQ");
    // The "&" of the input becomes &amp; once, while those of the new entities stay as they are;
    // &lt; must not turn into &amp;lt;.
    EXPECT_EQ(html_escape(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(json_escape_slashes("https://a/b?c=1&d=\"e\""), R"(https:\/\/a\/b?c=1\u0026d=\"e\")");
}

}  // namespace
}  // namespace tallyo::site
