/*
 * Reduces typed or imported phone text to one stored form, so that equal numbers compare equal as
 * plain strings, and turns that form back into display text. Refusal is signalled by an empty
 * string.
 */
#include "services/phone_identity.h"

#include "runtime/text_utils.h"

#include <algorithm>

QString PhoneIdentity::canonical(QStringView input)
{
    QString text = TextUtils::trim(input);
    if (text.isEmpty())
        return QString();
    if (text.size() == 1 && (text == u"\"" || text == u"'"))
        return QString();
    // One pair of matching quotes, as CSV cells may carry, is peeled off.
    if (text.size() >= 2
        && ((text.front() == u'"' && text.back() == u'"') || (text.front() == u'\'' && text.back() == u'\''))) {
        text = TextUtils::trim(QStringView(text).sliced(1, text.size() - 2));
        if (text.isEmpty())
            return QString();
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'))
            return QString();
    }
    // Decided on the text before the digits are extracted, since the plus sign is lost there.
    const bool international = text.startsWith(u'+') || text.startsWith(u"00");
    QString digits;
    digits.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() >= u'0' && c.unicode() <= u'9')
            digits += c;
    }
    if (digits.isEmpty())
        return QString();
    if (digits.startsWith(u"00"))
        digits.remove(0, 2);
    const qsizetype n = digits.size();
    if (international) {
        if (n < 8 || n > 15 || digits.front() == u'0')
            return QString();
        // Stored without the plus, so "+91 98765 43210" and "98765 43210" both give 919876543210.
        if (n == 12 && digits.startsWith(u"91"))
            return digits;
        return u'+' + digits;
    }
    const auto mobileLead = [](QChar c) { return c.unicode() >= u'6' && c.unicode() <= u'9'; };
    if (n == 10 && mobileLead(digits[0]))
        return QStringLiteral("91") + digits;
    // A trunk zero is replaced by the country code: 09876543210 becomes 919876543210.
    if (n == 11 && digits[0] == u'0' && mobileLead(digits[1]))
        return QStringLiteral("91") + digits.sliced(1);
    if (n == 12 && digits.startsWith(u"91"))
        return digits;
    // Without an international prefix, ten digits that do not start with 6 to 9 are refused:
    // 2212345678 gives an empty result, while +2212345678 is kept.
    if (n < 11 || n > 15 || digits.front() == u'0')
        return QString();
    return u'+' + digits;
}

QString PhoneIdentity::display(QStringView stored)
{
    const bool indianMobile = stored.size() == 12 && stored.startsWith(u"91")
                              && std::all_of(stored.begin(), stored.end(),
                                             [](QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; })
                              && stored[2].unicode() >= u'6' && stored[2].unicode() <= u'9';
    return indianMobile ? u'+' + stored.toString() : stored.toString();
}
