/*
 * Turns a parsed search answer into candidate records. The product list is walked in order, and
 * each object in it yields a link, a title, an advertisement flag and an identity built from its
 * first id and its normalised title. Fields are looked up under several alternative keys, and a
 * value of an unusable type is passed over in favour of the next key. Nothing is kept between
 * calls, so the result depends on the body alone.
 */
#include "engine/pacing/search_api_capture.h"

#include <algorithm>

#include <fmt/format.h>
#include <QList>
#include <QString>

#include "engine/rank_engine/text.h"

namespace tallyo::engine {
namespace {

// True for empty text too; the caller's length check is what rules that out.
bool all_digits(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char character) { return character >= '0' && character <= '9'; });
}

// The text form of one id value; empty for values that can name no product.
std::string id_text(const nlohmann::json& value) {
    if (value.is_string()) {
        return trim(value.get<std::string>());
    }
    // Unsigned is tested first because the integer test below is true for unsigned values as well,
    // and one beyond the signed range would come out wrong there. A negative number keeps its
    // minus sign and later fails the digit check.
    if (value.is_number_unsigned()) {
        return std::to_string(value.get<unsigned long long>());
    }
    if (value.is_number_integer()) {
        return std::to_string(value.get<long long>());
    }
    return {};  // null, false, fractions and containers never spell an id
}

// A key counts as set unless it is missing, null, an empty string, false or 0. The string "0" is
// set, and so is an array or object, even an empty one.
bool present_and_set(const nlohmann::json& product, const char* key) {
    const auto found = product.find(key);
    if (found == product.end() || found->is_null()) {
        return false;
    }
    if (found->is_string()) {
        return !found->get<std::string>().empty();
    }
    if (found->is_boolean()) {
        return found->get<bool>();
    }
    if (found->is_number()) {
        return found->get<double>() != 0.0;
    }
    return true;
}

// The first key with usable text wins, so a blank "productTitle" falls through to "title". A whole
// number such as 2080 becomes "2080"; fractions are skipped.
std::string first_title(const nlohmann::json& product) {
    for (const char* key : {"productTitle", "title", "name"}) {
        const auto found = product.find(key);
        if (found == product.end()) {
            continue;
        }
        std::string title;
        if (found->is_string()) {
            title = trim(found->get<std::string>());
        } else if (found->is_number_integer() || found->is_number_unsigned()) {
            title = found->dump();
        }
        if (!title.empty()) {
            return title;
        }
    }
    return {};
}

std::string first_link(const nlohmann::json& product) {
    for (std::string_view key : detail::SEARCH_API_URL_KEYS) {
        const auto found = product.find(std::string(key));
        if (found == product.end() || !found->is_string()) {
            continue;
        }
        const std::string& link = found->get_ref<const std::string&>();
        // Only absolute web links are taken. A relative path such as "/item/1" does not end the
        // search, and the next key gets its turn.
        if (link.starts_with("http://") || link.starts_with("https://")) {
            return link;
        }
    }
    return {};
}

}  // namespace

namespace detail {

std::string search_api_title_key(std::string_view title) {
    const QString simplified =
        QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())).simplified();
    // The cut is made on code points and not on UTF-16 units, so a character stored as a surrogate
    // pair is never split. Blanks are collapsed before the cut, so runs of them don't use up the
    // 100.
    QList<uint> code_points = simplified.toUcs4();
    if (code_points.size() > 100) {
        code_points.resize(100);
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(code_points.constData()), code_points.size())
        .toLower()
        .toStdString();
}

std::vector<std::string> search_api_product_ids(const nlohmann::json& product) {
    std::vector<std::string> ids;
    if (!product.is_object()) {
        return ids;
    }
    const auto take = [&ids](const nlohmann::json& value) {
        const std::string text = id_text(value);
        // The length check drops "12345" and empty text. The linear search keeps each id once, so
        // the string "12345678" under one key and the number 12345678 under another give a single
        // entry.
        if (text.size() >= 6 && text.size() <= 15 && all_digits(text) &&
            std::find(ids.begin(), ids.end(), text) == ids.end()) {
            ids.push_back(text);
        }
    };
    // The order of the keys decides which id comes first, and `search_api_candidate` builds the
    // identity from that one. Reordering the key list would change identities.
    for (std::string_view key : detail::SEARCH_API_ID_KEYS) {
        const auto found = product.find(std::string(key));
        if (found == product.end()) {
            continue;
        }
        if (found->is_array()) {
            for (const nlohmann::json& element : *found) {
                take(element);
            }
        } else {
            take(*found);
        }
    }
    return ids;
}

CandidateRecord search_api_candidate(const nlohmann::json& product) {
    CandidateRecord record;
    record.is_ad = present_and_set(product, "adId");
    record.href = first_link(product);
    record.title = first_title(product);
    record.text = record.title;
    const std::vector<std::string> ids = search_api_product_ids(product);
    const std::string title_key = search_api_title_key(record.title);
    // The id 12345678 with the title "Blue  Cup" gives "ids:id:12345678|t:blue cup"; without an id
    // it is "txt:blue cup|". The differing prefixes keep the two kinds from colliding.
    record.page_identity = ids.empty() ? fmt::format("txt:{}|", title_key)
                                       : fmt::format("ids:id:{}|t:{}", ids.front(), title_key);
    return record;
}

std::optional<SearchApiProducts> search_api_product_candidates(const nlohmann::json& body) {
    if (!body.is_object()) {
        return std::nullopt;
    }
    const auto result = body.find("shoppingResult");
    if (result == body.end() || !result->is_object()) {
        return std::nullopt;
    }
    const auto products = result->find("products");
    if (products == result->end() || !products->is_array()) {
        return std::nullopt;
    }
    SearchApiProducts converted;
    // Counts every entry, including those that are not objects and are skipped below, so it can
    // exceed the number of candidates. An empty list gives a result with 0, unlike a missing list,
    // which gives nullopt.
    converted.raw_count = static_cast<int>(products->size());
    for (const nlohmann::json& product : *products) {
        if (product.is_object()) {
            converted.candidates.push_back(search_api_candidate(product));
        }
    }
    return converted;
}

}  // namespace detail

}  // namespace tallyo::engine
