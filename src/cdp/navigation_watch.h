// The wait of one navigation: which document of the main frame it ends with, and whether that
// document reached DOMContentLoaded.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "cdp/pending.h"

namespace tallyo::cdp::detail {

// Fed with the tab's lifecycle events from before the navigation is sent (DOMContentLoaded of a
// quick document may beat the command's reply). A navigation replaced before its DOMContentLoaded
// (a script redirect, a challenge page) is followed: the main frame's newest document is the one
// waited for.
class NavigationWatch {
  public:
    explicit NavigationWatch(std::string main_frame) : main_frame_(std::move(main_frame)) {}

    // One Page.lifecycleEvent.
    void on_lifecycle(const std::string& name, const std::string& loader_id, const std::string& frame_id);
    // The navigation's own document, from Page.navigate's answer. True when the wanted document
    // (this one, or one that replaced it) has loaded already.
    bool expect(const std::string& loader_id);
    // Settles once the wanted document reached DOMContentLoaded.
    Pending<Done> done() const { return done_; }

  private:
    std::string main_frame_;
    std::vector<std::string> main_documents_;  // loaders of the main frame's new documents, in order
    std::unordered_set<std::string> loaded_;   // loaders that reached DOMContentLoaded
    std::string wanted_;
    Pending<Done> done_;
};

}  // namespace tallyo::cdp::detail
