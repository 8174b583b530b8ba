// Word lists for the simulated site's product titles, shop names and card texts.
#pragma once

#include <string>
#include <string_view>

#include "site_random.h"

namespace tallyo::site {

// A product title for `keyword`: brand, keyword, features and a model code.
std::string product_title(SeededRandom& random, std::string_view keyword);
// A shop name as a card shows it.
std::string shop_name(SeededRandom& random);
// A lower-case store path segment.
std::string store_slug(SeededRandom& random);
// A category path such as "디지털/가전 > 음향가전 > 이어폰".
std::string category_path(SeededRandom& random);

}  // namespace tallyo::site
