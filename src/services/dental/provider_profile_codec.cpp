/*
 * Offers two independent readings of a profile payload, both returning a code instead of throwing
 * for a broken rule. decode builds the full profile under all its rules; signatureOwner looks at
 * two members only, so it can succeed on a payload that decode refuses.
 */
#include "services/dental/provider_profile_codec.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"

#include <QRegularExpression>

namespace {
bool isProviderId(const QString& id)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9][a-z0-9._-]{0,63}$"));
    return pattern.match(id).hasMatch();
}

ProviderProfileCodec::OwnerResult refused(const char* code)
{
    ProviderProfileCodec::OwnerResult r;
    r.code = QString::fromLatin1(code);
    return r;
}
}  // namespace

ProviderProfileCodec::Result ProviderProfileCodec::decode(const JsonValue& payload)
{
    const QString shape = QStringLiteral("dental_provider_profile_payload_shape_invalid");
    if (!payload.isObject())
        return {std::nullopt, shape};
    try {
        return {ProviderProfile::fromJson(payload), {}};
    } catch (const FormatError& e) {
        // The profile's own code is passed on unchanged, so callers see which rule broke.
        return {std::nullopt, e.code()};
    } catch (const ArgumentError&) {
        return {std::nullopt, shape};
    }
}

ProviderProfileCodec::OwnerResult ProviderProfileCodec::signatureOwner(const JsonObject& payload)
{
    const JsonValue* id = payload.find(QStringLiteral("id"));
    if (!id || !id->isString() || !isProviderId(*id->stringPtr()))
        return refused("provider_profile_id_invalid");
    ProviderSignatureOwner owner;
    owner.id = *id->stringPtr();
    // A missing or null reference leaves the owner without one and is still accepted. An empty
    // text is neither null nor usable, so it is refused.
    if (const JsonValue* reference = payload.find(QStringLiteral("signature_media_reference"))) {
        if (reference->isString() && !reference->stringPtr()->isEmpty())
            owner.signatureMediaReference = *reference->stringPtr();
        else if (!reference->isNull())
            return refused("provider_profile_signature_reference_invalid");
    }
    OwnerResult r;
    r.owner = std::move(owner);
    return r;
}
