/*
 * Converts link type tokens to the enum and back, and builds the text that identifies a link.
 */
#include "services/dental/speciality/speciality_resource_link.h"

#include "runtime/format_error.h"
#include "services/dental/speciality/speciality_value.h"

std::optional<SpecialityLinkType> SpecialityResourceLink::tryParseType(QStringView text)
{
    // The tokens, scanned in declaration order.
    static const QStringList tokens = [] {
        QStringList list;
        // Position i holds the token of enum value i, which allows the cast back below. The bound
        // must grow with the enum, or a new type is not recognised.
        for (int i = 0; i < 12; ++i)
            list << DentalVocabulary::linkTypeToken(SpecialityLinkType(i));
        return list;
    }();
    if (const std::optional<int> i = SpecialityValue::tokenIndex(tokens, text))
        return SpecialityLinkType(*i);
    return std::nullopt;
}

QString SpecialityResourceLink::identity() const
{
    // The type is part of the identity, so one resource id under two types gives two identities.
    return DentalVocabulary::linkTypeToken(type) + u'|' + resourceId;
}

QString SpecialityResourceLink::validatedId(const QString& text)
{
    if (!SpecialityValue::isIdentifier(text))
        throw FormatError(QStringLiteral("specialty_link_id_invalid"));
    return text;
}
