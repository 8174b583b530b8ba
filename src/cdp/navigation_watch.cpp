/*
 * Follows the main frame's documents by loader id and settles the wait when the wanted one reaches
 * DOMContentLoaded. Until expect() names a loader, events are only recorded; expect() then
 * consults the records, and a document loaded by then shows in its return value, not through
 * done().
 */
#include "cdp/navigation_watch.h"

#include <algorithm>

namespace tallyo::cdp::detail {

void NavigationWatch::on_lifecycle(const std::string& name, const std::string& loader_id,
                                   const std::string& frame_id) {
    if (name == "init" && frame_id == main_frame_) {
        main_documents_.push_back(loader_id);
        if (!wanted_.empty()) {
            wanted_ = loader_id;
        }
    } else if (name == "DOMContentLoaded") {
        loaded_.insert(loader_id);
        if (!wanted_.empty() && loader_id == wanted_) {
            done_.resolve({});
        }
    }
}

bool NavigationWatch::expect(const std::string& loader_id) {
    wanted_ = loader_id;
    const auto ours = std::find(main_documents_.begin(), main_documents_.end(), loader_id);
    // With A and B recorded in that order, expecting A waits for B; a loader not recorded yet
    // stays wanted itself.
    if (ours != main_documents_.end() && ours + 1 != main_documents_.end()) {
        wanted_ = main_documents_.back();  // already replaced by a later document
    }
    return loaded_.contains(wanted_);
}

}  // namespace tallyo::cdp::detail
