/*
 * Converts link types to and from their wire tokens, builds the key that finds duplicate links,
 * and checks target ids.
 */
#include "services/dental/specialty/specialty_resource_link.h"

#include "runtime/format_error.h"
#include "services/dental/specialty/specialty_value.h"

std::optional<SpecialtyLinkType> SpecialtyResourceLink::tryParseType(QStringView text)
{
    // The tokens, scanned in declaration order.
    static const QStringList tokens = [] {
        QStringList list;
        // Position i must hold the token of enumerator value i, because the index found below is
        // cast straight back to the type. The bound has to follow the enumeration's size.
        for (int i = 0; i < 12; ++i)
            list << DentalVocabulary::linkTypeToken(SpecialtyLinkType(i));
        return list;
    }();
    if (const std::optional<int> i = SpecialtyValue::tokenIndex(tokens, text))
        return SpecialtyLinkType(*i);
    return std::nullopt;
}

QString SpecialtyResourceLink::identity() const
{
    return DentalVocabulary::linkTypeToken(type) + u'|' + resourceId;
}

QString SpecialtyResourceLink::validatedId(const QString& text)
{
    if (!SpecialtyValue::isIdentifier(text))
        throw FormatError(QStringLiteral("specialty_link_id_invalid"));
    return text;
}
