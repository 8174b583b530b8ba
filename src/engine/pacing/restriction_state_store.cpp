/*
 * Loads and saves the pacing memory as one flat JSON object. Reading is lenient: each value is
 * checked on its own, and a bad one falls back without spoiling the rest. Writing replaces the
 * whole document, so callers must pass the complete state and not just the changed fields. The key
 * names appear once in the reader and once in the writer and have to stay identical.
 */
#include "engine/pacing/restriction_state_store.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/rank_engine/atomic_file.h"

namespace tallyo::engine {
namespace {

// Falls back for a missing key, a value of another type such as "12" in quotes, and a number that
// is not finite.
double number_or(const nlohmann::json& object, const char* key, double fallback) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) {
        return fallback;
    }
    const double value = found->get<double>();
    return std::isfinite(value) ? value : fallback;
}

int whole_or(const nlohmann::json& object, const char* key, int fallback) {
    const double value = number_or(object, key, fallback);
    // The range is checked before the cast because converting a double that does not fit into an
    // int is undefined behaviour. 3e9 gives the fallback, while 2.9 is cut to 2.
    if (value > 1e9 || value < -1e9) {
        return fallback;
    }
    return static_cast<int>(value);
}

// Finite stamps, ascending, the newest RECENT_STAMPS_KEPT; anything else in the list is ignored.
std::vector<double> stamps_or_none(const nlohmann::json& object, const char* key) {
    std::vector<double> stamps;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) {
        return stamps;
    }
    for (const nlohmann::json& entry : *found) {
        // Zero and negative stamps are dropped as well, since 0 stands for "no such event" in this
        // file.
        if (entry.is_number() && std::isfinite(entry.get<double>()) && entry.get<double>() > 0.0) {
            stamps.push_back(entry.get<double>());
        }
    }
    // Sorting has to come before the trim, which cuts from the front and relies on the oldest
    // being there. Of 70 stamps the first 6 go and the newest 64 stay.
    std::sort(stamps.begin(), stamps.end());
    if (stamps.size() > RECENT_STAMPS_KEPT) {
        stamps.erase(stamps.begin(), stamps.end() - static_cast<std::ptrdiff_t>(RECENT_STAMPS_KEPT));
    }
    return stamps;
}

}  // namespace

StoredRestrictionState read_restriction_state(const std::filesystem::path& path) {
    StoredRestrictionState state;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return state;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // With exceptions off, broken JSON yields a discarded value, which is not an object. A
    // half-written or damaged file therefore ends in the defaults below instead of a throw.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        return state;
    }
    state.last_restriction_epoch = number_or(parsed, "last_restriction_epoch", 0.0);
    state.last_general_restriction_epoch = number_or(parsed, "last_general_restriction_epoch", 0.0);
    state.last_api_418_epoch = number_or(parsed, "last_api_418_epoch", 0.0);
    state.api_cooldown_until_epoch = number_or(parsed, "api_cooldown_until_epoch", 0.0);
    state.restrictions = whole_or(parsed, "restrictions", 0);
    state.general_restrictions = whole_or(parsed, "general_restrictions", 0);
    state.api_418_restrictions = whole_or(parsed, "api_418_restrictions", 0);
    state.successful_rows = whole_or(parsed, "successful_rows", 0);
    state.general_restriction_streak = whole_or(parsed, "general_restriction_streak", 0);
    state.recent_search_document_epochs = stamps_or_none(parsed, "recent_search_document_epochs");
    state.recent_search_api_epochs = stamps_or_none(parsed, "recent_search_api_epochs");
    return state;
}

void write_restriction_state(const std::filesystem::path& path, const StoredRestrictionState& state,
                             const std::string& saved_at) {
    // The ordered variant keeps keys in the order of insertion, where the plain type would sort
    // them by name. The order of the assignments below is thus the order in the file.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["last_restriction_epoch"] = state.last_restriction_epoch;
    document["last_general_restriction_epoch"] = state.last_general_restriction_epoch;
    document["last_api_418_epoch"] = state.last_api_418_epoch;
    document["api_cooldown_until_epoch"] = state.api_cooldown_until_epoch;
    document["restrictions"] = state.restrictions;
    document["general_restrictions"] = state.general_restrictions;
    document["api_418_restrictions"] = state.api_418_restrictions;
    document["successful_rows"] = state.successful_rows;
    document["general_restriction_streak"] = state.general_restriction_streak;
    document["recent_search_document_epochs"] = state.recent_search_document_epochs;
    document["recent_search_api_epochs"] = state.recent_search_api_epochs;
    // The marker and the save time are written for other readers of the file;
    // `read_restriction_state` does not look at them.
    document["controller"] = RESTRICTION_STATE_CONTROLLER;
    document["saved_at"] = saved_at;
    detail::write_json_atomic(path, document);
}

void delete_restriction_state(const std::filesystem::path& path) {
    // The overload with an error code reports a failure there instead of throwing. A file that
    // does not exist is no error for it.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace tallyo::engine
