// The engine's two shared records: one input row to search and the outcome of one row.
#pragma once

#include <compare>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tallyo::xlsx {
struct Cell;
}

namespace tallyo::engine {

// One searchable row of the input workbook; made only by load_input, never changed.
struct InputRow {
    int row_number = 0;       // worksheet row (the header is row 1)
    std::string shop_name;    // column A, trimmed, may be empty
    std::string keyword;      // column B before its first comma, trimmed, never empty
    std::string mid;          // column B after its first comma, digits only, never empty
    std::string product_url;  // column C, trimmed

    // "{row_number}|{shop_name}|{keyword}|{mid}|{product_url}": keys every queue, set and counter.
    std::string task_id() const;

    bool operator==(const InputRow&) const = default;
};

// The outcome of one row; the field order is the checkpoint record's key order.
struct Result {
    int row_number = 0;
    std::string keyword;
    std::string mid;
    std::string rank;    // decimal text when found, else empty
    std::string status;  // one of the status texts below
    int checked_items = 0;
    std::string found_url;
    std::string found_text;
    std::string checked_at;  // local "%Y-%m-%d %H:%M:%S"
    std::string shop_name;
    std::string product_url;
    // Where the product also showed as an advertisement: "{page}페이지 광고 {n}번째", else empty.
    // Never part of the organic rank.
    std::string ad_slot;

    bool operator==(const Result&) const = default;
};

// Status texts.
inline constexpr std::string_view STATUS_FOUND = "발견";
inline constexpr std::string_view STATUS_NOT_IN_40 = "40위 내 미발견";
inline constexpr std::string_view STATUS_BROWSER_CLOSED = "브라우저종료";
// "조회 불완전 ({n}개)"
std::string status_incomplete_basic(int checked);
// "1~{max_rank}위 내 미발견"
std::string status_not_found_extended(int max_rank);
// "1~{max_rank}위 조회 불완전"
std::string status_incomplete_extended(int max_rank);

// Shop, keyword, MID and URL of a row: two rows with equal signatures ask the same question.
struct ProductSignature {
    std::string shop_name;
    std::string keyword;
    std::string mid;
    std::string product_url;

    auto operator<=>(const ProductSignature&) const = default;
};

// A MID read from text: its digits, or that the text cannot name one MID.
struct MidReading {
    std::string digits;        // empty when there are none or digits_lost
    bool digits_lost = false;  // exponent form whose integer is not exact (8.8E+10, 1.25E+1)
};

// Reads a MID written as text. Full-width digits count as digits; a decimal with only zeros after
// the point ("88010000008.0") is its integer; an exponent form ("8.8010000003E+10") is its integer
// when the mantissa carries every digit, else digits_lost; anything else keeps only its digits.
MidReading read_mid_text(std::string_view text);

// The digits of a MID. A whole-valued number gives its integer digits (12345678901.0 gives
// 12345678901); any other value is read as text by read_mid_text (empty when digits were lost).
std::string normalize_mid(std::string_view value);
std::string normalize_mid(double value);
std::string normalize_mid(const xlsx::Cell* cell);

ProductSignature product_task_signature(std::string_view shop, std::string_view keyword, std::string_view mid,
                                        std::string_view url);
// The task id the result's own fields form (trimmed, MID normalised).
std::string result_task_id(const Result& result);
// The result task ids that equal the task id of one of `rows`.
std::set<std::string> completed_ids_from_results(const std::vector<InputRow>& rows,
                                                 const std::vector<Result>& results);
// Signatures that occur on more than one of `rows`.
std::set<ProductSignature> duplicate_product_signatures(const std::vector<InputRow>& rows);
// Stores `new_result` in `results`: duplicate rows keep one result each, otherwise a result for the
// same product is replaced in place (keeping its row number), else the result is appended.
void upsert_result(std::vector<Result>& results, Result new_result,
                   const std::set<ProductSignature>& duplicates);

// The current local time as "%Y-%m-%d %H:%M:%S" (from the engine clock).
std::string now_text();

}  // namespace tallyo::engine
