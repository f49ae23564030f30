#pragma once

#include <QString>

// The labels of the recall reasons a rule can name (its reason_id), as the recall screens show
// them.
class DentalRecallReasons {
public:
    DentalRecallReasons() = delete;

    // The label of a reason_id; the empty text for any other id.
    static QString labelOf(const QString& reasonId);
};
