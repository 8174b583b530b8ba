// Reading the browser's JSON text: Chrome writes strings cut inside a surrogate pair as unpaired
// "\ud83d" escapes, which strict parsers refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallyo::cdp::detail {

// `text` with every unpaired UTF-16 surrogate escape (\uD800-\uDFFF without its partner) turned
// into \uFFFD; paired escapes, escaped backslashes and everything else stay as they are.
std::string replace_lone_surrogates(std::string_view text);

// The top-level integer "id" of a message that could not be parsed, when one can be found.
std::optional<std::int64_t> find_message_id(std::string_view text);

}  // namespace tallyo::cdp::detail

namespace tallyo::cdp {

// Parses JSON text the browser or a page wrote (a reply, JSON.stringify's output, a response
// body), reading a lone surrogate escape as U+FFFD. A discarded value when the text still is no
// JSON.
nlohmann::json parse_browser_json(std::string_view text);

}  // namespace tallyo::cdp
