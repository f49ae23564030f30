/*
 * Builds the id of a relationship from its type and the two patient ids, and converts types to and
 * from their wire texts. directional checks both ids, joins their encoded forms, and falls back to
 * a hash when the result is too long. The same inputs must keep giving the same text, because the
 * codec recomputes an id to check a received one.
 */
#include "services/dental/relationships/patient_relationship_id.h"

#include "runtime/format_error.h"
#include "services/dental/core/dental_core_canonical_value.h"
#include "services/dental/relationships/patient_experience_value_bounds.h"

#include <QCryptographicHash>

namespace {

QString uriComponent(const QString& text)
{
    static const QByteArray kept = QByteArrayLiteral("-_.!~*'()");
    QString out;
    for (const char byte : text.toUtf8()) {
        // Unsigned, because a byte from 0x80 up could otherwise turn negative and print wrongly;
        // "é" becomes "%C3%A9". A colon or ">" inside an id is escaped too, which keeps the
        // separators unambiguous.
        const auto c = static_cast<unsigned char>(byte);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kept.contains(char(c)))
            out += QChar(c);
        else
            out += u'%' + QString::number(c, 16).toUpper().rightJustified(2, u'0');
    }
    return out;
}

} // namespace

QString PatientRelationshipId::wireText(PatientRelationshipType type)
{
    switch (type) {
    case PatientRelationshipType::household: return QStringLiteral("household");
    case PatientRelationshipType::guardian: return QStringLiteral("guardian");
    case PatientRelationshipType::emergencyContact: return QStringLiteral("emergency_contact");
    case PatientRelationshipType::guarantor: return QStringLiteral("guarantor");
    case PatientRelationshipType::payer: return QStringLiteral("payer");
    }
    // Reached only for a value outside the enum. A new type needs a case above and an entry in the
    // list of tryParseType.
    return {};
}

bool PatientRelationshipId::tryParseType(const QString& wire, PatientRelationshipType& out)
{
    for (const PatientRelationshipType t :
         {PatientRelationshipType::household, PatientRelationshipType::guardian, PatientRelationshipType::emergencyContact,
          PatientRelationshipType::guarantor, PatientRelationshipType::payer})
        if (wireText(t) == wire) {
            out = t;
            return true;
        }
    return false;
}

PatientRelationshipId PatientRelationshipId::directional(const QString& source, const QString& target,
                                                         PatientRelationshipType type)
{
    PatientExperienceValueBounds::validateIdentifier(source, QStringLiteral("relationship_source_id_invalid"));
    PatientExperienceValueBounds::validateIdentifier(target, QStringLiteral("relationship_target_id_invalid"));
    if (source == target)
        throw FormatError(QStringLiteral("relationship_self_link"));
    const QString wire = wireText(type);
    QString id = wire + u':' + uriComponent(source) + u'>' + uriComponent(target);
    // "guardian:" and ">" take 10 code points, leaving 118 for both encoded ids: two plain ids of
    // 59 characters still fit, one character more switches to the hash.
    if (DentalCoreCanonicalValue::codePointCount(id) > 128) {
        // The raw ids are hashed, not the encoded ones. The zero bytes keep "ab" with "c" apart
        // from "a" with "bc".
        const QByteArray joined = wire.toUtf8() + '\0' + source.toUtf8() + '\0' + target.toUtf8();
        id = wire + QStringLiteral(":sha256:")
             + QString::fromLatin1(QCryptographicHash::hash(joined, QCryptographicHash::Sha256).toHex());
    }
    PatientExperienceValueBounds::validateRelationshipId(id, QStringLiteral("relationship_id_invalid"));
    return PatientRelationshipId(id);
}
