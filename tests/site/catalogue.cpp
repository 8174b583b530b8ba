/*
 * Builds a repeatable product list for one keyword and lays it out as results pages with
 * advertisements among the organic cards. The constructor does the lasting work: it reserves
 * planted MIDs, generates a product per rank, puts planted ones in place and adds decoys. After
 * that the object is only read, and page() works out each page afresh from the stored products and
 * derived seeds. The truth functions call page() too, so their advertisements match the layout.
 */
#include "catalogue.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "product_words.h"
#include "site_random.h"

namespace tallyo::site {
namespace {

// Letters only, so a token drawn from it cannot contain a generated MID, which is all digits.
constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Relative weights of the carriers among generated organic products, in declaration order.
constexpr std::array<int, 12> kCarrierWeights{18, 16, 10, 6, 6, 8, 8, 8, 5, 6, 4, 5};

// Takes each weight off the draw until the rest fits; the weights add up to 100. A draw of 40
// passes 18 (22 left) and 16 (6 left), then falls under 10: tracking_percent. Weights and
// all_carriers() are matched by position, so both must keep the same order.
Carrier draw_carrier(SeededRandom& random) {
    int total = 0;
    for (int weight : kCarrierWeights) {
        total += weight;
    }
    int draw = static_cast<int>(random.below(static_cast<std::uint64_t>(total)));
    for (std::size_t index = 0; index < kCarrierWeights.size(); ++index) {
        if (draw < kCarrierWeights[index]) {
            return all_carriers()[index];
        }
        draw -= kCarrierWeights[index];
    }
    return Carrier::catalog_link;
}

// The advertisement labels each markup variant uses.
const std::vector<AdLabel>& variant_labels(int variant) {
    static const std::array<std::vector<AdLabel>, kVariantCount> labels{{
        {AdLabel::badge, AdLabel::text_korean},
        {AdLabel::badge_class, AdLabel::text_ad, AdLabel::badge},
        {AdLabel::advertise, AdLabel::badge},
        {AdLabel::badge, AdLabel::text_korean, AdLabel::badge_class},
    }};
    return labels[static_cast<std::size_t>(variant)];
}

}  // namespace

const char* ad_label_name(AdLabel label) {
    switch (label) {
        case AdLabel::badge:
            return "badge";
        case AdLabel::badge_class:
            return "badge_class";
        case AdLabel::advertise:
            return "advertise";
        case AdLabel::text_korean:
            return "text_korean";
        case AdLabel::text_ad:
            return "text_ad";
    }
    return "badge";
}

std::string format_won(int price) {
    std::string digits = std::to_string(price);
    std::string result;
    const int length = static_cast<int>(digits.size());
    for (int index = 0; index < length; ++index) {
        // Puts a comma where a multiple of three digits remains: index 2 for 12900. The index test
        // keeps 129000 from starting with one.
        if (index > 0 && (length - index) % 3 == 0) {
            result.push_back(',');
        }
        result.push_back(digits[static_cast<std::size_t>(index)]);
    }
    return result;
}

Catalogue::Catalogue(std::string keyword, KeywordSetup setup)
    : keyword_(std::move(keyword)), setup_(std::move(setup)), seed_(seed_from_text(keyword_)) {
    variant_ = setup_.variant.value_or(static_cast<int>(seed_ % kVariantCount));
    // A variant outside 0..3 moves to the nearest end, so 7 becomes 3; variant_labels() uses it as
    // an array index without a check.
    variant_ = std::clamp(variant_, 0, kVariantCount - 1);
    const int total = std::max(0, setup_.total);

    // Planted MIDs are reserved first so that no generated product takes one of them.
    for (const PlantedProduct& planted : setup_.products) {
        used_mids_.push_back(planted.mid);
    }
    for (const PlantedAd& planted : setup_.ads) {
        used_mids_.push_back(planted.mid);
    }
    // Sorted because fresh_mid() searches this list by halves; the insertions below keep that
    // order.
    std::sort(used_mids_.begin(), used_mids_.end());

    products_.reserve(static_cast<std::size_t>(total));
    for (int rank = 1; rank <= total; ++rank) {
        // Seeding by rank, not from one running generator, makes a product's details independent
        // of how many ranks follow it.
        Product product = make_product(derive_seed(seed_, "product", static_cast<std::uint64_t>(rank)));
        used_mids_.insert(std::upper_bound(used_mids_.begin(), used_mids_.end(), product.mid), product.mid);
        products_.push_back(std::move(product));
    }

    for (const PlantedProduct& planted : setup_.products) {
        if (planted.rank < 1 || planted.rank > total) {
            continue;
        }
        // The seed comes from the MID alone, so moving a planted product to another rank of this
        // keyword keeps its generated price, shop and other details.
        Product product = make_product(derive_seed(seed_from_text(planted.mid), "planted"));
        product.mid = planted.mid;
        if (planted.carrier) {
            product.carrier = *planted.carrier;
        }
        if (!planted.title.empty()) {
            product.title = planted.title;
        }
        product.planted = true;
        // Replaces the generated product, so the total stays the same; of two planted at one rank,
        // the later stays.
        products_[static_cast<std::size_t>(planted.rank - 1)] = std::move(product);
    }

    // Some cards hold their predecessor's MID inside a longer number.
    for (int rank = 2; rank <= total; ++rank) {
        // Runs after planting so that the predecessor's final MID is used. For rank 5 the card is
        // at index 4 and the MID comes from index 3; rank 1 has no predecessor.
        if (derive_seed(seed_, "decoy", static_cast<std::uint64_t>(rank)) % 12 == 0) {
            const std::string victim = products_[static_cast<std::size_t>(rank - 2)].mid;
            products_[static_cast<std::size_t>(rank - 1)].decoy_mids.push_back(victim);
        }
    }
    for (const PlantedDecoy& decoy : setup_.decoys) {
        if (decoy.rank >= 1 && decoy.rank <= total) {
            products_[static_cast<std::size_t>(decoy.rank - 1)].decoy_mids.push_back(decoy.mid);
        }
    }
}

std::string Catalogue::fresh_mid(std::uint64_t draw_seed) const {
    SeededRandom random(draw_seed);
    while (true) {
        std::string mid = random.digits(random.range(10, 12));
        if (!std::binary_search(used_mids_.begin(), used_mids_.end(), mid)) {
            return mid;
        }
    }
}

Product Catalogue::make_product(std::uint64_t product_seed) const {
    SeededRandom random(product_seed);
    Product product;
    // fresh_mid() gets a seed of its own, so however often it redraws, the fields below keep their
    // values. Those share one generator, and moving a draw changes the fields after it.
    product.mid = fresh_mid(random.next());
    product.title = product_title(random, keyword_);
    product.price = random.range(30, 15000) * 100;
    product.mall = shop_name(random);
    if (setup_.lone_surrogates) {
        product.title += kLoneHighSurrogate;
        product.mall = kLoneLowSurrogate + product.mall;
    }
    product.store_slug = store_slug(random);
    product.channel_no = random.digits(random.range(7, 9));
    product.carrier = draw_carrier(random);
    product.reviews = random.chance(1, 5) ? 0 : random.range(1, 25000);
    product.purchases = random.range(0, 9000);
    const int month = random.range(1, 12);
    product.registered = std::to_string(random.range(2018, 2024)) + "." + (month < 10 ? "0" : "") +
                         std::to_string(month) + ".";
    product.image_token = random.text("0123456789abcdef", 12);
    product.opaque = random.text(kTokenAlphabet, random.range(18, 30));
    product.style = static_cast<int>(random.below(1000));
    return product;
}

const Product& Catalogue::organic(int rank) const {
    if (rank < 1 || rank > total()) {
        throw std::out_of_range("organic rank " + std::to_string(rank) + " outside 1.." +
                                std::to_string(total()));
    }
    return products_[static_cast<std::size_t>(rank - 1)];
}

// Scans in rank order, so a MID planted at several ranks gives the lowest.
std::optional<int> Catalogue::rank_of(const std::string& mid) const {
    for (std::size_t index = 0; index < products_.size(); ++index) {
        if (products_[index].mid == mid) {
            return static_cast<int>(index) + 1;
        }
    }
    return std::nullopt;
}

// The first matching entry wins, so one with size 0 hides a later one for a particular size. A
// negative limit counts as zero, and without a match the page is full size.
int Catalogue::page_limit(int paging_index, int paging_size) const {
    for (const PageLimit& limit : setup_.page_limits) {
        if (limit.page == paging_index && (limit.size == 0 || limit.size == paging_size)) {
            return std::max(0, limit.organic);
        }
    }
    return paging_size;
}

int Catalogue::page_count(int paging_size) const {
    if (paging_size <= 0) {
        return 0;
    }
    // Rounds up: with 80 per page, 1200 products give 15 pages and 1201 give 16.
    return (total() + paging_size - 1) / paging_size;
}

PageLayout Catalogue::page(int paging_index, int paging_size) const {
    PageLayout layout;
    layout.paging_index = paging_index;
    layout.paging_size = paging_size;
    if (paging_index < 1 || paging_size < 1) {
        return layout;
    }
    // Page 3 of 40 starts at rank 81 and ends at 120, or at 105 with a limit of 25. The
    // multiplication is done in long long because a large page number would overflow int.
    const long long first = static_cast<long long>(paging_index - 1) * paging_size + 1;
    const long long last = std::min<long long>({static_cast<long long>(paging_index) * paging_size, total(),
                                                first - 1 + page_limit(paging_index, paging_size)});
    // A page past the last product, or one limited to zero, has no cards at all, not even
    // advertisements.
    if (last < first) {
        return layout;
    }
    const int organic_count = static_cast<int>(last - first + 1);

    // Page and size form one number, 2080 for page 2 of 80, so the same request repeats its
    // advertisements while another size draws its own.
    SeededRandom random(
        derive_seed(seed_, "ads", static_cast<std::uint64_t>(paging_index) * 1000 + paging_size));
    // Organic positions (0-based on the page) before which an advertisement block stands.
    std::vector<std::pair<int, int>> blocks;  // position, number of ads
    // Positions rise strictly, which lets the card loop below step through the blocks once.
    blocks.emplace_back(0, random.range(2, 4));
    for (int position = random.range(8, 13); position < organic_count; position += random.range(18, 26)) {
        blocks.emplace_back(position, random.range(1, 2));
    }

    const std::vector<AdLabel>& labels = variant_labels(variant_);
    std::vector<PlantedAd> planted;
    for (const PlantedAd& ad : setup_.ads) {
        if (ad.page == paging_index && (ad.size == 0 || ad.size == paging_size)) {
            planted.push_back(ad);
        }
    }

    int ad_index = 0;
    // Must be called in display order, since each call draws from the page's shared generator and
    // moves ad_index on. Planted advertisements take the first slots in setup order, and those
    // beyond the last slot get no card. The opening block gives at least two slots.
    auto make_ad = [&]() {
        PageEntry entry;
        entry.ad = true;
        entry.label = labels[random.below(labels.size())];
        const std::uint64_t ad_seed = random.next();
        if (ad_index < static_cast<int>(planted.size())) {
            entry.product = make_product(ad_seed);
            entry.product.mid = planted[static_cast<std::size_t>(ad_index)].mid;
            entry.product.planted = true;
            if (auto rank = rank_of(entry.product.mid)) {
                entry.carried_rank = *rank;
                entry.product.title = organic(*rank).title;
            }
        } else if (random.chance(1, 2)) {
            // An advertisement for a product that is also listed organically nearby.
            const int low = static_cast<int>(std::max<long long>(1, first - 20));
            // The window reaches 20 ranks past both ends of the page, cut to existing ranks: 61 to
            // 140 for page 3 of 40 with 1200 products.
            const int high = static_cast<int>(std::min<long long>(total(), last + 20));
            const int carried = random.range(low, high);
            entry.product = organic(carried);
            entry.product.decoy_mids.clear();
            entry.carried_rank = carried;
        } else {
            entry.product = make_product(ad_seed);
        }
        // Advertisements carry their MID in plain links.
        entry.product.carrier = random.chance(1, 2) ? Carrier::catalog_link : Carrier::nvmid_param;
        // A separate generator gives even a copied product its own token here, without using up a
        // draw of the page's generator.
        entry.product.opaque = SeededRandom(ad_seed).text(kTokenAlphabet, 24);
        ++ad_index;
        return entry;
    };

    std::size_t block = 0;
    for (int position = 0; position < organic_count; ++position) {
        while (block < blocks.size() && blocks[block].first == position) {
            for (int count = 0; count < blocks[block].second; ++count) {
                layout.entries.push_back(make_ad());
            }
            ++block;
        }
        PageEntry entry;
        // Advertisements do not count: on page 3 of 40, position 4 is rank 85 and local rank 5
        // whatever stands before it.
        entry.rank = static_cast<int>(first) + position;
        entry.local_rank = position + 1;
        entry.product = organic(entry.rank);
        layout.entries.push_back(std::move(entry));
    }
    layout.organic_count = organic_count;
    return layout;
}

nlohmann::ordered_json Catalogue::truth_json(int max_rank) const {
    nlohmann::ordered_json truth;
    truth["query"] = keyword_;
    truth["variant"] = variant_;
    truth["total"] = total();
    nlohmann::ordered_json organic_list = nlohmann::ordered_json::array();
    const int limit = std::min(max_rank, total());
    for (int rank = 1; rank <= limit; ++rank) {
        const Product& product = organic(rank);
        organic_list.push_back({{"rank", rank},
                                {"mid", product.mid},
                                {"carrier", carrier_name(product.carrier)},
                                {"title", product.title},
                                {"planted", product.planted},
                                {"decoy_mids", product.decoy_mids}});
    }
    truth["organic"] = std::move(organic_list);
    nlohmann::ordered_json ads = nlohmann::ordered_json::array();
    for (int size : {40, 80, 120}) {
        // Covers each page whose first rank is within the limit: for 100, three pages of 40, two
        // of 80 and one of 120. The last page's advertisements are listed in full.
        for (int index = 1; (index - 1) * size < limit; ++index) {
            for (const PageEntry& entry : page(index, size).entries) {
                if (entry.ad) {
                    ads.push_back({{"pagingIndex", index},
                                   {"pagingSize", size},
                                   {"mid", entry.product.mid},
                                   {"carried_rank", entry.carried_rank},
                                   {"label", ad_label_name(entry.label)}});
                }
            }
        }
    }
    truth["ads"] = std::move(ads);
    return truth;
}

nlohmann::ordered_json Catalogue::page_truth_json(int paging_index, int paging_size) const {
    // Laid out again from the same seeds, so it equals any other call for this page and size. A
    // page without cards gives a zero count and an empty list.
    const PageLayout layout = page(paging_index, paging_size);
    nlohmann::ordered_json truth;
    truth["query"] = keyword_;
    truth["variant"] = variant_;
    truth["pagingIndex"] = paging_index;
    truth["pagingSize"] = paging_size;
    truth["organic_count"] = layout.organic_count;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const PageEntry& entry : layout.entries) {
        if (entry.ad) {
            entries.push_back({{"type", "ad"},
                               {"mid", entry.product.mid},
                               {"title", entry.product.title},
                               {"carried_rank", entry.carried_rank},
                               {"label", ad_label_name(entry.label)}});
        } else {
            entries.push_back({{"type", "organic"},
                               {"rank", entry.rank},
                               {"local_rank", entry.local_rank},
                               {"mid", entry.product.mid},
                               {"carrier", carrier_name(entry.product.carrier)},
                               {"title", entry.product.title},
                               {"decoy_mids", entry.product.decoy_mids}});
        }
    }
    truth["entries"] = std::move(entries);
    return truth;
}

}  // namespace tallyo::site
