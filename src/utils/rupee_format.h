#pragma once

#include <QString>

// Money as the clinic's screens show it: the rupee sign, Indian digit grouping (12,34,567) and
// two decimals, rounded from the amount's exact decimal value, an exact tie away from zero.
class RupeeFormat {
public:
    RupeeFormat() = delete;
    static QString text(double amount);
};
