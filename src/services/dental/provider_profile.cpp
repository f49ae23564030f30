/*
 * Holds a provider's profile and enforces its rules in the constructor, so building one directly
 * and reading one from JSON are judged alike. fromJson first checks the key set and the JSON
 * types, then hands the values to the constructor; the first broken rule throws a FormatError with
 * its code. toJson writes the same key set back with nulls for absent texts, and canonicalJson
 * serializes that map for comparison and hashing.
 */
#include "services/dental/provider_profile.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/dental/operations/dental_operations_value.h"
#include "services/media/provider_signature_path.h"

#include <QHash>
#include <QStringList>

namespace {

[[noreturn]] void refuse(const QString& code)
{
    throw FormatError(code);
}

[[noreturn]] void refuse(const char* code)
{
    refuse(QString::fromLatin1(code));
}

// Builds the code from the wire key: "display_name" gives
// "dental_provider_profile_display_name_invalid".
QString textCode(const char* key)
{
    return QStringLiteral("dental_provider_profile_%1_invalid").arg(QLatin1String(key));
}

// These names must stay in step with toJson and with the count of 11 in fromJson, or a profile's
// own output would no longer be read back.
const QStringList& keys()
{
    static const QStringList k{QStringLiteral("active"),
                               QStringLiteral("contact"),
                               QStringLiteral("default_duration_minutes"),
                               QStringLiteral("default_fee_paise"),
                               QStringLiteral("display_name"),
                               QStringLiteral("id"),
                               QStringLiteral("notes"),
                               QStringLiteral("registration_authority"),
                               QStringLiteral("registration_number"),
                               QStringLiteral("signature_media_reference"),
                               QStringLiteral("specialty")};
    return k;
}

// Not empty, trimmed, within the limit in UTF-16 units and in UTF-8 bytes, no DEL and nothing
// below 32 (a multi-line text may hold tab, line feed and carriage return).
bool isText(QStringView text, qsizetype limit, bool multiLine)
{
    // UTF-8 never takes fewer bytes than the text has UTF-16 units, so the byte limit is the
    // tighter one. With a limit of 120, a text of 41 three-byte letters has 41 units but 123 bytes
    // and is refused.
    if (text.isEmpty() || !TextUtils::isCanonical(text) || text.size() > limit || TextUtils::utf8Length(text) > limit)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 127 || (u < 32 && !(multiLine && (u == u'\t' || u == u'\n' || u == u'\r'))))
            return false;
    }
    return true;
}

// An absent text passes; a present but empty one is refused, because isText rejects empty text.
void checkOptional(const std::optional<QString>& text, const char* key, qsizetype limit, bool multiLine = false)
{
    if (text && !isText(*text, limit, multiLine))
        refuse(textCode(key));
}

// Three rules run in order: the shape of the path, its owner, then forbidden segment names. A
// reference that breaks several reports the first.
void checkSignatureReference(const QString& reference, const QString& profileId)
{
    // The reference must be relative with forward slashes; barring the colon also keeps out drive
    // letters and URL schemes.
    bool shaped = !reference.isEmpty() && reference.size() <= 512 && TextUtils::utf8Length(reference) <= 512
                  && TextUtils::isCanonical(reference) && !reference.startsWith(u'/') && !reference.contains(u'\\')
                  && !reference.contains(u':');
    for (const QChar c : reference)
        if (c.unicode() < 32 || c.unicode() == 127)
            shaped = false;
    // The split keeps empty parts, so "a//b" and "a/" each yield an empty segment and are refused,
    // as are "." and "..", which would let a path name another folder.
    const QStringList segments = reference.split(u'/');
    for (const QString& s : segments)
        if (s.isEmpty() || s == u"." || s == u"..")
            shaped = false;
    if (!shaped)
        refuse("dental_provider_profile_signature_reference_invalid");
    // A managed reference must parse and carry this profile's id. Other references skip the
    // ownership rule.
    if (ProviderSignaturePath::isManagedCandidate(reference)) {
        const auto path = ProviderSignaturePath::tryParse(reference);
        if (!path || path->providerId() != profileId)
            refuse("dental_provider_profile_signature_owner_invalid");
    }
    static const QStringList secret{QStringLiteral("pin"),         QStringLiteral("secret"),
                                    QStringLiteral("private_key"), QStringLiteral("key_material"),
                                    QStringLiteral("password"),    QStringLiteral("token"),
                                    QStringLiteral("credential"),  QStringLiteral("keys")};
    // Whole segments are compared, in lower case: "a/PIN/b.png" is refused, while "a/pinned/b.png"
    // is not.
    for (const QString& s : reference.toLower().split(u'/'))
        if (secret.contains(s))
            refuse("dental_provider_profile_secret_material_forbidden");
}

// An absent text becomes null rather than a missing key, since fromJson insists on the full key
// set.
JsonValue optionalJson(const std::optional<QString>& text)
{
    return text ? JsonValue(*text) : JsonValue();
}

} // namespace

ProviderProfile::ProviderProfile(bool active, QString displayName, QString id, std::optional<QString> registrationNumber,
                                 std::optional<QString> registrationAuthority, std::optional<QString> specialty,
                                 std::optional<QString> signatureMediaReference, std::int64_t defaultDurationMinutes,
                                 std::int64_t defaultFeePaise, std::optional<QString> contact,
                                 std::optional<QString> notes)
    : _id(std::move(id)),
      _displayName(std::move(displayName)),
      _registrationNumber(std::move(registrationNumber)),
      _registrationAuthority(std::move(registrationAuthority)),
      _specialty(std::move(specialty)),
      _signatureMediaReference(std::move(signatureMediaReference)),
      _active(active),
      _defaultDurationMinutes(defaultDurationMinutes),
      _defaultFeePaise(defaultFeePaise),
      _contact(std::move(contact)),
      _notes(std::move(notes))
{
    // The checks read the members because the parameters have been moved from. The id goes first;
    // the signature check below relies on it. A throw here leaves no object behind.
    if (!TextUtils::isCanonical(_id) || TextUtils::utf8Length(_id) > 64 || !DentalOperationsValue::isSlug(_id))
        refuse("dental_provider_profile_id_invalid");
    if (!isText(_displayName, 120, false))
        refuse(textCode("display_name"));
    checkOptional(_registrationNumber, "registration_number", 80);
    // A number may stand without an authority, but not the reverse.
    if (_registrationAuthority && !_registrationNumber)
        refuse("dental_provider_profile_registration_authority_invalid");
    if (_registrationAuthority && !isText(*_registrationAuthority, 80, false))
        refuse("dental_provider_profile_registration_authority_invalid");
    checkOptional(_specialty, "specialty", 120);
    if (_signatureMediaReference)
        checkSignatureReference(*_signatureMediaReference, _id);
    checkOptional(_contact, "contact", 256);
    checkOptional(_notes, "notes", 1024, true);
    if (_defaultDurationMinutes < 1 || _defaultDurationMinutes > 1440)
        refuse("dental_provider_profile_duration_invalid");
    // A fee of zero is valid. The upper bound is the largest integer up to which a double holds
    // every whole number exactly, so the fee survives JSON readers that use doubles.
    if (_defaultFeePaise < 0 || _defaultFeePaise > MaxFeePaise)
        refuse("dental_provider_profile_fee_invalid");
}

ProviderProfile ProviderProfile::fromJson(const JsonValue& value)
{
    // The exact count together with the known-key test below means that no key is missing. Twelve
    // keys fail here; eleven with one unknown name fail in the loop.
    if (!value.isObject() || value.toObject().size() != 11)
        refuse("dental_provider_profile_fields_invalid");
    const JsonObject o = value.toObject();
    for (const auto& [key, v] : o)
        if (key.isEmpty() || key.size() > 64 || TextUtils::utf8Length(key) > 64 || !keys().contains(key))
            refuse("dental_provider_profile_field_invalid");
    const auto at = [&](const char* key) -> const JsonValue& { return o.value(QLatin1String(key)); };
    // None of these five may be null, and a wrong type in one of them gives one shared code.
    if (!at("id").isString() || !at("display_name").isString() || !at("active").isBool()
        || !at("default_duration_minutes").isInteger() || !at("default_fee_paise").isInteger())
        refuse("dental_provider_profile_types_invalid");
    // Only the type is judged here; an empty text passes through and is refused by the
    // constructor.
    const auto optional = [&](const char* key) -> std::optional<QString> {
        const JsonValue& v = at(key);
        if (v.isNull())
            return std::nullopt;
        if (!v.isString())
            refuse(textCode(key));
        return v.toString();
    };
    // These type errors come before the constructor's rules, so a numeric "notes" is reported
    // ahead of a badly formed id.
    std::optional<QString> number = optional("registration_number");
    std::optional<QString> authority = optional("registration_authority");
    std::optional<QString> specialty = optional("specialty");
    std::optional<QString> signature = optional("signature_media_reference");
    std::optional<QString> contact = optional("contact");
    std::optional<QString> notes = optional("notes");
    return ProviderProfile(at("active").toBool(), at("display_name").toString(), at("id").toString(), std::move(number),
                           std::move(authority), std::move(specialty), std::move(signature),
                           at("default_duration_minutes").toInteger(), at("default_fee_paise").toInteger(),
                           std::move(contact), std::move(notes));
}

JsonObject ProviderProfile::toJson() const
{
    return JsonObject{{"active", _active},
                      {"contact", optionalJson(_contact)},
                      {"default_duration_minutes", _defaultDurationMinutes},
                      {"default_fee_paise", _defaultFeePaise},
                      {"display_name", _displayName},
                      {"id", _id},
                      {"notes", optionalJson(_notes)},
                      {"registration_authority", optionalJson(_registrationAuthority)},
                      {"registration_number", optionalJson(_registrationNumber)},
                      {"signature_media_reference", optionalJson(_signatureMediaReference)},
                      {"specialty", optionalJson(_specialty)}};
}

QString ProviderProfile::canonicalJson() const
{
    return DentalOperationsValue::canonicalJson(toJson());
}

// Hashes the same text that operator== compares, so equal profiles get equal hashes. Each call
// serializes the profile anew.
size_t qHash(const ProviderProfile& profile, size_t seed)
{
    return qHash(profile.canonicalJson(), seed);
}
