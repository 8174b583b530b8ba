/*
 * Builds the keys by which input rows and results are matched, and reduces MIDs to digits so that
 * the keys agree however a MID was written. A task id includes the row number and a product
 * signature leaves it out, so the same product on two rows shares a signature but not an id.
 * upsert_result uses both and needs the set from duplicate_product_signatures to choose between
 * them. Every normalize_mid overload with a value to read ends in read_mid_text.
 */
#include "engine/rank_engine/records.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>

#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/text.h"
#include "xlsx/xlsx.h"

namespace tallyo::engine {

// The fields go in as they stand, while result_task_id trims and normalises its own. The two ids
// can match because a row already holds its fields in that clean form.
std::string InputRow::task_id() const {
    return fmt::format("{}|{}|{}|{}|{}", row_number, shop_name, keyword, mid, product_url);
}

std::string status_incomplete_basic(int checked) {
    return fmt::format("조회 불완전 ({}개)", checked);
}
std::string status_not_found_extended(int max_rank) {
    return fmt::format("1~{}위 내 미발견", max_rank);
}
std::string status_incomplete_extended(int max_rank) {
    return fmt::format("1~{}위 조회 불완전", max_rank);
}

namespace {

std::string ascii_digits(std::string_view text) {
    std::string digits;
    for (const char character : text) {
        if (character >= '0' && character <= '9') {
            digits.push_back(character);
        }
    }
    return digits;
}

}  // namespace

MidReading read_mid_text(std::string_view value) {
    MidReading reading;
    // Stored MIDs are plain digits; signatures normalise them again for every stored result.
    if (!value.empty() &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        reading.digits = std::string(value);
        return reading;
    }
    // NFKC turns full-width digits, points and letters into their ASCII forms.
    const QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()))
                             .normalized(QString::NormalizationForm_KC)
                             .trimmed();
    // The exponent is held to three digits, so the toInt below cannot overflow.
    static const QRegularExpression exponent_form(R"(^[+]?([0-9]+)(?:\.([0-9]*))?[eE]([+-]?[0-9]{1,3})$)");
    static const QRegularExpression zero_fraction(R"(^([0-9]+)\.0+$)");
    if (const QRegularExpressionMatch match = exponent_form.match(text); match.hasMatch()) {
        std::string digits = match.captured(1).toStdString() + match.captured(2).toStdString();
        // The mantissa digits are joined into one integer, so the exponent must be reduced by the
        // length of the fraction. "8.8010000003E+10" joins to 88010000003 with 10 - 10 = 0 and is
        // exact; "8.8E+10" joins to 88 with 10 - 1 = 9, so nine digits are unknown.
        const int shift = match.captured(3).toInt() - static_cast<int>(match.captured(2).size());
        // A positive shift pads zeros the text never showed: the real digits there are unknown.
        if (shift > 0) {
            reading.digits_lost = true;
            return reading;
        }
        // A negative shift drops that many digits from the end, which is exact only when they are
        // all zeros. "1.50E+1" joins to 150 with shift -1 and gives 15; "1.25E+1" joins to 125 and
        // would have to drop the 5.
        const size_t fraction = static_cast<size_t>(-shift);
        if (fraction > digits.size() ||
            digits.find_first_not_of('0', digits.size() - fraction) != std::string::npos) {
            reading.digits_lost = true;  // not a whole number
            return reading;
        }
        digits.resize(digits.size() - fraction);
        // A mantissa such as "0.5E+1" joins to 05, so leading zeros are cut; a value of zero ends
        // up empty, which means no MID.
        const size_t first = digits.find_first_not_of('0');
        reading.digits = first == std::string::npos ? std::string() : digits.substr(first);
        return reading;
    }
    if (const QRegularExpressionMatch match = zero_fraction.match(text); match.hasMatch()) {
        reading.digits = match.captured(1).toStdString();
        return reading;
    }
    reading.digits = ascii_digits(text.toStdString());
    return reading;
}

std::string normalize_mid(std::string_view value) {
    return read_mid_text(value).digits;
}

std::string normalize_mid(double value) {
    // Below 1e18 the cast to long long cannot overflow, and the integer prints without a point or
    // exponent. 1e18 itself prints as "1e+18", which read_mid_text reports as digits lost, so the
    // MID is empty.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e18) {
        return normalize_mid(fmt::format("{}", static_cast<long long>(value)));
    }
    return normalize_mid(fmt::format("{}", value));
}

std::string normalize_mid(const xlsx::Cell* cell) {
    if (cell == nullptr || cell->is_empty()) {
        return {};
    }
    if (cell->type == xlsx::Cell::Type::Number) {
        return normalize_mid(cell->number);
    }
    return normalize_mid(cell->as_text());
}

ProductSignature product_task_signature(std::string_view shop, std::string_view keyword, std::string_view mid,
                                        std::string_view url) {
    return {trim(shop), trim(keyword), normalize_mid(mid), trim(url)};
}

std::string result_task_id(const Result& result) {
    return fmt::format("{}|{}|{}|{}|{}", result.row_number, trim(result.shop_name), trim(result.keyword),
                       normalize_mid(result.mid), trim(result.product_url));
}

// A result whose row has moved or whose fields were edited in the input forms an id that no row
// has, so it does not count as completed.
std::set<std::string> completed_ids_from_results(const std::vector<InputRow>& rows,
                                                 const std::vector<Result>& results) {
    std::set<std::string> row_ids;
    for (const InputRow& row : rows) {
        row_ids.insert(row.task_id());
    }
    std::set<std::string> completed;
    for (const Result& result : results) {
        std::string id = result_task_id(result);
        if (row_ids.count(id) != 0) {
            completed.insert(std::move(id));
        }
    }
    return completed;
}

std::set<ProductSignature> duplicate_product_signatures(const std::vector<InputRow>& rows) {
    std::set<ProductSignature> seen;
    std::set<ProductSignature> duplicates;
    for (const InputRow& row : rows) {
        ProductSignature signature =
            product_task_signature(row.shop_name, row.keyword, row.mid, row.product_url);
        // The insert fails from the second occurrence on; a third one only repeats an entry that
        // duplicates already holds.
        if (!seen.insert(signature).second) {
            duplicates.insert(std::move(signature));
        }
    }
    return duplicates;
}

void upsert_result(std::vector<Result>& results, Result new_result,
                   const std::set<ProductSignature>& duplicates) {
    const ProductSignature signature = product_task_signature(new_result.shop_name, new_result.keyword,
                                                              new_result.mid, new_result.product_url);
    // Rows that ask for the same product differ only in their row number, so here the whole id
    // must match. By signature alone, the result of row 7 would overwrite that of row 3.
    if (duplicates.count(signature) != 0) {
        const std::string id = result_task_id(new_result);
        // Searching from the back replaces the latest entry if several match.
        for (auto it = results.rbegin(); it != results.rend(); ++it) {
            if (result_task_id(*it) == id) {
                *it = std::move(new_result);
                return;
            }
        }
        results.push_back(std::move(new_result));
        return;
    }
    for (auto it = results.rbegin(); it != results.rend(); ++it) {
        if (product_task_signature(it->shop_name, it->keyword, it->mid, it->product_url) == signature) {
            new_result.row_number = it->row_number;
            *it = std::move(new_result);
            return;
        }
    }
    results.push_back(std::move(new_result));
}

std::string now_text() {
    // The clock counts in seconds and Qt in milliseconds; the resulting QDateTime is in local
    // time, so the text follows the machine's time zone.
    const auto milliseconds = static_cast<qint64>(std::floor(engine_clock().wall_time() * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(milliseconds).toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

}  // namespace tallyo::engine
