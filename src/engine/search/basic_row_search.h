// The basic mode's row search: page 1 with 40 results, scrolled while its cards are read, and the
// product's organic rank among the first 40 organic cards.
#pragma once

#include <memory>

#include <QCoro/QCoroTask>

#include "engine/pacing/pace_context.h"
#include "engine/rank_engine/records.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

// Searches `row` on the first results page. Gives "발견", "40위 내 미발견", "조회 불완전 ({n}개)" or
// the transient "브라우저종료" when the tab is gone. Throws TemporaryRestrictionError(keyword) when
// the portal shows its restriction notice; other browser errors reach the caller.
QCoro::Task<Result> search_row(std::shared_ptr<cdp::Page> page, InputRow row, PaceContext* run);

// The key under which one card counts once per search: title, link and the first 80 characters
// of its text, joined by "|".
std::string basic_card_key(const std::string& title, const std::string& href, const std::string& text);

}  // namespace tallyo::engine
