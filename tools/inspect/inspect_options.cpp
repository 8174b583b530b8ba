/*
 * Turns the command line into an InspectOptions, or into the text of the first error met. The
 * parser walks the arguments once, checking each value as it is taken, and checks what depends on
 * several options only after the walk, so options may come in any order. A repeated option
 * replaces its earlier value.
 */
#include "inspect_options.h"

#include <cctype>
#include <optional>

namespace tallyo::inspect {
namespace {

std::optional<int> whole_number(const std::string& text) {
    // At most six digits, so std::stoi can neither overflow nor throw. Signs and spaces are
    // refused below, while leading zeros pass: "007" gives 7.
    if (text.empty() || text.size() > 6) {
        return std::nullopt;
    }
    for (char character : text) {
        // The cast matters for bytes above 127, such as UTF-8 text: a negative char is undefined
        // behaviour for std::isdigit.
        if (!std::isdigit(static_cast<unsigned char>(character))) {
            return std::nullopt;
        }
    }
    return std::stoi(text);
}

}  // namespace

const char* inspect_usage() {
    return "usage: tallyo-inspect --keyword K [--size 40|80|120] [--pages 1,2,5] [--mid MID]\n"
           "       tallyo-inspect --search --keyword K --mid MID [--max-rank N] [--url U]";
}

std::variant<InspectOptions, std::string> parse_inspect_options(const std::vector<std::string>& arguments) {
    InspectOptions options;
    bool keyword_seen = false;
    for (size_t index = 0; index < arguments.size(); ++index) {
        const std::string& name = arguments[index];
        if (name == "--search") {
            options.search = true;
            continue;
        }
        if (name != "--keyword" && name != "--size" && name != "--pages" && name != "--mid" &&
            name != "--max-rank" && name != "--url") {
            return "unknown argument: " + name;
        }
        if (index + 1 >= arguments.size()) {
            return "argument " + name + ": expected one value";
        }
        // Takes the next argument whatever it looks like, so "--keyword --search" looks for the
        // word "--search".
        const std::string& value = arguments[++index];
        if (name == "--keyword") {
            options.keyword = value;
            // An empty keyword counts as not given and fails the check after the loop.
            keyword_seen = !value.empty();
        } else if (name == "--size") {
            const std::optional<int> size = whole_number(value);
            if (!size || (*size != 40 && *size != 80 && *size != 120)) {
                return "argument --size: expected 40, 80 or 120, got '" + value + "'";
            }
            options.size = *size;
        } else if (name == "--max-rank") {
            const std::optional<int> rank = whole_number(value);
            if (!rank || *rank < 1 || *rank > 400) {
                return "argument --max-rank: expected a rank from 1 to 400, got '" + value + "'";
            }
            options.max_rank = *rank;
        } else if (name == "--url") {
            options.url = value;
        } else if (name == "--pages") {
            // Clears the pages held so far, so the list given replaces them instead of adding to
            // them.
            options.pages.clear();
            size_t start = 0;
            // With <= an empty last piece is still looked at: for "1," start becomes 2, the
            // length, and the empty part is refused. "1,2,5" gives 1, 2 and 5, in the order
            // written and with duplicates kept.
            while (start <= value.size()) {
                const size_t comma = value.find(',', start);
                const std::string part =
                    value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                const std::optional<int> page = whole_number(part);
                if (!page || *page < 1) {
                    return "argument --pages: expected page numbers from 1 joined by commas, got '" + value +
                           "'";
                }
                options.pages.push_back(*page);
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
        } else {
            // The id stays text, since 20 digits can exceed a 64-bit integer. An empty value is
            // refused.
            bool all_digits = !value.empty() && value.size() <= 20;
            for (char character : value) {
                all_digits = all_digits && std::isdigit(static_cast<unsigned char>(character));
            }
            if (!all_digits) {
                return "argument --mid: expected the product's digits, got '" + value + "'";
            }
            options.mid = value;
        }
    }
    if (!keyword_seen) {
        return "the following arguments are required: --keyword";
    }
    // Checked after the loop because --mid may follow --search.
    if (options.search && options.mid.empty()) {
        return "--search needs the product: --mid";
    }
    return options;
}

}  // namespace tallyo::inspect
