// The simulated site's catalogue for one keyword: every organic product by rank, the advertisements
// of each results page, and the ground truth that tests compare an engine's ranks with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "carrier.h"

namespace tallyo::site {

// How an advertisement card shows that it is one.
enum class AdLabel {
    badge,        // a span whose class holds "ad_badge"
    badge_class,  // an element whose class holds "adBadge"
    advertise,    // an element whose class holds "advertise"
    text_korean,  // only the text "광고" as the card's first word
    text_ad,      // only the text "AD" as the card's first word
};

// The label's name in ground truth ("badge", …).
const char* ad_label_name(AdLabel label);

// One product as the site shows it (organic or advertised).
struct Product {
    std::string mid;  // 10 to 12 digits
    std::string title;
    int price = 0;           // won
    std::string mall;        // shop name shown on the card
    std::string store_slug;  // seller's store path
    std::string channel_no;  // the seller's own product number (/products/<n>)
    Carrier carrier = Carrier::catalog_link;
    int reviews = 0;
    int purchases = 0;
    std::string registered;  // "2023.05."
    std::string image_token;
    std::string opaque;                   // tracking token without any id in it
    int style = 0;                        // per-product draw steering markup and API field variations
    std::vector<std::string> decoy_mids;  // other MIDs this card holds inside longer numbers
    bool planted = false;
};

// One card of a results page, in display order.
struct PageEntry {
    bool ad = false;
    int rank = 0;        // organic rank over all pages; 0 for an advertisement
    int local_rank = 0;  // organic position on this page; 0 for an advertisement
    AdLabel label = AdLabel::badge;
    int carried_rank = 0;  // an advertisement for an organic product: that product's rank
    Product product;
};

// The cards of one results page.
struct PageLayout {
    int paging_index = 1;
    int paging_size = 40;
    int organic_count = 0;
    std::vector<PageEntry> entries;
};

// A product a scenario places at a rank.
struct PlantedProduct {
    std::string mid;
    int rank = 1;
    std::optional<Carrier> carrier;
    std::string title;  // empty: generated
};

// An advertisement a scenario makes carry a MID, on one page (size 0: every page size).
struct PlantedAd {
    std::string mid;
    int page = 1;
    int size = 0;
};

// A card (by organic rank) that a scenario makes hold `mid` inside a longer number.
struct PlantedDecoy {
    std::string mid;
    int rank = 1;
};

// A page (size 0: every size) that shows fewer organic cards than its range holds.
struct PageLimit {
    int page = 1;
    int size = 0;
    int organic = 0;
};

// Everything a scenario says about one keyword, resolved for one moment.
struct KeywordSetup {
    int total = 1200;            // organic products of the keyword
    std::optional<int> variant;  // markup variant 0..3; drawn from the keyword when absent
    std::vector<PlantedProduct> products;
    std::vector<PlantedAd> ads;
    std::vector<PlantedDecoy> decoys;
    std::vector<PageLimit> page_limits;
    bool lone_surrogates = false;  // titles end in half an emoji, shop names start with the other half
};

// Stand-ins in the catalogue's UTF-8 text for the two halves of a surrogate pair, which UTF-8
// cannot hold; the site's JSON writes them as unpaired "\ud83d" and "\ude00" escapes.
inline constexpr const char* kLoneHighSurrogate = "\uE000";
inline constexpr const char* kLoneLowSurrogate = "\uE001";

// The number of markup variants.
inline constexpr int kVariantCount = 4;

// A keyword's products, deterministic from the keyword text and its setup.
class Catalogue {
  public:
    // Builds the catalogue of `keyword` (the query text as the site received it).
    Catalogue(std::string keyword, KeywordSetup setup = {});

    // The query text.
    const std::string& keyword() const { return keyword_; }
    // The seed drawn from the keyword text.
    std::uint64_t seed() const { return seed_; }
    // The markup variant (0..3) of this keyword's pages.
    int variant() const { return variant_; }
    // The number of organic products.
    int total() const { return static_cast<int>(products_.size()); }
    // The organic product at `rank` (1-based); throws std::out_of_range outside 1..total().
    const Product& organic(int rank) const;
    // The organic rank of `mid`, or nothing.
    std::optional<int> rank_of(const std::string& mid) const;
    // The cards of page `paging_index` with `paging_size` results per page.
    PageLayout page(int paging_index, int paging_size) const;
    // The number of pages with at least one organic product.
    int page_count(int paging_size) const;

    // Ground truth: organic ranks (up to `max_rank`) with MID, carrier and decoys, and the
    // advertisements of every page of 40, 80 and 120 up to that rank.
    nlohmann::ordered_json truth_json(int max_rank) const;
    // Ground truth of one page: its cards in display order.
    nlohmann::ordered_json page_truth_json(int paging_index, int paging_size) const;

  private:
    Product make_product(std::uint64_t product_seed) const;
    std::string fresh_mid(std::uint64_t draw_seed) const;
    int page_limit(int paging_index, int paging_size) const;

    std::string keyword_;
    KeywordSetup setup_;
    std::uint64_t seed_ = 0;
    int variant_ = 0;
    std::vector<Product> products_;
    std::vector<std::string> used_mids_;  // sorted, for uniqueness
};

// "12,900" for 12900.
std::string format_won(int price);

}  // namespace tallyo::site
