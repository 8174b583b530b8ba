// Which document a navigation waits for, from the tab's lifecycle events in any order relative
// to Page.navigate's answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cdp/navigation_watch.h"

namespace tallyo::cdp::test {
namespace {

// Runs a table of lifecycle event sequences through a NavigationWatch for the frame "MAIN". Each
// row plays some events, gives the watch the loader id from the navigation's answer through
// expect(), plays the remaining events, and then checks whether the wait is over. A new watch per
// row keeps the cases independent.
struct Event {
    const char* name;
    const char* loader;
    const char* frame;
};

struct WatchCase {
    const char* title;
    std::vector<Event> before;  // events before Page.navigate's answer
    const char* answer_loader;
    // What expect() must return: true if the awaited document had already loaded when the answer
    // came.
    bool loaded_at_answer;
    std::vector<Event> after;
    bool done_at_end;
};

// For example, in the third row L2 begins before the answer names L1, so expect() returns false,
// L1's DOMContentLoaded changes nothing, and L2's ends the wait. The last row shows that "load"
// does not count, even for the right document.
const WatchCase kCases[] = {
    {"the usual order", {{"init", "L1", "MAIN"}}, "L1", false, {{"DOMContentLoaded", "L1", "MAIN"}}, true},
    {"a quick document loads before the answer",
     {{"init", "L1", "MAIN"}, {"DOMContentLoaded", "L1", "MAIN"}},
     "L1",
     true,
     {},
     true},
    {"a document replaced before the answer is followed to its successor",
     {{"init", "L1", "MAIN"}, {"init", "L2", "MAIN"}},
     "L1",
     false,
     {{"DOMContentLoaded", "L1", "MAIN"}, {"DOMContentLoaded", "L2", "MAIN"}},
     true},
    {"the replaced document's own load is not enough",
     {{"init", "L1", "MAIN"}, {"init", "L2", "MAIN"}},
     "L1",
     false,
     {{"DOMContentLoaded", "L1", "MAIN"}},
     false},
    {"a replacement after the answer is followed",
     {{"init", "L1", "MAIN"}},
     "L1",
     false,
     {{"init", "L2", "MAIN"}, {"DOMContentLoaded", "L1", "MAIN"}, {"DOMContentLoaded", "L2", "MAIN"}},
     true},
    {"a child frame's new document is not the tab's",
     {{"init", "L1", "MAIN"}, {"init", "F1", "CHILD"}},
     "L1",
     false,
     {{"DOMContentLoaded", "F1", "CHILD"}},
     false},
    {"another document's load does not end the wait",
     {{"init", "L1", "MAIN"}},
     "L1",
     false,
     {{"DOMContentLoaded", "OLD", "MAIN"}, {"load", "L1", "MAIN"}},
     false},
};

TEST(CdpNavigationWatch, WaitsForTheMainFramesNewestDocument) {
    for (const WatchCase& entry : kCases) {
        SCOPED_TRACE(entry.title);
        detail::NavigationWatch watch("MAIN");
        for (const Event& event : entry.before) {
            watch.on_lifecycle(event.name, event.loader, event.frame);
        }
        EXPECT_EQ(watch.expect(entry.answer_loader), entry.loaded_at_answer);
        for (const Event& event : entry.after) {
            watch.on_lifecycle(event.name, event.loader, event.frame);
        }
        // If expect() has returned true the navigation is finished and done() is not consulted.
        EXPECT_EQ(entry.loaded_at_answer || watch.done().settled(), entry.done_at_end);
    }
}

}  // namespace
}  // namespace tallyo::cdp::test
