#pragma once

#include <QString>

// Keeps a typed date field in the form DD/MM/YYYY while the user types: only ASCII
// digits are kept (at most eight), slashes are written after the day and the
// month, and the cursor stays after the same digit it followed.
class DateSlashFormatter {
public:
    struct EditingValue {
        QString text;
        int cursor = 0;  // the collapsed selection; no composing region is kept
        bool operator==(const EditingValue&) const = default;
    };

    // The previous value is not needed by these rules; it is taken so that the
    // formatter has the shape of every other input formatter.
    static EditingValue formatEditUpdate(const EditingValue& oldValue, const EditingValue& newValue);
};
