#pragma once

// The order of numeric dates such as 03/04/2026 in one file.
enum class CsvDateOrder {
    dayMonthYear,
    monthDayYear,
    yearMonthDay,
};
