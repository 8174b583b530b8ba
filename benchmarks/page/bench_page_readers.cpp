// Evaluation time of the three card readers on generated 80- and 120-card results pages and on
// the site simulator's pages in a headless Chromium: median and 95th percentile per reader, each
// read as the engine reads it (resident in the tab, records packed, parsed into records). Run by
// hand; prints its figures.
//   tallyo-bench-page [rounds]      (TALLYO_BENCH_PROFILE=fast|full|first-fast|first-full adds the
//                                    page's own profile, of repeated or of first readings, and
//                                    =lookup that of the exact lookup on the simulator's pages;
//                                    TALLYO_BENCH_ONLY=first measures only the first readings of the
//                                    generated pages, =simulator only the simulator's pages)
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <QCoreApplication>

#include <QTimer>
#include "engine/page/search_site.h"
#include "scenario.h"
#include "site_server.h"

#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "cdp/page.h"
#include "engine/page/card_readers.h"
#include "engine/page/exact_target_lookup.h"
#include "engine/page/page_scripts.h"
#include "support/chromium.h"

#include "bench_collectors.h"

namespace {

using tallyo::cdp::Page;
using tallyo::engine::ReaderForm;
using SteadyClock = std::chrono::steady_clock;

// Carried by one card of each generated page. The other cards count up from 81000000000 in steps
// of 7919 and stay far below this value at 120 cards, so a reader can match one card only.
constexpr const char* kTargetMid = "83920117465";

// One card shaped like the site's: thumbnail and title links through a tracking address whose
// target is percent-encoded, a price, a mall line, a few more links and identity attributes.
std::string card_markup(int index, bool advertisement, bool target) {
    // The step spreads the identifiers, so neighbouring cards differ in several digits and not
    // just in the last one.
    const std::string mid = target ? kTargetMid : fmt::format("{}", 81000000000LL + index * 7919LL);
    const std::string target_url = fmt::format(
        "https://smartstore.naver.com/shop{}/products/"
        "{}?NaPm=ct%3Dlxk{}%7Cci%3D{}%7Ctr%3Dslsl%7Csn%3D{}%7Chk%3Dabc",
        index % 37, 4000000000LL + index * 31LL, index, mid, 100000 + index);
    std::string encoded;
    // Percent-encodes byte by byte and keeps only letters, digits and four marks. The address
    // already holds escapes, and these are encoded once more: "%3D" becomes "%253D", so a reader
    // has to decode twice to see the inner value.
    for (const char character : target_url) {
        // The cast matters: isalnum is undefined for a negative char.
        const bool keep = std::isalnum(static_cast<unsigned char>(character)) || character == '-' ||
                          character == '.' || character == '_' || character == '~';
        encoded +=
            keep ? std::string(1, character) : fmt::format("%{:02X}", static_cast<unsigned char>(character));
    }
    // The identifier appears twice in this link, plainly in nvMid and inside the encoded address
    // in u.
    const std::string tracking =
        fmt::format("https://cr.shopping.naver.com/adcr.nhn?x=Zm9vYmFy{}&nvMid={}&u={}", index, mid, encoded);
    const std::string item_class =
        advertisement ? "adProduct_item__Xq1 product_item__MDtDF" : "product_item__MDtDF";
    const std::string badge = advertisement ? "<span class=\"ad_badge__Kc2\">광고</span>" : "";
    // Names in braces are filled from the arguments below. A literal brace added to this text
    // would have to be doubled. The price is put together from two parts: index 40 gives 50 and
    // 480, shown as "50,480".
    return fmt::format(
        R"(<li class="{cls}" data-shp-page-key="{i}"><div class="product_inner__x">
  <div class="product_img_area__a"><a class="thumbnail_thumb__b" href="{track}" data-nclick="N=a:lst*N.img,i:{mid}" data-shp-contents-id="{mid}">
    <img src="https://shopping-phinf.pstatic.net/main_{mid}/{mid}.20240101.jpg" width="140" height="140" alt=""></a></div>
  <div class="product_info_area__c">{badge}
    <div class="product_title__Mmw2K"><a class="product_link__TrAac" href="{track}" title="상품 {i} 무선 블루투스 마우스 저소음">상품 {i} 무선 블루투스 마우스 저소음 {i}세대</a></div>
    <div class="product_price_area__e"><strong class="product_price__f"><span class="price_num__g">{price}원</span></strong></div>
    <div class="product_desc__h">카테고리 디지털/가전 &gt; PC주변기기 &gt; 마우스 · 연결 무선 · 감도 4000DPI · 버튼 6개 · 리뷰 {reviews} · 구매 {buys}</div>
    <div class="product_etc_box__i"><a class="product_etc__j" href="https://search.shopping.naver.com/review?nvMid={mid}">리뷰 {reviews}</a>
      <a class="product_etc__j" href="#" data-url="https://search.shopping.naver.com/zzim?nvMid={mid}">찜하기</a></div>
  </div>
  <div class="product_mall_area__k"><a class="product_mall__l" href="https://smartstore.naver.com/shop{mall}" data-mall-seq="{mallseq}">쇼핑몰{mall}</a></div>
</div></li>)",
        fmt::arg("cls", item_class), fmt::arg("i", index), fmt::arg("track", tracking), fmt::arg("mid", mid),
        fmt::arg("badge", badge),
        fmt::arg("price", fmt::format("{},{:03d}", 10 + index % 90, (index * 37) % 1000)),
        fmt::arg("reviews", 100 + index * 3), fmt::arg("buys", 50 + index), fmt::arg("mall", index % 37),
        fmt::arg("mallseq", 500000 + index));
}

// Builds the whole document as one string. The result depends on the card count alone, so every
// round and every execution reads the same page.
std::string page_markup(int cards) {
    std::string html = R"(<!DOCTYPE html><html lang="ko"><head><meta charset="utf-8"><title>bench</title>
<style>ul{list-style:none;margin:0;padding:0} li{display:block;min-height:160px;margin:6px 0}</style></head><body><ul class="list_basis">)";
    for (int index = 0; index < cards; ++index) {
        const bool advertisement = index % 20 == 0 || index % 20 == 1;  // two of every twenty
        // The target is card 53 of 80, an organic one, and card 80 of 120, which falls on an
        // advertisement position. Both counts are divisible by 20, so they hold 8 and 12
        // advertisements.
        html += card_markup(index, advertisement, index == cards * 2 / 3);
    }
    html += "</ul></body></html>";
    return html;
}

// The result of one series of samples. Targets are judged by the median; the 95th percentile is
// printed beside it.
struct Figures {
    double median_ms = 0.0;
    double p95_ms = 0.0;
};

// Sorts its own copy of the samples, which must not be empty. Of 60 samples the median is index 30
// and the 95th percentile index 56 (0.95 * 59 + 0.5 = 56.55, cut down).
Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double quantile) {
        const size_t index =
            std::min(samples.size() - 1, static_cast<size_t>(quantile * (samples.size() - 1) + 0.5));
        return samples[index];
    };
    return {at(0.5), at(0.95)};
}

// Each figure that has a target is printed beside it; the ones that miss are listed at the end.
struct Marks {
    // Filled in the order of printing. At the end it supplies the list of misses, and a single
    // entry is enough for exit code 1.
    std::vector<std::string> missed;

    // The limit is strict: a median equal to the target is a miss. A high 95th percentile alone
    // does not fail a figure.
    void print(const std::string& name, const Figures& value, double target_ms) {
        const bool misses = value.median_ms >= target_ms;
        std::printf("  %-52s %8.2f / %8.2f   target: median < %6.1f   %s\n", name.c_str(), value.median_ms,
                    value.p95_ms, target_ms, misses ? "MISSES" : "ok");
        if (misses) {
            missed.push_back(
                fmt::format("{} ({:.2f} ms, target < {:.1f} ms)", name, value.median_ms, target_ms));
        }
    }
    // Static because it records nothing: these figures help to explain the others and cannot
    // change the exit code.
    static void info(const std::string& name, const Figures& value) {
        std::printf("  %-52s %8.2f / %8.2f   (no target)\n", name.c_str(), value.median_ms, value.p95_ms);
    }
};

// The targets are set for 80 cards; a larger page is allowed time in proportion to its cards.
constexpr double kFastTargetMs = 12.0;
// For the reader that returns every card, on a document it has already read.
constexpr double kFullTargetMs = 150.0;
// Shared by the fast reader and the count on a new document. It is higher than the 12 ms for
// repeated readings because installing and compiling the script falls into the measured time.
constexpr double kFirstFastTargetMs = 30.0;
constexpr double kFirstFullTargetMs = 150.0;
// Covers the lookup as a whole, its targeted scan and its presence test together.
constexpr double kAbsentLookupTargetMs = 15.0;
// For placing one known product by way of the page state, measured on the simulator's pages only.
constexpr double kStateWalkTargetMs = 60.0;

// Multiplies before dividing by a floating-point 80, so nothing is truncated: 12 ms for 80 cards
// becomes 18 ms for 120.
double scaled(double target_80, int cards) {
    return target_80 * cards / 80.0;
}

// What read_once can run. Some entries are whole readings as the engine makes them; the others are
// probes that isolate one share of the cost, such as the transfer, the bare call or the first
// layout.
enum class Reader { fast, count, full, fast_in_page, round_trip, resident_noop, layout, absent_lookup };

// Outside the identifiers of the generated cards. On the simulator's pages measure_absent_lookup
// itself checks that nothing is found for it.
constexpr const char* kAbsentMid = "89999999999";

// Runs one operation to its end and drops the result, so that the measuring functions and the
// profiler share the same calls. A new enumerator needs a case here, otherwise nothing would be
// run and the time of nothing measured.
QCoro::Task<> read_once(std::shared_ptr<Page> page, Reader reader) {
    switch (reader) {
        case Reader::fast:
            co_await tallyo::engine::collect_candidates_fast_dom(page, kTargetMid, "");
            break;
        case Reader::count:
            co_await tallyo::engine::count_visible_product_cards(page);
            break;
        case Reader::full:
            co_await tallyo::engine::collect_candidates(page, kTargetMid, "");
            break;
        // The outer function runs once and keeps the reader in a closure. The function it returns
        // reads the cards but answers 0, so the difference from the fast reader is the cost of
        // packing out, carrying and parsing the result: 9 ms against 6 ms would put it near 3 ms.
        case Reader::fast_in_page: {
            // The same reading with the result left in the page: what the transfer costs.
            const std::string script =
                "(() => { const read = " +
                tallyo::engine::card_reader_script("collect_candidates_fast_dom", ReaderForm::candidates) +
                "; return (arg) => { read(arg); return 0; }; })()";
            // The same argument the size check in run passes to the fast reader's script.
            const nlohmann::json argument = {{"targetMid", kTargetMid}, {"targetUrl", ""}};
            co_await page->call_resident("bench_fast_reader_without_result", script, argument);
            break;
        }
        // The floor under the other figures: a call to the tab and back with no work in between.
        case Reader::round_trip:
            co_await page->evaluate("() => 0");
            break;
        case Reader::resident_noop:
            // What a first reading pays before any card is read: the tab's world made, a
            // function installed and called.
            co_await page->call_resident("bench_noop", "(() => (arg) => 0)()", nlohmann::json::object());
            break;
        // Awaited one after the other, so the figure is the sum of both parts.
        case Reader::absent_lookup:
            // The two parts of the exact lookup that run on every page without the target.
            co_await tallyo::engine::find_exact_mid_in_card_runtime_fast(page, kAbsentMid, "");
            co_await tallyo::engine::page_target_mid_signal(page, kAbsentMid, "");
            break;
        // Asking for the body's height and its text makes the browser compute styles and layout
        // before it can answer, without touching any card reader.
        case Reader::layout:
            // What a first reading pays for the new document's first layout.
            co_await page->evaluate(
                "() => document.body.getBoundingClientRect().height + document.body.innerText.length");
            break;
    }
}

// Times repeated readings of the document now in the tab. The caller must have put it there, and
// what an earlier reading left in the page stays in place between rounds.
QCoro::Task<Figures> measure(std::shared_ptr<Page> page, Reader reader, int rounds) {
    std::vector<double> samples;
    co_await read_once(page, reader);  // warm-up: compiles the script and lays the page out
    for (int round = 0; round < rounds; ++round) {
        const auto started = SteadyClock::now();
        // Only this await lies between the two clock readings; the sample is stored after the
        // second.
        co_await read_once(page, reader);
        samples.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
    }
    co_return figures(samples);
}

// Median and p95 of one awaited operation, after a warm-up call.
QCoro::Task<Figures> measure_call(std::function<QCoro::Task<>()> call, int rounds) {
    std::vector<double> samples;
    // Untimed, but the operation's own checks run here too, so a lookup that goes wrong on its
    // first call is still reported.
    co_await call();
    for (int round = 0; round < rounds; ++round) {
        const auto started = SteadyClock::now();
        co_await call();
        samples.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
    }
    co_return figures(samples);
}

// The exact lookup of a target the page does not hold, as a search runs it before concluding
// "not found": one targeted scan and one presence test. Fails the benchmark when it found
// something or went further.
QCoro::Task<Figures> measure_absent_lookup(std::shared_ptr<Page> page, int rounds, int* status) {
    std::vector<tallyo::engine::CandidateRecord> organic =
        co_await tallyo::engine::collect_candidates_fast_dom(page, kAbsentMid, "");
    // Advertisements are taken out because the required count below is made from organic cards
    // only.
    std::erase_if(organic, [](const auto& record) { return record.is_ad; });
    tallyo::engine::InputRow row;
    row.keyword = "벤치";
    row.mid = kAbsentMid;
    // Equal to the number of records handed over, so the lookup is given as many cards as it is
    // told to require.
    const int required = static_cast<int>(organic.size());
    // The lambda refers to locals of this coroutine. That holds because measure_call is awaited
    // here, so they outlive every call it makes.
    const Figures result = co_await measure_call(
        [&]() -> QCoro::Task<> {
            // Starts from zero on every call; a counter kept across rounds would pass 2 in the
            // second one.
            int stages = 0;
            const auto hit = co_await tallyo::engine::resolve_hidden_mid_on_current_page(
                page, row, 1, required, organic, [&stages](tallyo::engine::LookupStage) { ++stages; });
            // Two stages are the scan and the presence test. A third would mean the page state was
            // walked as well, and the figure would then describe a different path. The status is
            // only ever raised here, so a good round cannot hide a bad one.
            if (hit || stages != 2) {
                std::fprintf(stderr, "the lookup of an absent target found something or walked the state\n");
                *status = 1;
            }
        },
        rounds);
    co_return result;
}

// Replaces the tab's document with `markup`.
QCoro::Task<> show_markup(std::shared_ptr<Page> page, const nlohmann::json& markup) {
    // The markup travels as a JSON argument and is not pasted into the script, so its quotes and
    // line breaks need no escaping. Writing replaces the content without a navigation, which is
    // why callers that need a fresh start go to about:blank first.
    co_await page->evaluate("(html) => { document.open(); document.write(html); document.close(); }", markup);
}

// The first reading of a freshly loaded document: the reader is installed in the tab's new
// world, compiled and run on cold code, with none of the memos that later readings share.
QCoro::Task<Figures> measure_first_reading(std::shared_ptr<Page> page, Reader reader,
                                           const nlohmann::json& markup, int rounds) {
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
        // Leaves the old document, and with it the functions installed there, so that the next
        // reading has to install its reader again.
        co_await page->goto_url("about:blank");
        co_await show_markup(page, markup);
        // Waits for a frame callback after the writing, so the clock starts with the document in
        // place and does not cover the write itself.
        co_await page->evaluate("() => new Promise((done) => requestAnimationFrame(() => done()))");
        // No warm-up call comes before this, unlike in measure: the cold call is the thing to be
        // timed.
        const auto started = SteadyClock::now();
        co_await read_once(page, reader);
        samples.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
    }
    co_return figures(samples);
}

// With TALLYO_BENCH_PROFILE=fast or =full: where the page's time goes, as the share of the
// samples of the browser's own profiler that fell in each function.
// With `markup`, each profiled reading is the first one of a newly written document.
QCoro::Task<> print_profile(std::shared_ptr<Page> page, Reader reader, const nlohmann::json* markup) {
    co_await page->send("Profiler.enable");
    const nlohmann::json interval = {{"interval", 100}};
    // The protocol takes microseconds, so this asks for a sample every 0.1 ms. It has to be set
    // before the profiler starts.
    co_await page->send("Profiler.setSamplingInterval", interval);
    // Only the readings are sampled: a new document's load would drown them.
    nlohmann::json nodes = nlohmann::json::array();
    // Thirty short profiles are pooled, because a single reading of a few milliseconds yields too
    // few samples to rank functions by.
    for (int round = 0; round < 30; ++round) {
        if (markup != nullptr) {
            co_await page->goto_url("about:blank");
            co_await show_markup(page, *markup);
            co_await page->evaluate("() => new Promise((done) => requestAnimationFrame(() => done()))");
        }
        co_await page->send("Profiler.start");
        co_await read_once(page, reader);
        const nlohmann::json stopped = co_await page->send("Profiler.stop");
        // Node numbers repeat between profiles, but only the frames and counts are used below, so
        // the lists can simply be joined.
        for (const nlohmann::json& node : stopped["profile"]["nodes"]) {
            nodes.push_back(node);
        }
    }
    // Keyed by name and line, which adds up a function's samples over all call paths and rounds
    // and keeps apart functions that share a name or have none.
    std::map<std::string, long> hits_by_function;
    std::map<std::string, long> hits_by_line;
    long total = 0;
    for (const nlohmann::json& node : nodes) {
        // These are samples taken in the function itself, not in what it calls, so the shares add
        // up to 100 percent.
        const long hits = node.value("hitCount", 0L);
        const nlohmann::json& frame = node["callFrame"];
        hits_by_function[fmt::format("{}:{}", frame.value("functionName", std::string()),
                                     frame.value("lineNumber", 0))] += hits;
        total += hits;
        // Not every node carries ticks, hence the empty default. The protocol counts these lines
        // from 1 but the frame's line from 0, so the same source line appears one higher in the
        // second list than in the first.
        for (const nlohmann::json& tick : node.value("positionTicks", nlohmann::json::array())) {
            hits_by_line[fmt::format("{}:{}", frame.value("functionName", std::string()),
                                     tick.value("line", 0))] += tick.value("ticks", 0L);
        }
    }
    // The count comes first in the pair, so that plain pair comparison orders by samples and uses
    // the name only for ties.
    std::vector<std::pair<long, std::string>> ranked;
    for (const auto& [name, hits] : hits_by_function) {
        ranked.emplace_back(hits, name);
    }
    // Sorting through reverse iterators leaves the largest count at the front.
    std::sort(ranked.rbegin(), ranked.rend());
    // At most 25 entries are printed, and none when no sample was taken, which also avoids a
    // division by zero.
    for (size_t index = 0; index < std::min<size_t>(25, ranked.size()) && total > 0; ++index) {
        std::printf("  %5.1f%% %s\n", 100.0 * ranked[index].first / total, ranked[index].second.c_str());
    }
    // The same samples by line, for the functions that run long.
    std::vector<std::pair<long, std::string>> lines;
    for (const auto& [name, hits] : hits_by_line) {
        lines.emplace_back(hits, name);
    }
    std::sort(lines.rbegin(), lines.rend());
    std::printf("  by line:\n");
    // Shares are again parts of all samples, not of the function's own, so the two lists can be
    // compared directly.
    for (size_t index = 0; index < std::min<size_t>(25, lines.size()) && total > 0; ++index) {
        std::printf("  %5.1f%% %s\n", 100.0 * lines[index].first / total, lines[index].second.c_str());
    }
}

// Works in stages: the generated pages with 80 and 120 cards, then the simulator's pages, then the
// wide collector. All of them share one tab, so each stage puts its own document in place first.
// Failed checks raise the status and slow figures go to the marks; neither stops the stages that
// follow.
QCoro::Task<int> run(int rounds) {
    std::unique_ptr<tallyo::test::Chromium> chromium = co_await tallyo::test::Chromium::launch();
    std::shared_ptr<Page> page = co_await chromium->browser()->default_context()->new_page();
    std::printf("card readers, %d rounds each, milliseconds per evaluation (median / p95)\n", rounds);
    int status = 0;
    Marks marks;
    // TALLYO_BENCH_ONLY=first: only the first readings of the generated pages, for quick turns.
    const char* only = std::getenv("TALLYO_BENCH_ONLY");
    // The null test comes first, because building a string from a null pointer is undefined.
    const bool first_readings_only = only != nullptr && std::string(only) == "first";
    // TALLYO_BENCH_ONLY=simulator: only the readers on the simulator's pages.
    const bool simulator_only = only != nullptr && std::string(only) == "simulator";
    const char* profiled = std::getenv("TALLYO_BENCH_PROFILE");
    // This value is kept apart from the others: it profiles in the simulator stage, while any
    // other setting profiles on the generated pages.
    const bool profile_lookup = profiled != nullptr && std::string(profiled) == "lookup";
    for (const int cards : {80, 120}) {
        if (simulator_only) {
            continue;
        }
        // Converted to JSON once and used for every rewrite of the page, so each first reading
        // gets identical input.
        const nlohmann::json markup = page_markup(cards);
        co_await show_markup(page, markup);
        // A reader that saw nothing would be measured as fast: check what they read first.
        const auto records = co_await tallyo::engine::collect_candidates(page, kTargetMid, "");
        const auto fast_records = co_await tallyo::engine::collect_candidates_fast_dom(page, kTargetMid, "");
        const int organic = co_await tallyo::engine::count_visible_product_cards(page);
        const auto matched =
            std::count_if(records.begin(), records.end(), [](const auto& r) { return r.matched; });
        const auto fast_matched =
            std::count_if(fast_records.begin(), fast_records.end(), [](const auto& r) { return r.matched; });
        std::printf(
            "%3d cards: full reader %zu records (%td matched), fast reader %zu (%td matched), count %d\n",
            cards, records.size(), matched, fast_records.size(), fast_matched, organic);
        // The full reader must return every card, and both readers must match exactly one. The
        // fast reader's total and the organic count are printed for comparison but not tested. The
        // measurements still run after a failure, and the exit code will be 1.
        if (static_cast<int>(records.size()) != cards || matched != 1 || fast_matched != 1) {
            std::fprintf(stderr, "unexpected reading of the generated page\n");
            status = 1;
        }
        {
            // What the fast reader's result costs to carry: its packed text, where every
            // character outside ASCII takes six bytes ("\uXXXX").
            const nlohmann::json argument = {{"targetMid", kTargetMid}, {"targetUrl", ""}};
            const nlohmann::json text = co_await page->evaluate(
                tallyo::engine::card_reader_script("collect_candidates_fast_dom", ReaderForm::candidates),
                argument);
            // The last argument makes the dump pure ASCII, so its length shows the escaped size
            // and not the shorter UTF-8 one.
            const std::string wire = text.dump(-1, ' ', true);
            std::printf("%3d cards: fast reader result %zu bytes on the wire\n", cards, wire.size());
        }
        if (profiled != nullptr && !profile_lookup) {
            const std::string profile(profiled);
            // Searching backwards from position 0 can match at the very start only, so this is a
            // prefix test.
            const bool first = profile.rfind("first-", 0) == 0;
            // Any value without "full" in it selects the fast reader. The name hides the outer
            // pointer from here to the end of the block.
            const Reader profiled = profile.find("full") != std::string::npos ? Reader::full : Reader::fast;
            co_await print_profile(page, profiled, first ? &markup : nullptr);
            // Profiling first readings leaves a document that has been read once under the
            // profiler, so a new one is written before the timings.
            if (first) {
                co_await page->goto_url("about:blank");
                co_await show_markup(page, markup);
            }
        }
        std::printf("%3d cards, generated page (median / p95 ms):\n", cards);
        if (!first_readings_only) {
            // These five run one after another on the same document, each with its own warm-up, so
            // later ones meet a page that is already laid out.
            const Figures fast = co_await measure(page, Reader::fast, rounds);
            const Figures count = co_await measure(page, Reader::count, rounds);
            const Figures full = co_await measure(page, Reader::full, rounds);
            const Figures in_page = co_await measure(page, Reader::fast_in_page, rounds);
            const Figures bare = co_await measure(page, Reader::round_trip, rounds);
            marks.print(fmt::format("{} cards: fast reader", cards), fast, scaled(kFastTargetMs, cards));
            // The count is held to the fast reader's target.
            marks.print(fmt::format("{} cards: count", cards), count, scaled(kFastTargetMs, cards));
            marks.print(fmt::format("{} cards: full reader", cards), full, scaled(kFullTargetMs, cards));
            Marks::info(fmt::format("{} cards: fast reader without its result", cards), in_page);
            Marks::info(fmt::format("{} cards: bare evaluation", cards), bare);
        }
        // Each of these rounds loads a document, so a quarter of the rounds is taken: 60 become
        // 15, and with 20 or fewer the minimum of 5 applies.
        const int first_rounds = std::max(5, rounds / 4);
        const Figures first_fast = co_await measure_first_reading(page, Reader::fast, markup, first_rounds);
        const Figures first_count = co_await measure_first_reading(page, Reader::count, markup, first_rounds);
        const Figures first_full = co_await measure_first_reading(page, Reader::full, markup, first_rounds);
        marks.print(fmt::format("{} cards: first reading of a new document, fast reader", cards), first_fast,
                    scaled(kFirstFastTargetMs, cards));
        marks.print(fmt::format("{} cards: first reading of a new document, count", cards), first_count,
                    scaled(kFirstFastTargetMs, cards));
        marks.print(fmt::format("{} cards: first reading of a new document, full reader", cards), first_full,
                    scaled(kFirstFullTargetMs, cards));
        // This figure and the next two break the first reading down: reading without carrying the
        // result, installing and calling an empty function, and the first layout. They overlap, so
        // they are not meant to be added up.
        Marks::info(fmt::format("{} cards: first reading, fast reader without its result", cards),
                    co_await measure_first_reading(page, Reader::fast_in_page, markup, first_rounds));
        Marks::info(fmt::format("{} cards: first reading, the world and a no-op only", cards),
                    co_await measure_first_reading(page, Reader::resident_noop, markup, first_rounds));
        Marks::info(fmt::format("{} cards: first reading, the document's first layout only", cards),
                    co_await measure_first_reading(page, Reader::layout, markup, first_rounds));
        // Goes on to the next card count; the simulator stage is cut off after the loop.
        if (first_readings_only) {
            continue;
        }
        // The first-reading rounds leave the tab on a document used by the last probe, so the
        // lookup gets a new one.
        co_await page->goto_url("about:blank");
        co_await show_markup(page, markup);
        const Figures lookup = co_await measure_absent_lookup(page, rounds, &status);
        // The scan and the presence test are timed separately as well, to show which of them
        // accounts for a slow lookup.
        const Figures scan = co_await measure_call(
            [&]() -> QCoro::Task<> {
                co_await tallyo::engine::find_exact_mid_in_card_runtime_fast(page, kAbsentMid);
            },
            rounds);
        const Figures signal = co_await measure_call(
            [&]() -> QCoro::Task<> { co_await tallyo::engine::page_target_mid_signal(page, kAbsentMid, ""); },
            rounds);
        marks.print(fmt::format("{} cards: exact lookup, target absent", cards), lookup,
                    scaled(kAbsentLookupTargetMs, cards));
        Marks::info(fmt::format("{} cards: targeted scan", cards), scan);
        Marks::info(fmt::format("{} cards: presence test", cards), signal);
        co_await page->goto_url("about:blank");
        co_await show_markup(page, markup);
    }
    if (first_readings_only) {
        // The condition covers both parts before the choice: a failed check or a missed target
        // gives 1.
        co_return status != 0 || !marks.missed.empty() ? 1 : 0;
    }
    // The same readers on the site simulator's own results pages: each markup variant, every card
    // drawn at once, the first organic card's MID as the target.
    tallyo::site::SiteServer site;
    // This setting stands outside the keywords. Its 200 is above the larger page size of 120, so
    // no card is left for scrolling to bring in.
    nlohmann::json scenario = {{"lazy", {{"initial", 200}}}, {"keywords", nlohmann::json::object()}};
    // The position in this list is the variant number, and the planted identifiers below are built
    // from it as well.
    const std::vector<std::string> keywords{"벤치 변형 하나", "벤치 변형 둘", "벤치 변형 셋", "벤치 변형 넷"};
    for (size_t variant = 0; variant < keywords.size(); ++variant) {
        // Products known only from the page state, for the state walk to place.
        nlohmann::json plants = nlohmann::json::array();
        // These are the ranks looked for later as cards / 2 + 3: 40 + 3 = 43 on 80 cards and 60 +
        // 3 = 63 on 120. The two places have to change together.
        for (const int rank : {43, 63}) {
            // Variant 2 with rank 43 gives "82700000043". The state walk builds the same text
            // again to know what to look for.
            plants.push_back({{"mid", fmt::format("8{}7000000{}", variant, rank)},
                              {"rank", rank},
                              {"carrier", "page_state"}});
        }
        scenario["keywords"][keywords[variant]] = {{"variant", static_cast<int>(variant)},
                                                   {"plants", plants}};
    }
    site.site().set_scenario(tallyo::site::Scenario::from_json(scenario));
    site.start();
    for (const int cards : {80, 120}) {
        // One entry per keyword goes into each list, in the same order; the worst of each is
        // reported after the inner loop.
        std::vector<Figures> fast_figures, count_figures, full_figures, lookup_figures, walk_figures;
        for (const std::string& keyword : keywords) {
            // The address is put together from the server's own origin, so this stage does not
            // depend on the engine's origin setting. The keyword is Korean and has to be
            // percent-encoded.
            const std::string url =
                site.origin().toStdString() +
                "/search/all?query=" + tallyo::engine::percent_encode_keyword(keyword) +
                fmt::format("&pagingIndex=1&pagingSize={}&productSet=total&sort=rel&viewType=list", cards);
            co_await page->goto_url(url);
            const std::string target = site.site().catalogue(keyword, 0).organic(1).mid;
            const auto records = co_await tallyo::engine::collect_candidates(page, target, "");
            const int organic = co_await tallyo::engine::count_visible_product_cards(page);
            // A page with too few cards would make the readers look fast, so it fails the
            // benchmark. More cards than asked for are accepted.
            if (organic < cards) {
                std::fprintf(stderr, "simulator page %s showed only %d organic cards\n", keyword.c_str(),
                             organic);
                status = 1;
            }
            (void)records;
            fast_figures.push_back(co_await measure(page, Reader::fast, rounds));
            count_figures.push_back(co_await measure(page, Reader::count, rounds));
            full_figures.push_back(co_await measure(page, Reader::full, rounds));
            // May raise the status by itself when the lookup finds something or takes another
            // path.
            lookup_figures.push_back(co_await measure_absent_lookup(page, rounds, &status));
            if (profile_lookup) {
                std::printf("%3d cards, simulator, %s: the exact lookup's profile\n", cards, keyword.c_str());
                // Null markup means repeated readings of the page now loaded, not first readings
                // of a new one.
                co_await print_profile(page, Reader::absent_lookup, nullptr);
            }
            // The state walk over this page's state, for a product it holds at a known place.
            const int walked_rank = cards / 2 + 3;
            // The distance between the reference and the start of the vector is the variant's
            // index. It works only because the loop takes the keyword by reference; a copy would
            // have an unrelated address.
            const std::string walked = fmt::format("8{}7000000{}", &keyword - keywords.data(), walked_rank);
            const Figures walk = co_await measure_call(
                [&]() -> QCoro::Task<> {
                    const auto hit =
                        co_await tallyo::engine::find_exact_rank_from_page_state(page, walked, "", cards);
                    // Finding the product is not enough: it must come back at the rank where it
                    // was planted. This is checked on every call, the warm-up included.
                    if (!hit || hit->rank != walked_rank) {
                        std::fprintf(stderr, "the state walk on %s did not place rank %d\n", keyword.c_str(),
                                     walked_rank);
                        status = 1;
                    }
                },
                rounds);
            walk_figures.push_back(walk);
        }
        // The variant whose median is the worst, with its own p95.
        const auto worst = [](const std::vector<Figures>& values) {
            // Returns a copy of the first entry with the largest median. The lists hold one entry
            // per keyword, so there is an element to refer to.
            return *std::max_element(values.begin(), values.end(), [](const Figures& a, const Figures& b) {
                return a.median_ms < b.median_ms;
            });
        };
        std::printf("%3d cards on the simulator (the worst of %zu markup variants):\n", cards,
                    keywords.size());
        // Judging the slowest variant means a target holds only if all four kinds of markup keep
        // it.
        marks.print(fmt::format("{} cards, simulator: fast reader", cards), worst(fast_figures),
                    scaled(kFastTargetMs, cards));
        marks.print(fmt::format("{} cards, simulator: count", cards), worst(count_figures),
                    scaled(kFastTargetMs, cards));
        marks.print(fmt::format("{} cards, simulator: full reader", cards), worst(full_figures),
                    scaled(kFullTargetMs, cards));
        marks.print(fmt::format("{} cards, simulator: exact lookup, target absent", cards),
                    worst(lookup_figures), scaled(kAbsentLookupTargetMs, cards));
        marks.print(fmt::format("{} cards, simulator: state walk over the page's products", cards),
                    worst(walk_figures), scaled(kStateWalkTargetMs, cards));
    }
    std::printf(
        "(readings repeat on one document, as polls and scroll turns do; the first reading of a document\n"
        " has lines of its own; targets are set for 80 cards and grow in proportion on 120)\n");
    // Comes last because it changes the tab's window size. The count of 20 can be overridden by
    // the environment variable the function reads.
    const int collectors = simulator_only ? 0 : co_await run_collector_figures(page, 20);
    if (marks.missed.empty()) {
        std::printf("every reader figure is under its target\n");
    } else {
        std::printf("%zu reader figures miss their target:\n", marks.missed.size());
        for (const std::string& line : marks.missed) {
            std::printf("  MISSES %s\n", line.c_str());
        }
    }
    // Collector misses are not in the list of reader figures, so they get a line of their own.
    if (collectors != 0) {
        std::printf("a collector figure misses its target (see above)\n");
    }
    // A failed check or reader miss gives 1 at once; otherwise the collector's result is the exit
    // code.
    co_return status != 0 || !marks.missed.empty() ? 1 : collectors;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The default is 60 rounds, and 5 is the least, also for an argument that is not a number.
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    // Stays 1 unless the run finishes and stores its own result, so an exception cannot pass for
    // success.
    int status = 1;
    // Kept outside the timer's lambda, so the task object exists until the event loop has ended.
    std::optional<QCoro::Task<>> task;
    // Runs once the event loop is turning, which the awaited browser calls need in order to make
    // progress.
    QTimer::singleShot(0, [&]() {
        task.emplace([](int rounds, int* status) -> QCoro::Task<> {
            try {
                *status = co_await run(rounds);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "benchmark failed: %s\n", error.what());
            }
            QCoreApplication::quit();
        }(rounds, &status));
    });
    app.exec();
    return status;
}
