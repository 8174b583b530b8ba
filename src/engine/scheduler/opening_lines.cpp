/*
 * Builds the Korean lines that describe an extended run's pacing and recovery rules, and returns
 * them in display order without printing them. A few lines take their numbers from the settings;
 * the rest are fixed text, so a changed rule must be edited here by hand.
 */
#include "engine/scheduler/opening_lines.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

// The match is exact and case-sensitive. Any other value, an empty one included, is shown as "보통"
// instead of being reported as an error.
std::string pace_name(const std::string& profile) {
    if (profile == "fast") {
        return "빠름";
    }
    if (profile == "slow") {
        return "느림";
    }
    return "보통";
}

}  // namespace

std::vector<std::string> extended_opening_lines() {
    // The values are formatted into the strings at this call, so lines already returned do not
    // follow a later change of the settings.
    const EngineSettings& config = settings();
    // Neighbouring literals join into one entry and only a comma ends it, so a lost comma would
    // silently merge two lines. The minutes are rounded down and cast to an integer to print
    // without decimals: 150 seconds shows as 2, and anything under 60 as 0.
    return {
        fmt::format(
            "속도 제어: {} / 페이지별 고정대기 없음 / 상품 간 {:.2f}~{:.2f}초 / 깊은검색 후 {:.1f}~{:.1f}초",
            pace_name(config.EXTENDED_SPEED_PROFILE), config.ROW_WAIT_RANGE.low, config.ROW_WAIT_RANGE.high,
            config.DEEP_ROW_WAIT_RANGE.low, config.DEEP_ROW_WAIT_RANGE.high),
        "v2.25 안정성 선별병합: v2.24 동적 스케줄·418 냉각·120 Probe 유지 / 브라우저 "
        "자동복구·원자저장·런타임 대기열 "
        "복원·MID exact 권위·카드 식별 보강",
        "깊은검색 이동: 1페이지 정상 document 진입 후 실제 페이지 번호 버튼 클릭 / pagingIndex 2~5 document "
        "직접 진입 금지",
        "깊은검색 준비: 페이지 버튼과 상품지문만 경량 확인 / 1페이지 80개 전체 재렌더 대기 생략",
        "깊은검색 우선순위: 중단 페이지·체크포인트·이전 순위 적중 예상·남은 API 비용 순으로 처리 / 얕은 "
        "작업이 남아 "
        "있으면 깊은 작업 최대 2건 연속",
        fmt::format("제한 복구: API 418은 페이지 API만 {}분 냉각·얕은검색 계속 / 일반 접속제한은 전체 {}분 "
                    "휴식 / 같은 "
                    "상품 두 번째 제한은 다음 실행 보류",
                    static_cast<long long>(std::floor(config.API_418_COOLDOWN_SECONDS / 60.0)),
                    static_cast<long long>(std::floor(config.RESTRICTION_REST_SECONDS / 60.0))),
        "검색document 가드: 일반 접속 제한·418 뒤 공통 회복 / 기본 10회 / 제한 직후 8회 / 정상 완료 5건+제한 "
        "후 5분 "
        "경과 시 10회 복귀 / 재제한 시 8회",
        "API 가드: 최근 5분 강제대기 없음 / 10초 초과 예상대기는 생략 / 최근 30초 API 6회 이상이면 5~7초만 "
        "짧게 분산",
        "418 냉각 작업전환: 남은 얕은 상품을 아끼지 않고 현재 냉각 중 즉시 처리 / 냉각 종료 후 다른 상품 "
        "깊은 1건 "
        "시험·성공 시 두 번째 1건 추가",
        "깊은검색 체크포인트: 76개 이상 확인한 페이지를 기억 / 418 재시도 시 완료페이지를 건너뛰고 남은 "
        "페이지부터 재개",
        "연속 일반제한 회복확인: 성공 없이 일반 제한 2회 연속이면 새 상품 소모를 멈추고 한 상품만 2분 "
        "간격으로 확인한 "
        "뒤 정상 페이지가 나오면 재개",
        "현재페이지 이어검색: 얕은 미발견률이 높거나 해당 상품이 바로 선택되면 정상 1페이지·키워드·상품지문 "
        "검증 후 "
        "document 재진입 생략",
        "보안 확인 동작: 알림음·창 강제 전면표시·작업표시줄 깜빡임·자동 스크롤 없음 / GUI 상태와 로그만 표시",
        fmt::format("광폭페이지: 기본 pagingSize={} / 80개는 DOM 76개 이상 통과 / 40개는 38개 이상 통과 / "
                    "부족 구간만 "
                    "40개 부분확인",
                    config.WIDE_PAGE_FALLBACK_SIZE),
        "120 Probe: 최근 정상 순위 81~120위·안정 세션 상품만 1페이지 pagingSize=120 최대 5회 시험 / DOM "
        "114개 기준 / "
        "제한 발생 시 해당 실행 실험 즉시 종료·80개 고정",
        "이전 순위 활용: 얕은 검색은 항상 먼저 수행 / 깊은 검색 순서·예상 페이지 선택에만 사용 / 실제 순위는 "
        "오늘 DOM "
        "exact-match로 재확인",
        "운영 안정성: 중복 엔진 차단 / 닫힌 탭·Chrome 연결 자동복구 / 연결예외 상품 완료처리 금지 / "
        "체크포인트·대기열·"
        "결과 XLSX 원자 저장",
        "미적용 항목: v2.61의 16~22초 페이지API 고정간격·최근3분/5분 장기가드·일반제한 5~10분 확대 없음",
    };
}

}  // namespace tallyo::engine
