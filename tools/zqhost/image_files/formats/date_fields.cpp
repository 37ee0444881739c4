/*
 * Reads a date text through one cursor that each scan moves past what it has taken, so the scans
 * must run in the text's order. ParseDateFields chains them with &&, and the first to fail ends
 * the parse without a result. Ranges are left to IsCalendarTime, a separate check.
 */
#include "tools/zqhost/image_files/formats/date_fields.h"

#include <algorithm>

namespace zqhost {

namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips blanks, then reads a decimal number with an optional sign, held to int's range.
bool ScanNumber(const char*& text, std::int64_t& value) {
    constexpr std::int64_t kLimit = std::int64_t{1} << 31;
    while (IsBlank(*text)) ++text;
    const char* digits = text;
    const bool negative = *digits == '-';
    if (*digits == '+' || *digits == '-') ++digits;
    if (!IsDigit(*digits)) return false;
    std::int64_t magnitude = 0;
    // Clamping after each digit keeps the product far inside 64 bits however many digits follow:
    // 99999999999 stops at 2147483648, which becomes 2147483647, or -2147483648 after a minus.
    for (; IsDigit(*digits); ++digits) magnitude = std::min(magnitude * 10 + (*digits - '0'), kLimit);
    value = negative ? -magnitude : std::min(magnitude, kLimit - 1);
    text = digits;
    return true;
}

// Skips blanks, then reads `wanted`.
bool ScanMark(const char*& text, char wanted) {
    while (IsBlank(*text)) ++text;
    if (*text != wanted) return false;
    ++text;
    return true;
}

}  // namespace

bool DateFields::IsCalendarTime() const {
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23 && minute >= 0 &&
           minute <= 59 && second >= 0 && second <= 60;
}

std::optional<DateFields> ParseDateFields(const std::string& dateTime) {
    DateFields date;
    const char* text = dateTime.c_str();
    // No mark is needed between day and hour, and text after the seconds is ignored.
    const bool isDate = ScanNumber(text, date.year) && ScanMark(text, ':') && ScanNumber(text, date.month) &&
                        ScanMark(text, ':') && ScanNumber(text, date.day) && ScanNumber(text, date.hour) &&
                        ScanMark(text, ':') && ScanNumber(text, date.minute) && ScanMark(text, ':') &&
                        ScanNumber(text, date.second);
    if (!isDate) return std::nullopt;
    return date;
}

}  // namespace zqhost
