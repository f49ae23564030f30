/*
 * Turns the stored text of a signature filing into an intent, or throws. decode checks size,
 * canonical form, member set, then the members one by one, and fills the intent as it goes. The
 * signature path is compared with the storage key near the end, and the text and its digest are
 * set last, so no partly filled intent reaches a caller.
 */
#include "services/dental/provider_signature_filing_intent.h"

#include "runtime/format_error.h"
#include "services/backup/clinical_media_backup_manifest.h"
#include "services/media/provider_signature_path.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"

namespace {
[[noreturn]] void invalid() { throw FormatError(QStringLiteral("provider_signature_filing_intent_invalid")); }

const QString& requiredText(const JsonObject& o, const QString& key)
{
    const JsonValue* v = o.find(key);
    if (!v || !v->isString() || v->stringPtr()->isEmpty())
        invalid();
    return *v->stringPtr();
}
}  // namespace

ProviderSignatureFilingIntent ProviderSignatureFilingIntent::decode(const QByteArray& text, const QString& storageKey)
{
    // Size is measured in bytes before any parsing: 16,384 bytes go on, 16,385 do not.
    if (text.isEmpty() || text.size() > kMaximumBytes)
        throw FormatError(QStringLiteral("provider_signature_filing_intent_size"));
    JsonValue value;
    try {
        // The parser's own codes are replaced by the intent's single code, so callers need not
        // know them.
        value = ProtocolV2CanonicalJson::instance().decodeAndRequireCanonical(text);
    } catch (const FormatError&) {
        invalid();
    }
    const JsonObject* o = value.objectPtr();
    static const QStringList kMembers{QStringLiteral("correction_id"), QStringLiteral("event_kind"),
                                      QStringLiteral("provider_profile"), QStringLiteral("reference_ids"),
                                      QStringLiteral("resource_id"), QStringLiteral("tenant_namespace"),
                                      QStringLiteral("version")};
    // The list comparison covers names, count and order, so a missing or additional member fails,
    // and the lookups below can rely on each member being present.
    if (!o || o->keys() != kMembers || o->value(QStringLiteral("version")) != JsonValue(std::int64_t(1)))
        invalid();
    ProviderSignatureFilingIntent intent;
    intent._resourceId = requiredText(*o, QStringLiteral("resource_id"));
    intent._tenantNamespace = requiredText(*o, QStringLiteral("tenant_namespace"));
    if (!ClinicalMediaBackupManifest::isSafeTenantNamespace(intent._tenantNamespace)
        || intent._tenantNamespace.trimmed() != intent._tenantNamespace)
        invalid();
    intent._eventKind = requiredText(*o, QStringLiteral("event_kind"));
    // JSON null leaves the optional unset. An empty string is refused rather than read as no
    // correction.
    const JsonValue& correction = o->value(QStringLiteral("correction_id"));
    if (correction.isString() && !correction.stringPtr()->isEmpty())
        intent._correctionId = *correction.stringPtr();
    else if (!correction.isNull())
        invalid();
    const JsonArray* references = o->value(QStringLiteral("reference_ids")).arrayPtr();
    if (!references)
        invalid();
    // An empty list passes; how many references an event kind needs is not checked here.
    for (const JsonValue& id : *references) {
        if (!id.isString() || id.stringPtr()->isEmpty())
            invalid();
        intent._referenceIds << *id.stringPtr();
    }
    const JsonObject* profile = o->value(QStringLiteral("provider_profile")).objectPtr();
    if (!profile)
        invalid();
    ProviderProfileCodec::OwnerResult decoded = ProviderProfileCodec::signatureOwner(*profile);
    if (!decoded.accepted())
        invalid();
    intent._profile = std::move(*decoded.owner);
    // The storage key matters only in this branch: a profile without a signature reference decodes
    // the same under any key.
    if (intent._profile.signatureMediaReference) {
        const auto path = ProviderSignaturePath::tryParse(*intent._profile.signatureMediaReference);
        if (!path || !path->matchesOwner(intent._profile.id, storageKey))
            throw FormatError(QStringLiteral("provider_signature_filing_intent_owner"));
    }
    // The digest covers the bytes as received, not a re-encoding, so it can be compared with the
    // digest stored beside the text.
    intent._text = text;
    intent._digest = ProtocolV2Framing::hexLower(CryptoPrimitives::sha256(text));
    return intent;
}
