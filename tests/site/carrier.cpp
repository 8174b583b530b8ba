/*
 * Maps carriers to and from their names through one table, and supplies the text encodings that
 * can wrap an address or id inside another string. The two lookups and the carrier list read the
 * same table, so its rows and their order decide all three. The encoders are independent: each
 * takes text and returns a new string.
 */
#include "carrier.h"

#include <array>
#include <utility>

#include <QByteArray>
#include <nlohmann/json.hpp>

namespace tallyo::site {
namespace {

// Kept in the enum's declaration order: all_carriers() copies this order, and code that picks from
// that list by position depends on it.
constexpr std::array<std::pair<Carrier, std::string_view>, 12> kNames{{
    {Carrier::catalog_link, "catalog_link"},
    {Carrier::nvmid_param, "nvmid_param"},
    {Carrier::tracking_percent, "tracking_percent"},
    {Carrier::tracking_html, "tracking_html"},
    {Carrier::tracking_json, "tracking_json"},
    {Carrier::tracking_base64, "tracking_base64"},
    {Carrier::data_nv_mid, "data_nv_mid"},
    {Carrier::card_attr, "card_attr"},
    {Carrier::markup_only, "markup_only"},
    {Carrier::framework_props, "framework_props"},
    {Carrier::page_state, "page_state"},
    {Carrier::shadowed_nvmid, "shadowed_nvmid"},
}};

QByteArray bytes(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string_view carrier_name(Carrier carrier) {
    for (const auto& [value, name] : kNames) {
        if (value == carrier) {
            return name;
        }
    }
    return "unknown";
}

std::optional<Carrier> carrier_from_name(std::string_view name) {
    for (const auto& [value, known] : kNames) {
        if (known == name) {
            return value;
        }
    }
    return std::nullopt;
}

const std::vector<Carrier>& all_carriers() {
    static const std::vector<Carrier> carriers = [] {
        std::vector<Carrier> result;
        for (const auto& entry : kNames) {
            result.push_back(entry.first);
        }
        return result;
    }();
    return carriers;
}

std::string percent_encode_times(std::string_view text, int times) {
    QByteArray value = bytes(text);
    // Each pass also encodes the percent signs of the one before: "/" becomes "%2F", then "%252F".
    // With zero times the text comes back unchanged.
    for (int step = 0; step < times; ++step) {
        value = value.toPercentEncoding();
    }
    return value.toStdString();
}

std::string base64_url(std::string_view text) {
    return bytes(text).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string html_escape(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 16);
    for (char character : text) {
        // Reading each input character once keeps the "&" of a reference just written from being
        // escaped again.
        switch (character) {
            case '&':
                result += "&amp;";
                break;
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '"':
                result += "&quot;";
                break;
            case '\'':
                result += "&#39;";
                break;
            default:
                result.push_back(character);
        }
    }
    return result;
}

std::string json_escape_slashes(std::string_view text) {
    // dump() leaves "/" and "&" alone and throws on invalid UTF-8. Those two are replaced
    // afterwards because dump() would double a backslash added before it.
    const std::string literal = nlohmann::json(std::string(text)).dump();
    std::string result;
    // Drop the surrounding quotes of the literal; keep its escapes.
    for (std::size_t index = 1; index + 1 < literal.size(); ++index) {
        const char character = literal[index];
        if (character == '/') {
            result += "\\/";
        } else if (character == '&') {
            result += "\\u0026";
        } else {
            result.push_back(character);
        }
    }
    return result;
}

}  // namespace tallyo::site
