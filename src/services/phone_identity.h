#pragma once

#include <QString>
#include <QStringView>

// The canonical phone form that patient records store and compare: "91" and ten
// digits for an Indian mobile, "+" and 8 to 15 digits for any other number, or the
// empty text for anything that is not a usable phone number. Never fails; callers
// decide whether an empty result for non-blank input is an error.
class PhoneIdentity {
public:
    static QString canonical(QStringView text);
    // The stored form as staff read it: an Indian mobile ("91" and ten digits) with its "+",
    // as the import preview shows it; any other text as it stands.
    static QString display(QStringView stored);
};
