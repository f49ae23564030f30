#include "services/dental/provider_profile_codec.h"

#include <QRegularExpression>

namespace {
bool isProviderId(const QString& id)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9][a-z0-9._-]{0,63}$"));
    return pattern.match(id).hasMatch();
}

ProviderProfileCodec::Result refused(const char* code)
{
    ProviderProfileCodec::Result r;
    r.code = QString::fromLatin1(code);
    return r;
}
}  // namespace

ProviderProfileCodec::Result ProviderProfileCodec::decode(const JsonObject& payload)
{
    const JsonValue* id = payload.find(QStringLiteral("id"));
    if (!id || !id->isString() || !isProviderId(*id->stringPtr()))
        return refused("provider_profile_id_invalid");
    ProviderProfile profile;
    profile.id = *id->stringPtr();
    if (const JsonValue* reference = payload.find(QStringLiteral("signature_media_reference"))) {
        if (reference->isString() && !reference->stringPtr()->isEmpty())
            profile.signatureMediaReference = *reference->stringPtr();
        else if (!reference->isNull())
            return refused("provider_profile_signature_reference_invalid");
    }
    Result r;
    r.profile = std::move(profile);
    return r;
}
