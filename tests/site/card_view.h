// The data behind one card: the product record the page state and the search API carry (with the
// id and link keys the engine converts), and inside it the view the page script renders the card
// from (links, attributes and framework properties placed by the product's carrier).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "catalogue.h"

namespace tallyo::site {

// The product record of one page entry, with its view under "ui".
nlohmann::ordered_json product_record(const PageEntry& entry, const std::string& keyword);

// The view of one page entry: what the page script needs to draw the card.
nlohmann::ordered_json card_view(const PageEntry& entry, const std::string& keyword);

// The class names of a markup variant, each with its build hash suffix ("product_item__a1B2c").
nlohmann::ordered_json variant_classes(int variant, std::uint64_t seed);

// The seller's product address of `product`, holding its MID as nvMid.
std::string seller_url(const Product& product);

}  // namespace tallyo::site
