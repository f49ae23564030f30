/*
 * Answers yes or no to whether a text has one of the forms the dental records allow. Refusal codes
 * are left to the callers, so one test can be reported under different codes.
 */
#include "services/dental/core/dental_core_value_rules.h"

#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/core/dental_core_canonical_value.h"

bool DentalCoreValueRules::isIdentifier(QStringView text)
{
    // The limit counts code points: 128 characters outside the basic plane pass although they take
    // 256 UTF-16 units.
    return !text.isEmpty() && text.trimmed().size() == text.size()
           && DentalCoreCanonicalValue::codePointCount(text) <= 128 && !DentalCoreCanonicalValue::hasControlCharacter(text);
}

namespace {

bool isToken(QStringView text, int maxTail, bool allowPoint)
{
    // maxTail counts what follows the first character, so 127 allows 128 in all.
    if (text.isEmpty() || text.size() > maxTail + 1)
        return false;
    const char16_t first = text.at(0).unicode();
    if (first < u'a' || first > u'z')
        return false;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // Plain ASCII ranges: capitals and accented letters fail whatever the locale.
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || (allowPoint && c == u'.');
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool DentalCoreValueRules::isWireName(QStringView text)
{
    return isToken(text, 127, true);
}

bool DentalCoreValueRules::isWireToken(QStringView text, int maxTail)
{
    return isToken(text, maxTail, false);
}

bool DentalCoreValueRules::isCanonicalTimestamp(QStringView text)
{
    return ClinicalResourceCodec::parseTimestamp(text).has_value();
}

bool DentalCoreValueRules::isContentHash(QStringView text)
{
    if (text.size() != 64)
        return false;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

bool DentalCoreValueRules::isRelativeMediaReference(QStringView text)
{
    if (text.isEmpty() || text.startsWith(u'/') || text.contains(u'\\') || text.contains(u':')
        || DentalCoreCanonicalValue::hasControlCharacter(text))
        return false;
    // The split keeps empty parts, so "a//b" and "a/" are refused for an empty segment and
    // "a/../b" for its dots.
    for (const QStringView segment : text.split(u'/'))
        if (segment.isEmpty() || segment == u"." || segment == u"..")
            return false;
    return true;
}
