#pragma once

#include <QString>
#include <QStringView>

// Text helpers with the application's own rules: lengths and orderings count
// UTF-16 code units, and trimming removes the Unicode White_Space set plus U+FEFF.
class TextUtils {
public:
    static bool isTrimmable(char16_t unit) noexcept;
    // Removes leading and trailing Unicode white space and U+FEFF.
    static QString trim(QStringView text);
    // Not empty and equal to its own trim.
    static bool isCanonical(QStringView text) noexcept;
    // Ordering by UTF-16 code unit (a prefix sorts first); never locale-aware.
    static int compareUtf16(QStringView a, QStringView b) noexcept;
    static bool lessUtf16(QStringView a, QStringView b) noexcept { return compareUtf16(a, b) < 0; }
    // Bytes of the UTF-8 form, an unpaired surrogate counting 3 bytes.
    static qsizetype utf8Length(QStringView text) noexcept;
    // True when the text holds a UTF-16 surrogate that is not part of a pair.
    static bool hasLoneSurrogate(QStringView text) noexcept;
};
