#include "engine/page/card_readers.h"

#include <chrono>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/page/page_scripts.h"

namespace tallyo::engine {
namespace {

using std::chrono::milliseconds;

// Generous against a busy page, short against a tab that stopped answering.
constexpr milliseconds READER_TIMEOUT{15000};
constexpr milliseconds COUNT_TIMEOUT{5000};

nlohmann::json reader_argument(const std::string& target_mid, const std::string& product_url) {
    return nlohmann::json{{"targetMid", target_mid}, {"targetUrl", product_url}};
}

void require_tab(const std::shared_ptr<cdp::Page>& page, const std::string& reader) {
    if (!page) {
        throw cdp::ConnectionClosedError::target_closed(reader, "no tab to read");
    }
}

QCoro::Task<std::vector<CandidateRecord>> read_cards(std::shared_ptr<cdp::Page> page, std::string script_name,
                                                     nlohmann::json argument) {
    require_tab(page, script_name);
    const std::string& script = card_reader_script(script_name, ReaderForm::candidates);
    const nlohmann::json value = co_await page->call_resident(script_name, script, argument, READER_TIMEOUT);
    co_return candidates_from_transfer(value);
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
    co_return value.is_number_integer() ? value.get<int>() : 0;
}

}  // namespace tallyo::engine
