#pragma once

#include "services/stock/stock_issue.h"

#include <QString>
#include <optional>

// The answer of a dispensing: the issue that was recorded, or the sentence that refused it
// (nothing was written then). Exactly one of the two is present.
struct StockDispenseResult {
    std::optional<StockIssue> issue;
    std::optional<QString> refusal;
};
