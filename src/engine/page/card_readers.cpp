/*
 * Reads the product cards of a results tab by calling page scripts and turns their JSON into
 * records or a count. Both list readers go through read_cards, which remembers the last answer of
 * each script in each tab, names it in the next call and rebuilds the full list from what the page
 * sends back. That memory is one map for the whole process and has no lock, so its users must
 * share one thread. The count remembers nothing.
 */
#include "engine/page/card_readers.h"

#include <chrono>
#include <map>
#include <utility>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/page/page_scripts.h"

namespace tallyo::engine {
namespace {

using std::chrono::milliseconds;

// Generous against a busy page, short against a tab that stopped answering.
constexpr milliseconds READER_TIMEOUT{15000};
// The bottom scroll asks for the count after every second wheel step, so a tab that stopped
// answering can hold up each of those steps by this long.
constexpr milliseconds COUNT_TIMEOUT{5000};

nlohmann::json reader_argument(const std::string& target_mid, const std::string& product_url) {
    return nlohmann::json{{"targetMid", target_mid}, {"targetUrl", product_url}};
}

// Runs before the tab is dereferenced. The readers are coroutines, so the caller meets this error
// where it awaits them.
void require_tab(const std::shared_ptr<cdp::Page>& page, const std::string& reader) {
    if (!page) {
        throw cdp::ConnectionClosedError::target_closed(reader, "no tab to read");
    }
}

// The last answer of each reader in each tab: a reading of the same cards again sends only their
// positions in it.
struct HeldAnswer {
    // Weak, so that a remembered answer does not keep a closed tab alive.
    std::weak_ptr<cdp::Page> page;
    ReaderAnswer answer;
};
// The raw pointer in the key serves as identity and is never dereferenced; whether the tab still
// lives is asked of the entry's weak pointer.
std::map<std::pair<const cdp::Page*, std::string>, HeldAnswer>& held_answers() {
    static std::map<std::pair<const cdp::Page*, std::string>, HeldAnswer> held;
    return held;
}

QCoro::Task<std::vector<CandidateRecord>> read_cards(std::shared_ptr<cdp::Page> page, std::string script_name,
                                                     nlohmann::json argument) {
    require_tab(page, script_name);
    const std::string& script = card_reader_script(script_name, ReaderForm::changes);
    const std::string resident = script_name + "#changes";
    const auto key = std::make_pair(page.get(), script_name);
    auto& held = held_answers();
    // Entries of destroyed tabs go first, so the map does not grow with every tab opened and a new
    // tab at a reused address cannot meet an old answer.
    std::erase_if(held, [](const auto& entry) { return entry.second.page.expired(); });
    // Usually one call; a second, naming no answer, when the page pointed into another one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto found = held.find(key);
        // On the second attempt this is false whatever the map holds, so the empty id below asks
        // for an answer that leans on no earlier one.
        const bool known = attempt == 0 && found != held.end() && found->second.page.lock() == page;
        argument["knownAnswer"] = known ? found->second.answer.id : std::string();
        const nlohmann::json value = co_await page->call_resident(resident, script, argument, READER_TIMEOUT);
        // The map may have changed while the call was out.
        const auto now_held = held.find(key);
        // The entry is looked up again because `found` may dangle after the await. Without a
        // matching entry the basis is null, and the answer has to stand on its own.
        const ReaderAnswer* basis = known && now_held != held.end() && now_held->second.page.lock() == page
                                        ? &now_held->second.answer
                                        : nullptr;
        std::optional<ReaderAnswer> answer = answer_from_changes(value, basis);
        if (!answer) {
            // An answer that does not fit also discredits the remembered one, so neither the
            // second attempt nor a later reading builds on it.
            held.erase(key);
            continue;
        }
        // Copied before the next line moves the answer, records included, into the map.
        std::vector<CandidateRecord> records = answer->records;
        held[key] = HeldAnswer{page, std::move(*answer)};
        co_return records;
    }
    // Reached when both attempts gave an answer that did not fit. An empty list here would pass
    // for a page without cards.
    throw cdp::Error("the reader's answer did not fit the records it was given", script_name);
}

}  // namespace

QCoro::Task<std::vector<CandidateRecord>> collect_candidates(std::shared_ptr<cdp::Page> page,
                                                             std::string target_mid,
                                                             std::string product_url) {
    const nlohmann::json argument = reader_argument(target_mid, product_url);
    std::vector<CandidateRecord> records = co_await read_cards(page, "collect_candidates", argument);
    co_return records;
}

QCoro::Task<std::vector<CandidateRecord>> collect_candidates_fast_dom(std::shared_ptr<cdp::Page> page,
                                                                      std::string target_mid,
                                                                      std::string product_url) {
    const nlohmann::json argument = reader_argument(target_mid, product_url);
    std::vector<CandidateRecord> records = co_await read_cards(page, "collect_candidates_fast_dom", argument);
    co_return records;
}

QCoro::Task<int> count_visible_product_cards(std::shared_ptr<cdp::Page> page) {
    require_tab(page, "count_visible_product_cards");
    const std::string& script = card_reader_script("count_visible_product_cards", ReaderForm::value);
    const nlohmann::json value = co_await page->call_resident("count_visible_product_cards", script,
                                                              nlohmann::json::object(), COUNT_TIMEOUT);
    // An answer of another type, such as null, counts as 0; a failed call throws before this line.
    co_return value.is_number_integer() ? value.get<int>() : 0;
}

}  // namespace tallyo::engine
