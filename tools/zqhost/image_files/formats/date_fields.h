// The date image files carry, "YYYY:MM:DD hh:mm:ss" as image metadata writes it, in numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zqhost {

struct DateFields {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;

    // True when every field is in its calendar's range (a leap second allowed); the year is not
    // checked.
    bool IsCalendarTime() const;
};

// The six numbers of "YYYY:MM:DD hh:mm:ss" (blanks allowed around each, numbers signed and held
// to int's range, no range check); nothing for a text that is not six such numbers.
std::optional<DateFields> ParseDateFields(const std::string& dateTime);

}  // namespace zqhost
