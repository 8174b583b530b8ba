// The wide-page collector's figures on the site simulator.
#pragma once

#include <memory>

#include <QCoro/QCoroTask>

namespace tallyo::cdp {
class Page;
}

// Prints how long the wide collector takes on drawn and on dropping pages; 1 when a figure misses
// its target.
QCoro::Task<int> run_collector_figures(std::shared_ptr<tallyo::cdp::Page> page, int runs);
