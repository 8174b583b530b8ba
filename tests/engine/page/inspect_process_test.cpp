// tallyo-inspect as a process against the site simulator, attached to a running Chromium the way
// it attaches to the engine's debug Chrome: every page it prints is the page it names (the
// simulator's truth), the target's rank is counted over the whole search, and its exit statuses.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "engine/search/page_size_plan.h"
#include "site_server.h"
#include "support/chromium.h"
#include "support/coro_test.h"
#include "support/test_paths.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

const std::string KEYWORD = "무선 마우스 점검";
const std::string TARGET_MID = "880011223344";
constexpr int TARGET_RANK = 2 * 80 + 17;  // page 3 of 80, organic position 17

struct Finished {
    int status = -1;
    std::vector<json> lines;
    std::string errors;
};

// A complete page holds at least the pass mark of organic cards: a busy machine may stop reading
// before the last few. What was read must be the page's own cards, in its order, from the first.
void expect_complete_reading_of(const std::vector<std::string>& titles, const std::vector<std::string>& truth,
                                int page_size) {
    EXPECT_LE(titles.size(), truth.size());
    EXPECT_GE(static_cast<int>(titles.size()),
              acceptable_page_count(static_cast<int>(truth.size()), page_size));
    for (size_t card = 0; card < titles.size() && card < truth.size(); ++card) {
        if (titles[card] != truth[card]) {
            ADD_FAILURE() << "organic " << card + 1 << ": \"" << titles[card] << "\" is \"" << truth[card]
                          << "\"";
            return;
        }
    }
}

class InspectProcessTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        run_coro([]() -> QCoro::Task<> { chromium_ = co_await test::Chromium::start(); });
    }
    static void TearDownTestSuite() { chromium_.reset(); }

    void SetUp() override {
        ASSERT_NE(chromium_, nullptr);
        ASSERT_NE(site_.start(), 0);
        use_target_keyword(json());
    }

    // KEYWORD with its planted target; `lazy` (when not null) sets how the cards are drawn.
    void use_target_keyword(const json& lazy) {
        json keyword = {
            {"total", 600},
            {"plants", {{{"mid", TARGET_MID}, {"rank", TARGET_RANK}, {"carrier", "catalog_link"}}}}};
        if (!lazy.is_null()) {
            keyword["lazy"] = lazy;
        }
        const json scenario = {{"keywords", {{KEYWORD, keyword}}}};
        site_.site().set_scenario(site::Scenario::from_json(scenario));
    }

    // Runs the tool with `arguments` while this process keeps serving the simulator; `changed`
    // replaces environment variables, `meanwhile` runs every 50 ms while the tool runs.
    Finished inspect(const QStringList& arguments, const std::map<QString, QString>& changed = {},
                     const std::function<void()>& meanwhile = {}) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PELK_SEARCH_ORIGIN", site_.origin());
        environment.insert("PELK_DEBUG_PORT", QString::number(chromium_->port()));
        environment.insert("LOCALAPPDATA", data_.path());
        for (const auto& [name, value] : changed) {
            environment.insert(name, value);
        }
        process.setProcessEnvironment(environment);
        const QString program =
            QString::fromStdString((test::binary_dir() / "tools" / "inspect" / "tallyo-inspect").string());
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForStarted(10000)) << program.toStdString();
        run_coro(
            [&]() -> QCoro::Task<> {
                while (process.state() != QProcess::NotRunning) {
                    co_await QCoro::sleepFor(std::chrono::milliseconds(50));
                    if (meanwhile) {
                        meanwhile();
                    }
                }
            },
            std::chrono::seconds(150));
        Finished finished;
        finished.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        std::istringstream output(process.readAllStandardOutput().toStdString());
        for (std::string line; std::getline(output, line);) {
            finished.lines.push_back(json::parse(line));  // standard output holds nothing but page lines
        }
        finished.errors = process.readAllStandardError().toStdString();
        return finished;
    }

    std::vector<std::string> truth_titles(int page, int size) const {
        std::vector<std::string> titles;
        for (const site::PageEntry& entry : site_.site().catalogue(KEYWORD).page(page, size).entries) {
            if (!entry.ad) {
                titles.push_back(entry.product.title);
            }
        }
        return titles;
    }

    static std::unique_ptr<test::Chromium> chromium_;
    site::SiteServer site_;
    QTemporaryDir data_;
};

std::unique_ptr<test::Chromium> InspectProcessTest::chromium_;

TEST_F(InspectProcessTest, PrintsEachPageAsTheSimulatorHasItAndTheTargetsRank) {
    // Quick batches: the pages' content and ranks are the point here; reading the site's own
    // drawing pace on a busy machine is the layouts' test and the collectors'.
    use_target_keyword({{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}});
    const Finished run = inspect({"--keyword", QString::fromStdString(KEYWORD), "--size", "80", "--pages",
                                  "1,2,3,5", "--mid", QString::fromStdString(TARGET_MID)});
    EXPECT_EQ(run.status, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 4u) << run.errors;
    const int pages[] = {1, 2, 3, 5};
    for (size_t index = 0; index < 4; ++index) {
        const json& line = run.lines[index];
        SCOPED_TRACE(line.dump().substr(0, 300));
        EXPECT_EQ(line["page"], pages[index]);
        EXPECT_EQ(line["size"], 80);
        EXPECT_EQ(line["current_in_bar"], pages[index]);
        const std::string how = line["how"].get<std::string>();
        if (index == 0) {
            EXPECT_EQ(how, "document");
        } else {
            EXPECT_TRUE(how == "changed" || how == "api_ready" || how == "recovered:changed" ||
                        how == "recovered:api_ready")
                << how;
        }
        std::vector<std::string> titles;
        for (const json& card : line["organic"]) {
            titles.push_back(card["title"].get<std::string>());
            EXPECT_TRUE(card["ids"].is_array());
        }
        expect_complete_reading_of(titles, truth_titles(pages[index], 80), 80);
        EXPECT_GT(line["ads"].get<int>(), 0);
        EXPECT_EQ(line["complete"], true);
        EXPECT_EQ(line["method"], "wide-dom");
        EXPECT_GE(line["elapsed_ms"].get<long long>(), 0);
        if (pages[index] == 3) {
            ASSERT_TRUE(line["target"].is_object());
            EXPECT_EQ(line["target"]["position"], 17);
            EXPECT_EQ(line["target"]["rank"], TARGET_RANK);
            EXPECT_EQ(line["target"]["source"], "link-mid-exact");
        } else {
            EXPECT_TRUE(line["target"].is_null());
        }
    }
    // Page 1 came as a document, the others by clicks (the site's request log).
    EXPECT_EQ(site_.site().log().count("document", KEYWORD), 1);
}

TEST_F(InspectProcessTest, HiddenCarriersAreFoundAtTheirRanksByTheStageThatSawThemAndNoTrapCounts) {
    const std::string keyword = "보온 텀블러 점검";
    struct Hidden {
        const char* mid;
        int rank;
        const char* carrier;
        const char* source;
    };
    // Pages of 40: page 2, 4 and 5, reached by clicks from page 1.
    const Hidden hidden[] = {
        {"880099000001", 40 + 6, "markup_only", "card-dom-targeted"},
        {"880099000002", 3 * 40 + 11, "framework_props", "card-runtime-targeted"},
        {"880099000003", 4 * 40 + 23, "page_state", "page-state-array-index"},
    };
    json plants = json::array();
    for (const Hidden& item : hidden) {
        plants.push_back({{"mid", item.mid}, {"rank", item.rank}, {"carrier", item.carrier}});
    }
    // On page 1 the page-state product is advertised and named by the recommendation shelf.
    const json scenario = {{"keywords",
                            {{keyword,
                              {{"total", 400},
                               {"plants", plants},
                               {"ads", {{{"mid", hidden[2].mid}, {"page", 1}}}},
                               {"traps", {{{"kind", "recommend"}, {"mid", hidden[2].mid}}}}}}}}};
    site_.site().set_scenario(site::Scenario::from_json(scenario));
    for (const Hidden& item : hidden) {
        const int page = (item.rank - 1) / 40 + 1;
        SCOPED_TRACE(item.carrier);
        const Finished run = inspect({"--keyword", QString::fromStdString(keyword), "--size", "40", "--pages",
                                      QString("1,%1").arg(page), "--mid", item.mid});
        EXPECT_EQ(run.status, 0) << run.errors;
        ASSERT_EQ(run.lines.size(), 2u) << run.errors;
        EXPECT_TRUE(run.lines[0]["target"].is_null()) << run.lines[0]["target"].dump();
        const json& target = run.lines[1]["target"];
        ASSERT_TRUE(target.is_object()) << run.errors;
        EXPECT_EQ(target["rank"], item.rank);
        EXPECT_EQ(target["position"], (item.rank - 1) % 40 + 1);
        EXPECT_EQ(target["source"], item.source);
    }
}

// Every wide layout of the simulator (cards dropped far above the viewport, a virtual list, cards
// drawn late into fixed slots) and a page of 40: organic cards once each, in the site's order, to
// at least the pass mark, read by the collector of its size.
TEST_F(InspectProcessTest, EveryLayoutIsReadCompleteAndInOrderByTheCollectorOfItsSize) {
    struct Layout {
        const char* keyword;
        int variant;
        const char* size;
        const char* pages;
        std::vector<int> page_numbers;
        json lazy;
    };
    const json batches = {{"initial", 16}, {"batch", {6, 12}}, {"delay_ms", {80, 140}}};
    // Pages of 40 get quick batches: the light collector scrolls at most 8 small steps and one
    // bottom scroll of 30 wheel turns.
    const json quick = {{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}};
    json dropping = batches;
    dropping["drop_above_screens"] = 3;
    json virtual_list = dropping;
    virtual_list["drop_restore"] = true;
    json late_slots = dropping;
    late_slots["slot_fill_ms"] = {60, 140};
    const Layout layouts[] = {
        {"점검 드롭", 0, "120", "1,2", {1, 2}, dropping},
        {"점검 가상목록", 3, "80", "1,3", {1, 3}, virtual_list},
        {"점검 늦은슬롯", 1, "80", "1", {1}, late_slots},
        {"점검 사십", 2, "40", "1,2", {1, 2}, quick},
    };
    json keywords = json::object();
    for (const Layout& layout : layouts) {
        keywords[layout.keyword] = {{"variant", layout.variant}, {"total", 400}, {"lazy", layout.lazy}};
    }
    const json scenario = {{"keywords", keywords}};
    site_.site().set_scenario(site::Scenario::from_json(scenario));
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.keyword);
        const Finished run = inspect(
            {"--keyword", QString::fromUtf8(layout.keyword), "--size", layout.size, "--pages", layout.pages});
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.lines.size(), layout.page_numbers.size()) << run.errors;
        const int size = std::stoi(layout.size);
        for (size_t index = 0; index < run.lines.size() && index < layout.page_numbers.size(); ++index) {
            const json& line = run.lines[index];
            const int page = layout.page_numbers[index];
            EXPECT_EQ(line["page"], page);
            EXPECT_EQ(line["complete"], true) << line.dump().substr(0, 300);
            EXPECT_EQ(line["method"] == "wide-dom", size > 40) << line["method"];
            std::vector<std::string> titles;
            for (const json& card : line["organic"]) {
                titles.push_back(card["title"].get<std::string>());
            }
            const std::vector<std::string> truth = [&] {
                std::vector<std::string> found;
                for (const site::PageEntry& entry :
                     site_.site().catalogue(layout.keyword).page(page, size).entries) {
                    if (!entry.ad) {
                        found.push_back(entry.product.title);
                    }
                }
                return found;
            }();
            SCOPED_TRACE(page);
            expect_complete_reading_of(titles, truth, size);
        }
    }
}

TEST_F(InspectProcessTest, UnreachablePageGivesAnErrorLineAndStatusOne) {
    const Finished run =
        inspect({"--keyword", QString::fromStdString(KEYWORD), "--size", "40", "--pages", "1,12"});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 2u) << run.errors;
    EXPECT_EQ(run.lines[0]["page"], 1);
    EXPECT_EQ(run.lines[1]["page"], 12);
    EXPECT_TRUE(run.lines[1]["error"].is_string());
    EXPECT_NE(run.errors.find("[페이지링크] 스크롤 후에도 12p 페이지버튼을 찾지 못함"), std::string::npos);
}

TEST_F(InspectProcessTest, UsageErrorsExitTwoWithTheUsageLine) {
    const std::vector<QStringList> wrong = {
        {},
        {"--size", "80"},
        {"--keyword", "a", "--size", "50"},
        {"--keyword", "a", "--pages", "1,x"},
        {"--keyword", "a", "--mid", "12a"},
        {"--keyword"},
        {"--keyword", "a", "--what", "1"},
        {"--search", "--keyword", "a"},
        {"--search", "--keyword", "a", "--mid", "1", "--max-rank", "401"}};
    for (const QStringList& arguments : wrong) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Finished run = inspect(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.lines.empty());
        EXPECT_NE(run.errors.find("usage: tallyo-inspect --keyword K"), std::string::npos) << run.errors;
    }
}

// One whole row search per call, as the scheduler runs it: the true rank (or none) of each
// product, with page 1 as the only document when nothing fails.
TEST_F(InspectProcessTest, SearchGivesEachProductsTrueRankAndItsCost) {
    struct Case {
        std::string keyword;
        std::string mid;
        int rank;  // 0: not listed
        std::string carrier;
    };
    const std::vector<Case> cases{
        {"캠핑 의자 점검", "880022000001", 57, "catalog_link"},
        {"무선 키보드 점검", "880022000002", 177, "nvmid_param"},
        {"스텐 냄비 점검", "880022000003", 250, "framework_props"},
        {"유리컵 점검", "880022000004", 0, "catalog_link"},
    };
    json keywords = json::object();
    for (const Case& each : cases) {
        keywords[each.keyword] = {{"total", 600}};
        if (each.rank > 0) {
            keywords[each.keyword]["plants"] = {
                {{"mid", each.mid}, {"rank", each.rank}, {"carrier", each.carrier}}};
        }
    }
    const json scenario = {{"keywords", keywords},
                           {"lazy", {{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}}}};
    site_.site().set_scenario(site::Scenario::from_json(scenario));
    for (const Case& each : cases) {
        SCOPED_TRACE(each.keyword);
        const Finished run = inspect({"--search", "--keyword", QString::fromStdString(each.keyword), "--mid",
                                      QString::fromStdString(each.mid)});
        EXPECT_EQ(run.status, 0) << run.errors.substr(run.errors.size() > 3000 ? run.errors.size() - 3000
                                                                               : 0);
        ASSERT_EQ(run.lines.size(), 1u);
        const json& line = run.lines[0];
        if (each.rank > 0) {
            EXPECT_EQ(line["rank"], each.rank) << line.dump();
            EXPECT_EQ(line["status"], "발견");
        } else {
            EXPECT_TRUE(line["rank"].is_null()) << line.dump();
            EXPECT_NE(line["status"], "발견");
        }
        EXPECT_EQ(line["documents"], 1) << line.dump();
        EXPECT_EQ(line["documents"].get<int>(), site_.site().log().count("document", each.keyword));
        EXPECT_LE(line["api_calls"].get<int>(), 4) << line.dump();
        EXPECT_TRUE(line["pages"].is_array());
        EXPECT_GE(line["elapsed_ms"].get<long long>(), 0);
    }
}

// Every card lists the ids the engine matches it by, wherever its MID sits in the card, also on a
// list that drops the cards scrolled far above the screen before the page is printed.
TEST_F(InspectProcessTest, OrganicIdsNameTheMidWhereverTheCardCarriesIt) {
    const std::string keyword = "점검 카드 아이디";
    const char* carriers[] = {"catalog_link",  "nvmid_param",     "tracking_percent", "tracking_html",
                              "tracking_json", "tracking_base64", "data_nv_mid",      "card_attr"};
    json plants = json::array();
    std::map<int, std::string> planted;  // organic position on page 1 -> MID
    int rank = 2;
    long long mid = 880077000001;
    for (const char* carrier : carriers) {
        plants.push_back({{"mid", std::to_string(mid)}, {"rank", rank}, {"carrier", carrier}});
        planted[rank] = std::to_string(mid);
        rank += 9;
        ++mid;
    }
    const json lazy = {
        {"initial", 16}, {"batch", {6, 12}}, {"delay_ms", {60, 120}}, {"drop_above_screens", 3}};
    const json scenario = {
        {"keywords", {{keyword, {{"variant", 0}, {"total", 400}, {"plants", plants}, {"lazy", lazy}}}}}};
    site_.site().set_scenario(site::Scenario::from_json(scenario));
    const Finished run = inspect({"--keyword", QString::fromStdString(keyword), "--size", "80"});
    EXPECT_EQ(run.status, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 1u) << run.errors;
    const json& organic = run.lines[0]["organic"];
    ASSERT_EQ(organic.size(), 80u);
    int carrier_index = 0;
    for (const auto& [position, expected_mid] : planted) {
        SCOPED_TRACE(carriers[carrier_index++]);
        const json& ids = organic[position - 1]["ids"];
        const bool named = std::any_of(ids.begin(), ids.end(), [&](const json& id) {
            const std::string text = id.get<std::string>();
            return text.size() > expected_mid.size() &&
                   text.compare(text.size() - expected_mid.size(), expected_mid.size(), expected_mid) == 0 &&
                   text[text.size() - expected_mid.size() - 1] == ':';
        });
        EXPECT_TRUE(named) << "position " << position << ": " << ids.dump();
    }
    // Every other card whose MID sits in its links or identity attributes names it too.
    const json truth = site_.site().catalogue(keyword).page_truth_json(1, 80);
    int checked = 0;
    for (const json& entry : truth["entries"]) {
        const std::string carrier = entry.value("carrier", "");
        if (entry["type"] != "organic" ||
            std::find(std::begin(carriers), std::end(carriers), carrier) == std::end(carriers)) {
            continue;
        }
        const int position = entry["local_rank"].get<int>();
        const json& ids = organic[position - 1]["ids"];
        const std::string mid_text = entry["mid"].get<std::string>();
        ++checked;
        EXPECT_TRUE(std::any_of(ids.begin(), ids.end(),
                                [&](const json& id) {
                                    const std::string text = id.get<std::string>();
                                    const size_t colon = text.rfind(':');
                                    return colon != std::string::npos && text.substr(colon + 1) == mid_text;
                                }))
            << "position " << position << " (" << carrier << "): " << ids.dump();
    }
    EXPECT_GE(checked, static_cast<int>(std::size(carriers)));
}

int free_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool port_answers(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(1000);
}

// Processes whose command line holds `word`, from /proc.
int processes_with(const std::string& word) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        found += line.find(word) != std::string::npos ? 1 : 0;
    }
    return found;
}

// Page 1 that cannot be loaded (nothing listens at the results address) still gives the line of
// that page on standard output, in both forms.
TEST_F(InspectProcessTest, ClosedResultsAddressGivesTheErrorLineOfPageOne) {
    const QString closed = QString("http://127.0.0.1:%1").arg(free_port());
    const std::vector<QStringList> forms{
        {"--keyword", QString::fromStdString(KEYWORD), "--size", "40"},
        {"--search", "--keyword", QString::fromStdString(KEYWORD), "--mid",
         QString::fromStdString(TARGET_MID)},
    };
    for (const QStringList& arguments : forms) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Finished run = inspect(arguments, {{"PELK_SEARCH_ORIGIN", closed}});
        EXPECT_EQ(run.status, 1) << run.errors;
        ASSERT_EQ(run.lines.size(), 1u) << run.errors;
        EXPECT_EQ(run.lines[0]["page"], 1) << run.lines[0].dump();
        EXPECT_EQ(run.lines[0]["size"], arguments.contains("--search") ? 80 : 40);
        ASSERT_TRUE(run.lines[0]["error"].is_string());
        EXPECT_NE(run.lines[0]["error"].get<std::string>().find("ERR_CONNECTION_REFUSED"), std::string::npos)
            << run.lines[0].dump();
    }
}

// Without a debug Chrome on its port the tool starts one as the engine does, with PELK_CHROME_ARGS
// split as a shell splits them (a quoted value with blanks is one argument: headless Chrome would
// otherwise end at once, taking the pieces for pages to open), and ends it again when it is done.
TEST_F(InspectProcessTest, EndsTheChromeItStartedAndPassesQuotedArgumentsWhole) {
    const int port = free_port();
    QTemporaryDir data;
    const std::map<QString, QString> own_chrome{
        {"PELK_DEBUG_PORT", QString::number(port)},
        {"LOCALAPPDATA", data.path()},
        {"PELK_CHROME", test::chromium_executable()},
        {"PELK_CHROME_ARGS",
         "--headless=new --disable-gpu --disable-dev-shm-usage '--user-agent=Tallyo Test UA' "
         "\"--window-size=1280,900\""},
    };
    const Finished run = inspect({"--keyword", QString::fromStdString(KEYWORD), "--size", "40"}, own_chrome);
    EXPECT_EQ(run.status, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 1u) << run.errors;
    EXPECT_EQ(run.lines[0]["complete"], true);
    EXPECT_FALSE(port_answers(port)) << run.errors;
    EXPECT_EQ(processes_with("--remote-debugging-port=" + std::to_string(port)), 0);

    // Also when the run fails.
    std::map<QString, QString> failing = own_chrome;
    failing["PELK_SEARCH_ORIGIN"] = QString("http://127.0.0.1:%1").arg(free_port());
    const Finished failed = inspect({"--keyword", QString::fromStdString(KEYWORD), "--size", "40"}, failing);
    EXPECT_EQ(failed.status, 1) << failed.errors;
    ASSERT_EQ(failed.lines.size(), 1u) << failed.errors;
    EXPECT_TRUE(failed.lines[0]["error"].is_string());
    EXPECT_FALSE(port_answers(port)) << failed.errors;
    EXPECT_EQ(processes_with("--remote-debugging-port=" + std::to_string(port)), 0);

    // A Chrome it attached to keeps running.
    const Finished attached = inspect({"--keyword", QString::fromStdString(KEYWORD), "--size", "40"});
    EXPECT_EQ(attached.status, 0) << attached.errors;
    EXPECT_TRUE(chromium_->running());
    EXPECT_TRUE(port_answers(chromium_->port()));
}

// What cannot be a browser argument is refused before Chrome starts, by name, at once.
TEST_F(InspectProcessTest, UnusableChromeArgumentsAreRefusedByName) {
    struct Case {
        const char* arguments;
        const char* named;
    };
    const Case cases[] = {
        {"--headless=new --user-agent=Tallyo Test", "\"Test\""},
        {"--headless=new '--user-agent=Tallyo Test UA", "unclosed single quote"},
        {"--headless=new \"--lang=ko", "unclosed double quote"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.arguments);
        QTemporaryDir data;
        const int port = free_port();
        const Finished run = inspect({"--keyword", QString::fromStdString(KEYWORD)},
                                     {{"PELK_DEBUG_PORT", QString::number(port)},
                                      {"LOCALAPPDATA", data.path()},
                                      {"PELK_CHROME", test::chromium_executable()},
                                      {"PELK_CHROME_ARGS", item.arguments}});
        EXPECT_EQ(run.status, 1);
        ASSERT_EQ(run.lines.size(), 1u) << run.errors;
        EXPECT_NE(run.lines[0]["error"].get<std::string>().find(item.named), std::string::npos)
            << run.lines[0].dump();
        EXPECT_FALSE(port_answers(port));
    }
}

// A browser that ends at once (a stand-in printing what Chrome prints when it refuses its command
// line) is reported at once, with its last error line and the arguments it was given, instead of
// twenty refused connection attempts.
TEST_F(InspectProcessTest, ABrowserThatEndsAtOnceIsReportedWithWhatItSaid) {
    QTemporaryDir data;
    const QString browser = data.filePath("refusing-browser");
    {
        std::ofstream script(browser.toStdString());
        script << "#!/bin/sh\necho '[1219/052555:ERROR:chrome_main.cc(204)] Multiple targets are not "
                  "supported in headless mode.' >&2\nexit 13\n";
    }
    std::filesystem::permissions(browser.toStdString(), std::filesystem::perms::owner_all);
    const int port = free_port();
    const auto started = std::chrono::steady_clock::now();
    const Finished run = inspect({"--keyword", QString::fromStdString(KEYWORD)},
                                 {{"PELK_DEBUG_PORT", QString::number(port)},
                                  {"LOCALAPPDATA", data.path()},
                                  {"PELK_CHROME", browser},
                                  {"PELK_CHROME_ARGS", "--headless=new '--user-agent=A B'"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 1u) << run.errors;
    const std::string error = run.lines[0]["error"].get<std::string>();
    EXPECT_NE(error.find("Multiple targets are not supported in headless mode."), std::string::npos) << error;
    EXPECT_NE(error.find("\"--user-agent=A B\""), std::string::npos) << error;
}

// A click on a page of 80 answered with a page of 40 shows other ranks than its number says: the
// page is an error naming the mismatch, not a complete page.
TEST_F(InspectProcessTest, PageSizeMismatchIsAnErrorNamingIt) {
    const std::string keyword = "점검 크기 불일치";
    const json scenario = {{"keywords", {{keyword, {{"total", 400}, {"api_size", 40}}}}}};
    site_.site().set_scenario(site::Scenario::from_json(scenario));
    const Finished run =
        inspect({"--keyword", QString::fromStdString(keyword), "--size", "80", "--pages", "1,2"});
    EXPECT_EQ(run.status, 1) << run.errors;
    ASSERT_EQ(run.lines.size(), 2u) << run.errors;
    EXPECT_EQ(run.lines[0]["complete"], true);
    EXPECT_EQ(run.lines[1]["page"], 2);
    EXPECT_FALSE(run.lines[1].contains("complete")) << run.lines[1].dump().substr(0, 300);
    ASSERT_TRUE(run.lines[1]["error"].is_string()) << run.lines[1].dump().substr(0, 300);
    const std::string error = run.lines[1]["error"].get<std::string>();
    EXPECT_NE(error.find("page size mismatch"), std::string::npos) << error;
    EXPECT_NE(error.find("pages of 40"), std::string::npos) << error;
}

// A security challenge the user clears (here the simulator's control call, as the user's answer
// would) is waited out and the page is then read, at page 1 and after a click.
TEST_F(InspectProcessTest, PagesAreReadOnceTheUserClearedASecurityChallenge) {
    struct Case {
        const char* keyword;
        json fault;
        const char* pages;
        std::vector<int> numbers;
    };
    const Case cases[] = {
        {"점검 보안 첫페이지", {{"kind", "security"}, {"document", 1}}, "1", {1}},
        {"점검 보안 클릭", {{"kind", "security"}, {"api_call", 1}}, "1,2", {1, 2}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.keyword);
        json fault = item.fault;
        fault["keyword"] = item.keyword;
        // Quick batches: the light collector of pages of 40 reads them whole (see above).
        const json quick = {{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}};
        const json scenario = {{"keywords", {{item.keyword, {{"total", 400}, {"lazy", quick}}}}},
                               {"faults", {fault}}};
        site_.site().set_scenario(site::Scenario::from_json(scenario));
        int pending_looks = 0;
        bool cleared = false;
        const Finished run =
            inspect({"--keyword", QString::fromUtf8(item.keyword), "--size", "40", "--pages", item.pages},
                    {{"RANK_GUI_MODE", "1"}}, [&] {
                        // The user takes a moment to answer.
                        if (site_.site().security_pending() && ++pending_looks == 20) {
                            site_.site().clear_security();
                            cleared = true;
                        }
                    });
        EXPECT_TRUE(cleared);
        EXPECT_EQ(run.status, 0) << run.errors.substr(run.errors.size() > 3000 ? run.errors.size() - 3000
                                                                               : 0);
        ASSERT_EQ(run.lines.size(), item.numbers.size()) << run.errors;
        for (size_t index = 0; index < run.lines.size(); ++index) {
            const json& line = run.lines[index];
            EXPECT_EQ(line["page"], item.numbers[index]) << line.dump().substr(0, 300);
            EXPECT_EQ(line["complete"], true) << line.dump().substr(0, 300);
            std::vector<std::string> titles;
            for (const json& card : line["organic"]) {
                titles.push_back(card["title"].get<std::string>());
            }
            std::vector<std::string> truth;
            for (const site::PageEntry& entry :
                 site_.site().catalogue(item.keyword).page(item.numbers[index], 40).entries) {
                if (!entry.ad) {
                    truth.push_back(entry.product.title);
                }
            }
            EXPECT_EQ(titles, truth);
        }
    }
}

}  // namespace
}  // namespace tallyo::engine
