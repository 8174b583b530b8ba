/*
 * Turns one page entry into JSON in two forms: card_view describes the visible card, and
 * product_record describes the same product as a data record and embeds that card under "ui". The
 * product's carrier decides where the card reveals the MID: in a link, an attribute, the image
 * address, the props, or not at all. Much of the remaining variety comes from divisions and
 * remainders of product.style, so no state is kept between calls. Separately, variant_classes
 * builds the class names of a page variant from a seed.
 */
#include "card_view.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "carrier.h"
#include "site_random.h"

namespace tallyo::site {
namespace {

using nlohmann::ordered_json;

// One pass of encoding, where the tracking_percent links take two or three.
std::string keyword_param(const std::string& keyword) {
    return percent_encode_times(keyword, 1);
}

// Uses the opaque token and a remainder of the style, but not product.mid. A carrier that links
// this way has to put the MID somewhere else.
std::string opaque_link(const Product& product) {
    return "https://tr.mall.test/click?x=" + product.opaque + "&sp=" + std::to_string(product.style % 97);
}

std::string store_root(const Product& product) {
    return "https://store.mall.test/" + product.store_slug;
}

// The category is 5000 followed by a number from 1000 to 9999, so it keeps eight digits: style
// 12345 gives 3345 + 1000 = 4345, hence 50004345.
std::string catalog_link(const Product& product, const std::string& keyword) {
    return "/catalog/" + product.mid + "?query=" + keyword_param(keyword) + "&cat_id=5000" +
           std::to_string(1000 + product.style % 9000);
}

// A digit from the product's style draw, never 0 in front of a number.
char style_digit(const Product& product, int salt) {
    // The remainder is 0 to 8, so the result is '1' to '9'. With style 100 and salt 3, 100 / 4 =
    // 25 and 25 % 9 = 7, which gives '8'. A salt of -1 would divide by zero; callers count up from
    // 0 or more.
    return static_cast<char>('1' + (product.style / (salt + 1)) % 9);
}

// The MID as a JSON number, as some records give it, unless a leading zero would be lost.
ordered_json mid_value(const std::string& mid) {
    // "0123" stays text because the number 123 would be another id. An empty MID stays text too,
    // since stoll throws on it; stoll also needs the rest to be digits that fit 64 bits.
    if (mid.empty() || mid[0] == '0') {
        return mid;
    }
    return std::stoll(mid);
}

// An object and not a bare string, so that add_view_links can add attributes such as data-url or
// onclick beside the href.
ordered_json link(std::string href) {
    return ordered_json{{"href", std::move(href)}};
}

// The mall link, with any decoy MIDs embedded in longer numbers.
ordered_json mall_link(const Product& product) {
    std::string href = store_root(product);
    char separator = '?';
    int salt = 0;
    for (const std::string& victim : product.decoy_mids) {
        href += separator;
        href += "sid=";
        // Each decoy uses two salts, one for the digit on either side. With digits 4 and 7, the
        // decoy 123 becomes sid=41237: a plain substring search finds 123 there, a comparison of
        // whole numbers does not.
        href += style_digit(product, salt++);
        href += victim;
        href += style_digit(product, salt++);
        separator = '&';
    }
    return link(std::move(href));
}

// Fills view["links"] with the image, title and mall links. The carrier shapes the first two; the
// mall link is built the same way for all and never uses the product's own MID as a parameter.
void add_view_links(ordered_json& view, const PageEntry& entry, const std::string& keyword) {
    const Product& product = entry.product;
    ordered_json image;
    ordered_json title;
    switch (product.carrier) {
        case Carrier::catalog_link: {
            std::string href = catalog_link(product, keyword);
            if (entry.ad) {
                // The same id that product_record gives the ad's record, so the card and the
                // record can be matched.
                href += "&adId=nad-" + product.opaque.substr(0, 12);
            }
            image = link(href);
            title = link(href);
            break;
        }
        case Carrier::nvmid_param: {
            // An ad goes through the ad redirect address and an organic entry straight to the
            // seller, but both name the MID in nvMid.
            std::string href =
                entry.ad ? "https://adcr.mall.test/adcr?x=" + product.opaque + "&nvMid=" + product.mid
                         : seller_url(product);
            image = link(href);
            title = link(href);
            break;
        }
        case Carrier::tracking_percent: {
            // Two passes for an even style and three for an odd one, so decoding the address once
            // does not yet uncover the seller link.
            const int times = 2 + product.style % 2;
            const std::string href =
                opaque_link(product) + "&u=" + percent_encode_times(seller_url(product), times);
            image = link(href);
            title = link(href);
            break;
        }
        case Carrier::tracking_html: {
            image = link(opaque_link(product));
            title = link(opaque_link(product));
            // Two layers: the seller address sits in a JSON object, and that text is then
            // HTML-escaped. Only the title link carries it; the image link shows just the opaque
            // address.
            const ordered_json payload{{"u", seller_url(product)}, {"t", product.opaque}};
            title["data-url"] = html_escape(payload.dump());
            break;
        }
        case Carrier::tracking_json: {
            image = link(opaque_link(product));
            title = link(opaque_link(product));
            // Assembled as text because dump() would leave the slashes unescaped.
            title["data-href"] = "{\"url\":\"" + json_escape_slashes(seller_url(product)) + "\"}";
            break;
        }
        case Carrier::tracking_base64: {
            // The x parameter holds the encoded seller address here, while in opaque_link the same
            // parameter holds a token with nothing to decode.
            const std::string href = "https://tr.mall.test/click?x=" + base64_url(seller_url(product)) +
                                     "&t=" + product.opaque.substr(0, 10);
            image = link(href);
            title = link(href);
            break;
        }
        case Carrier::shadowed_nvmid: {
            // The image link holds the MID only inside a longer sid number, and the title link
            // names it properly in nvMid. A reader has to go on past the first link to find it.
            std::string shadow = opaque_link(product) + "&sid=";
            shadow += style_digit(product, 3);
            shadow += product.mid;
            shadow += style_digit(product, 5);
            image = link(shadow);
            title = link(seller_url(product));
            break;
        }
        // These links leave the MID out. card_view puts it in an attribute, the image address or
        // the props; for page_state it adds none, and only product_record gives it.
        case Carrier::data_nv_mid:
        case Carrier::card_attr:
        case Carrier::markup_only:
        case Carrier::framework_props:
        case Carrier::page_state:
            image = link(opaque_link(product));
            title = link(opaque_link(product));
            break;
    }
    if (product.style % 4 == 1) {
        // Click loggers, never holding an id.
        title["onclick"] = "return trk(this,'shp.tit','r:" + std::to_string(entry.local_rank) + "')";
    }
    view["links"] =
        ordered_json{{"image", std::move(image)}, {"title", std::move(title)}, {"mall", mall_link(product)}};
}

// Half the markup-only products keep the MID in the image address, half in a data-i attribute.
bool mid_in_image(const Product& product) {
    // image_src and card_view both ask this function, so a markup-only product shows its MID in
    // exactly one of the two places.
    return product.carrier == Carrier::markup_only && product.style % 2 == 0;
}

std::string image_src(const Product& product) {
    if (mid_in_image(product)) {
        // With MID 81234567890 and a registered text starting with 2023, the address is
        // /img/main_8123/81234567890.20230101.png. The MID stands between a slash and a dot, next
        // to other digit groups that are not ids.
        return "/img/main_" + product.mid.substr(0, 4) + "/" + product.mid + "." +
               product.registered.substr(0, 4) + "0101.png";
    }
    return "/img/p/" + product.image_token + ".png";
}

// card_view picks by style modulo the array's size, so adding a label also changes which label
// existing products get.
constexpr std::array<std::string_view, 4> kDeliveries{"무료배송", "배송비 3,000원", "배송비 2,500원",
                                                      "오늘출발"};

}  // namespace

std::string seller_url(const Product& product) {
    // One style in three links to the store's front page and the rest to a product page: style 5
    // gives the first, style 6 the second. The MID is in nvMid either way, while the product page
    // also shows channel_no, a different number.
    if (product.style % 3 == 2) {
        return store_root(product) + "?nvMid=" + product.mid + "&trk=" + product.opaque.substr(0, 8);
    }
    return store_root(product) + "/products/" + product.channel_no + "?nvMid=" + product.mid +
           "&trk=" + product.opaque.substr(0, 8);
}

// Builds the card's view for one entry. ordered_json keeps insertion order, so the keys come out
// in the order in which they are set here.
ordered_json card_view(const PageEntry& entry, const std::string& keyword) {
    const Product& product = entry.product;
    ordered_json view;
    view["kind"] = entry.ad ? "ad" : "organic";
    if (entry.ad) {
        view["label"] = ad_label_name(entry.label);
    }
    view["title"] = product.title;
    view["price"] = format_won(product.price);
    view["delivery"] = std::string(kDeliveries[static_cast<std::size_t>(product.style % kDeliveries.size())]);
    view["mall"] = product.mall;
    // No reviews gives an empty text and not a zero, unlike purchases, which are formatted even at
    // 0.
    view["reviews"] = product.reviews == 0 ? std::string() : format_won(product.reviews);
    view["purchases"] = format_won(product.purchases);
    view["registered"] = product.registered;
    view["image"] = image_src(product);
    add_view_links(view, entry, keyword);

    // Created as objects explicitly: a default value is null, and a card without attributes would
    // then be written as null instead of {}.
    ordered_json card_attrs = ordered_json::object();
    ordered_json inner_attrs = ordered_json::object();
    if (!entry.ad) {
        // Holds the position in the list and no id, so an organic card has a tracking attribute
        // that says nothing about the product.
        card_attrs["data-nclick"] = "N=a:lst*N.item,r:" + std::to_string(entry.local_rank);
    }
    if (product.carrier == Carrier::card_attr) {
        card_attrs["data-shp-contents-id"] = product.mid;
        card_attrs["data-shp-contents-type"] = "nv_mid";
    }
    if (product.carrier == Carrier::data_nv_mid) {
        inner_attrs["data-nv-mid"] = product.mid;
    }
    // The other half of the markup-only products; those with the MID in the image address get no
    // data-i.
    if (product.carrier == Carrier::markup_only && !mid_in_image(product)) {
        inner_attrs["data-i"] = product.mid;
    }
    view["cardAttrs"] = std::move(card_attrs);
    view["innerAttrs"] = std::move(inner_attrs);
    // Framework data of the card that names other products: a decoy's MID inside a longer
    // number under an id key, a cross-sold product's MID under keys that are no product id.
    ordered_json card_props = ordered_json::object();
    // Starts at 7, so the wrapping digits come from other divisors than the first ones in
    // mall_link.
    int salt = 7;
    for (const std::string& victim : product.decoy_mids) {
        std::string longer;
        longer += style_digit(product, salt++);
        longer += victim;
        longer += style_digit(product, salt++);
        card_props["refs"]["mallProductNo"] = longer;
    }
    for (const std::string& other : product.cross_sell_mids) {
        // The other product's MID appears once as a number, where it can be one, and once as text.
        // Taking any long number for an id would report a product that this card does not sell.
        card_props["crossSell"] =
            ordered_json{{"price", mid_value(other)}, {"refCode", other}, {"label", "함께 사면 좋은 상품"}};
    }
    view["cardProps"] = std::move(card_props);
    if (product.carrier == Carrier::framework_props) {
        ordered_json item;
        // An even style gives the MID as text under nvMid, an odd one under productNo, as a number
        // where mid_value allows it. In product_record, productNo holds the channel number
        // instead, so the key alone does not settle what the value is.
        if (product.style % 2 == 0) {
            item["nvMid"] = product.mid;
        } else {
            item["productNo"] = mid_value(product.mid);
        }
        item["productTitle"] = product.title;
        item["price"] = product.price;
        item["mallName"] = product.mall;
        // The framework keeps props on every element; the item sits on the card or its title link.
        view["props"] =
            ordered_json{{"item", std::move(item)}, {"on", product.style % 3 == 1 ? "title" : "card"}};
    } else {
        // The key is present for every carrier, with null meaning that there are no framework
        // props.
        view["props"] = nullptr;
    }
    return view;
}

// Builds the data record for one entry, with key names and value types that vary by style, so that
// a reader cannot rely on a single layout.
ordered_json product_record(const PageEntry& entry, const std::string& keyword) {
    const Product& product = entry.product;
    ordered_json record;
    // For an organic entry this is the MID itself, and it stays even when without_ids drops the
    // keys below.
    record["id"] = entry.ad ? "nad-" + product.opaque.substr(0, 12) : product.mid;
    // A product known only from the page state keeps a plain id there, or nothing could find it.
    const bool state_only = !entry.ad && product.carrier == Carrier::page_state;
    // Style 3 would wrap the MID in an array, so a product found only in the page state falls back
    // to 0, a plain nvMid: style 9 gives 9 % 6 = 3 and then 0.
    const int id_style = state_only && product.style % 6 == 3 ? 0 : product.style % 6;
    // One style in 50, such as 49 or 99, loses the id keys. Ads keep them because their id is not
    // the MID, and page-state products because the card does not give it.
    const bool without_ids = !entry.ad && !state_only && product.style % 50 == 49;
    if (!without_ids) {
        switch (id_style) {
            case 0:
                record["nvMid"] = product.mid;
                break;
            case 1:
                record["nvMid"] = product.mid;
                record["productNo"] = product.channel_no;
                break;
            case 2:
                // The zero and the empty text come before the real id, so a reader has to skip
                // blank values and not stop at the first id key.
                record["productId"] = 0;
                record["catalogId"] = "";
                record["mallProductId"] = mid_value(product.mid);
                break;
            case 3:
                record["catalogId"] = ordered_json::array({product.mid});
                break;
            case 4:
                // A null under the usual key; the MID follows under mid.
                record["nvMid"] = nullptr;
                record["mid"] = mid_value(product.mid);
                break;
            // The remaining style, 5: the key is in lower case, and a channel number stands beside
            // it that must not be taken for the MID.
            default:
                record["nvmid"] = product.mid;
                record["channelProductNo"] = product.channel_no;
                break;
        }
    }
    // The tens digit of the style picks the key: 0 to 6 give productTitle, 7 and 8 title, 9 name.
    // Style 185 has tens digit 8 and uses title.
    const int title_style = (product.style / 10) % 10;
    const char* title_key = title_style < 7 ? "productTitle" : title_style < 9 ? "title" : "name";
    record[title_key] = product.title;
    // The price is text for an even style and a number for an odd one, while lowPrice below is a
    // number in both cases.
    if (product.style % 2 == 0) {
        record["price"] = std::to_string(product.price);
    } else {
        record["price"] = product.price;
    }
    record["lowPrice"] = product.price;
    record["mallName"] = product.mall;
    record["imageUrl"] = image_src(product);
    // Style 15 gives 15 / 7 = 2 and takes the default branch. Only case 0 shows the seller's
    // address; the other two give the opaque link.
    switch ((product.style / 7) % 3) {
        case 0:
            record["mallProductUrl"] = seller_url(product);
            break;
        case 1:
            record["crUrl"] = opaque_link(product);
            break;
        default:
            record["productUrl"] = "/catalog/" + product.mid;  // relative: not taken as the link
            record["crUrl"] = opaque_link(product);
            break;
    }
    record["reviewCount"] = product.reviews;
    record["purchaseCnt"] = product.purchases;
    record["openDate"] = product.registered;
    if (entry.ad) {
        // Ads are marked in two ways: a text id with a true flag, or a numeric id with "Y" under
        // another key.
        if (product.style % 2 == 0) {
            record["adId"] = "nad-a001-" + product.opaque.substr(0, 10);
            record["isAd"] = true;
        } else {
            record["adId"] = 7000000 + product.style;
            record["ad"] = "Y";
        }
    } else {
        // An organic record may lack adId or hold an empty text, null, 0 or false there. The key
        // being present therefore does not make it an ad; its value has to be looked at.
        switch (product.style % 5) {
            case 0:
                break;
            case 1:
                record["adId"] = "";
                break;
            case 2:
                record["adId"] = nullptr;
                break;
            case 3:
                record["adId"] = 0;
                break;
            default:
                record["adId"] = false;
                break;
        }
        record["isAd"] = false;
        // Only some organic records state their rank, and ads never do, so a reader cannot count
        // on the key.
        if (product.style % 3 == 0) {
            record["rank"] = entry.rank;
        }
    }
    record["ui"] = card_view(entry, keyword);
    return record;
}

// Maps each role of a page element to a class name for the given variant. The variant indexes the
// table unchecked, so it has to lie between 0 and kVariantCount - 1.
ordered_json variant_classes(int variant, std::uint64_t seed) {
    using Pairs = std::vector<std::pair<const char*, const char*>>;
    // The tables do not all hold the same roles: wrap exists only in the third and adMark only in
    // the fourth, so those keys are missing from the result for other variants.
    static const std::array<Pairs, kVariantCount> bases{{
        {{"list", "basicList_list_basis"},  {"item", "product_item"},           {"adItem", "adProduct_item"},
         {"inner", "product_inner"},        {"imgArea", "product_img_area"},    {"thumb", "thumbnail_thumb"},
         {"img", "thumbnail_img"},          {"info", "product_info_area"},      {"titleBox", "product_title"},
         {"titleLink", "product_link"},     {"priceBox", "product_price_area"}, {"price", "price_price"},
         {"priceNum", "price_num"},         {"delivery", "price_delivery"},     {"etc", "product_etc_box"},
         {"mallArea", "product_mall_area"}, {"mallLink", "product_mall"},       {"badge", "ad_badge"},
         {"badgeClass", "product_adBadge"}, {"advertise", "product_advertise"}, {"label", "product_ad_label"},
         {"skeleton", "product_skeleton"},  {"template", "product_item"}},
        {{"list", "basicList_list"},
         {"item", "basicList_item"},
         {"adItem", "basicList_item"},
         {"inner", "basicList_inner"},
         {"imgArea", "basicList_img_area"},
         {"thumb", "thumbnail_thumb"},
         {"img", "thumbnail_image"},
         {"info", "basicList_info_area"},
         {"titleBox", "basicList_title"},
         {"titleLink", "basicList_link"},
         {"priceBox", "basicList_price_area"},
         {"price", "price_reload"},
         {"priceNum", "price_num"},
         {"delivery", "basicList_delivery"},
         {"etc", "basicList_etc_box"},
         {"mallArea", "basicList_mall_area"},
         {"mallLink", "basicList_mall"},
         {"badge", "ad_badge"},
         {"badgeClass", "basicList_adBadge"},
         {"advertise", "basicList_advertise"},
         {"label", "basicList_ad_label"},
         {"skeleton", "basicList_skeleton"},
         {"template", "basicList_item"}},
        {{"list", "productList_list"},
         {"wrap", "list_basis"},
         {"item", "product_item"},
         {"adItem", "adProduct_item"},
         {"inner", "product_card"},
         {"imgArea", "product_thumb_area"},
         {"thumb", "product_thumb"},
         {"img", "product_img"},
         {"info", "product_info"},
         {"titleBox", "product_title"},
         {"titleLink", "product_title_link"},
         {"priceBox", "product_price"},
         {"price", "product_price_value"},
         {"priceNum", "product_num"},
         {"delivery", "product_delivery"},
         {"etc", "product_etc"},
         {"mallArea", "product_mall_area"},
         {"mallLink", "product_mall_link"},
         {"badge", "ad_badge"},
         {"badgeClass", "product_adBadge"},
         {"advertise", "product_advertise"},
         {"label", "product_label"},
         {"skeleton", "product_skeleton"},
         {"template", "product_item"}},
        {{"list", "searchList_grid"},
         {"item", "productCard_article"},
         {"adItem", "productCard_article"},
         {"adMark", "adProduct_card"},
         {"inner", "productCard_inner"},
         {"imgArea", "productCard_thumb_area"},
         {"thumb", "productCard_thumb"},
         {"img", "productCard_img"},
         {"info", "productCard_body"},
         {"titleBox", "productCard_name"},
         {"titleLink", "productCard_name_link"},
         {"priceBox", "productCard_price"},
         {"price", "productCard_price_value"},
         {"priceNum", "productCard_num"},
         {"delivery", "productCard_delivery"},
         {"etc", "productCard_etc"},
         {"mallArea", "productCard_mall_area"},
         {"mallLink", "productCard_mall"},
         {"badge", "ad_badge"},
         {"badgeClass", "productCard_adBadge"},
         {"advertise", "productCard_advertise"},
         {"label", "productCard_label"},
         {"skeleton", "productCard_skeleton"},
         {"template", "productCard_article"}},
    }};
    // Shared by all variants, though the suffixes still differ because the variant goes into the
    // seed. None of these keys occurs in the tables above, so nothing is overwritten.
    static const Pairs bar{{"pagination", "pagination_pagination"},
                           {"pageNum", "pagination_num"},
                           {"pageBtn", "pagination_btn_page"},
                           {"pageCurrent", "pagination_current"},
                           {"pageOn", "pagination_on"},
                           {"prev", "pagination_prev"},
                           {"next", "pagination_next"},
                           {"container", "style_container"},
                           {"content", "style_content"},
                           {"sentinel", "style_loading"},
                           {"error", "style_error"}};
    ordered_json classes;
    auto add = [&](const char* key, const char* base) {
        // Seeded by the base name and not by the key, so roles with the same base get the same
        // class. In the second table item, adItem and template all use basicList_item and end up
        // equal.
        SeededRandom random(derive_seed(seed, base, static_cast<std::uint64_t>(variant)));
        // The name is the base, two underscores and a drawn suffix, as in product_item__Ab3xY. The
        // base stays readable while the suffix depends on the seed and the variant.
        classes[key] = std::string(base) + "__" +
                       random.text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 5);
    };
    for (const auto& [key, base] : bases[static_cast<std::size_t>(variant)]) {
        add(key, base);
    }
    for (const auto& [key, base] : bar) {
        add(key, base);
    }
    return classes;
}

}  // namespace tallyo::site
