/*
 * Composes titles, shop names, store paths and categories by drawing from fixed word lists with
 * the caller's generator. The same generator state gives the same text, as long as the draws keep
 * their number and order. Adding a word to a list or moving a draw therefore changes the texts of
 * existing seeds, and can shift what the caller draws next.
 */
#include "product_words.h"

#include <array>

namespace tallyo::site {
namespace {

// Some brands hold "AD" or "ad" inside a word: never a whole-word advertisement label.
constexpr std::array<std::string_view, 32> kBrands{
    "한빛",     "누리온",   "PADOX",    "ADIN",     "그린하우스", "모던리빙",   "스마텍",   "코지홈",
    "라온",     "바른생활", "HEADLINE", "미소",     "더조은",     "에코플러스", "iPad호환", "리브레",
    "하늘정원", "솔리드",   "데일리앤", "프라임",   "오가닉팜",   "NOMAD",      "루미에르", "새봄",
    "참좋은",   "이지웨어", "마루",     "블루오션", "ROADMATE",   "온누리",     "해맑은",   "단골집"};

// "무광고급" holds "광고" run together with other letters: never an advertisement label.
constexpr std::array<std::string_view, 30> kFeatures{
    "대용량",   "프리미엄",   "무선",   "초경량",   "1+1",      "특가",   "정품",   "국내산",
    "무광고급", "방수",       "저소음", "고속충전", "친환경",   "접이식", "휴대용", "대형",
    "미니",     "스테인리스", "항균",   "무료배송", "당일발송", "세트",   "리필",   "2024년형",
    "신형",     "업그레이드", "슬림",   "가정용",   "업소용",   "선물용"};

constexpr std::array<std::string_view, 12> kOptions{"블랙",  "화이트", "그레이", "네이비", "베이지", "실버",
                                                    "500ml", "1kg",    "2개입",  "10매",   "L",      "XL"};

// Joined to a brand without a blank by shop_name.
constexpr std::array<std::string_view, 20> kShopWords{
    "스토어", "마켓",   "상회", "몰",     "샵",   "유통",   "직판장", "리빙",   "공식몰",   "하우스",
    "창고",   "플러스", "마트", "코리아", "상사", "팩토리", "셀렉트", "메이트", "큐레이션", "앤코"};

constexpr std::array<std::string_view, 10> kCategories{"디지털/가전 > 음향가전 > 이어폰",
                                                       "생활/건강 > 주방용품 > 조리도구",
                                                       "가구/인테리어 > 수납가구 > 선반",
                                                       "패션잡화 > 가방 > 백팩",
                                                       "식품 > 농산물 > 과일",
                                                       "스포츠/레저 > 캠핑 > 텐트",
                                                       "출산/육아 > 완구 > 블록",
                                                       "화장품/미용 > 스킨케어 > 크림",
                                                       "디지털/가전 > 주변기기 > 충전기",
                                                       "생활/건강 > 욕실용품 > 수건"};

// N is deduced from the array, so the draw follows a list's length when words are added. The view
// returned points at a string literal and stays valid for the whole run.
template <std::size_t N>
std::string_view pick(SeededRandom& random, const std::array<std::string_view, N>& words) {
    return words[random.below(N)];
}

}  // namespace

// Example: brand 라온, keyword 이어폰, one feature 무선, letters AB, number 250 and no option give "라온
// 이어폰 무선 AB-250". The keyword goes in unchanged.
std::string product_title(SeededRandom& random, std::string_view keyword) {
    std::string title(pick(random, kBrands));
    title += ' ';
    title += keyword;
    const int features = random.range(1, 3);
    // Each feature is a fresh draw, so a title can hold the same word twice.
    for (int index = 0; index < features; ++index) {
        title += ' ';
        title += pick(random, kFeatures);
    }
    title += ' ';
    // The alphabet leaves out I, O and Q.
    title += random.text("ABCDEFGHJKLMNPRSTUVWXYZ", 2);
    title += '-';
    title += std::to_string(random.range(100, 9899));
    // The option is drawn only when this succeeds, so titles use differing numbers of draws.
    if (random.chance(1, 2)) {
        title += ' ';
        title += pick(random, kOptions);
    }
    return title;
}

std::string shop_name(SeededRandom& random) {
    // 라온 and 마켓 give "라온마켓".
    std::string name(pick(random, kBrands));
    name += pick(random, kShopWords);
    return name;
}

std::string store_slug(SeededRandom& random) {
    // The length is drawn first, as an argument, and the letters after it.
    return random.text("abcdefghijklmnopqrstuvwxyz", random.range(5, 10));
}

std::string category_path(SeededRandom& random) {
    return std::string(pick(random, kCategories));
}

}  // namespace tallyo::site
