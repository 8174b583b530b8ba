#include "engine/page/card_readers.h"

#include <chrono>
#include <exception>

#include "cdp/page.h"
#include "engine/page/page_scripts.h"

namespace tallyo::engine {
namespace {

using std::chrono::milliseconds;

// Generous against a busy page, short against a tab that stopped answering.
constexpr milliseconds kReaderTimeout{15000};
constexpr milliseconds kCountTimeout{5000};

nlohmann::json reader_argument(const std::string& target_mid, const std::string& product_url) {
    return nlohmann::json{{"targetMid", target_mid}, {"targetUrl", product_url}};
}

QCoro::Task<std::vector<CandidateRecord>> read_cards(std::shared_ptr<cdp::Page> page, std::string script_name,
                                                     nlohmann::json argument) {
    if (!page) {
        co_return std::vector<CandidateRecord>{};
    }
    nlohmann::json value;
    try {
        const std::string& script = card_reader_script(script_name, ReaderForm::candidates);
        value = co_await page->call_resident(script_name, script, argument, kReaderTimeout);
    } catch (const std::exception&) {
        co_return std::vector<CandidateRecord>{};
    }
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
    if (!page) {
        co_return 0;
    }
    nlohmann::json value;
    try {
        const std::string& script = card_reader_script("count_visible_product_cards", ReaderForm::value);
        value = co_await page->call_resident("count_visible_product_cards", script, nlohmann::json::object(),
                                             kCountTimeout);
    } catch (const std::exception&) {
        co_return 0;
    }
    co_return value.is_number_integer() ? value.get<int>() : 0;
}

}  // namespace tallyo::engine
