// The command line of tallyo-inspect.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace tallyo::inspect {

struct InspectOptions {
    std::string keyword;
    int size = 80;              // results per page: 40, 80 or 120
    std::vector<int> pages{1};  // reached in this order; page 1 is loaded as a document first
    std::string mid;            // the product to find; empty: none
    bool search = false;        // one whole row search instead of pages
    int max_rank = 400;         // --search: the last rank searched, 1 to 400
    std::string url;            // --search: the product's address, as the input row gives it
};

// The usage line of both forms: pages, and --search.
const char* inspect_usage();

// The options, or the reason they are wrong.
std::variant<InspectOptions, std::string> parse_inspect_options(const std::vector<std::string>& arguments);

}  // namespace tallyo::inspect
