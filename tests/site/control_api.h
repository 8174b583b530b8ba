// The control endpoints under /__control/ with which tests drive the simulated site: ground
// truth, the request log, the scenario and the security challenge.
#pragma once

#include "search_site.h"

namespace tallyo::site {

// Answers one control request:
//   GET  /__control/truth?query=K[&request=N][&pagingIndex=P&pagingSize=S][&max_rank=M]
//   GET  /__control/log[?after=SEQ][&kind=document|api|other][&query=K]
//   POST /__control/log/clear
//   GET  /__control/scenario, POST /__control/scenario (the scenario JSON as body)
//   POST /__control/security/clear
//   GET  /__control/state
SiteReply control_reply(SearchSite& site, const SiteRequest& request);

}  // namespace tallyo::site
