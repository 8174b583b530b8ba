// The parts of a request URL the request meter looks at, read the way the portal's own query
// strings are meant: "+" is a blank, blank values count as absent, the first value wins.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallyo::engine {

// A request URL split for counting.
struct MeterUrl {
    std::string host;                          // lower-cased; empty for an unparsable URL
    std::string path;                          // as sent, not decoded
    std::map<std::string, std::string> query;  // decoded first non-blank value of each key

    // The decoded value of `key`, if it has a non-blank one.
    std::optional<std::string> value(const std::string& key) const;
    // `key` as a whole number (surrounding blanks allowed), if it is one.
    std::optional<int> number(const std::string& key) const;
    // `query`, else `origQuery`, else empty.
    std::string search_query() const;
};

// Splits `url`; never throws.
MeterUrl parse_meter_url(std::string_view url);

}  // namespace tallyo::engine
