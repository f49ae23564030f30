/*
 * Turns one media descriptor into JSON and back, and computes the digests that bind a file to its
 * patient or provider. Encoding writes the resolved path namespace, not the raw storage key, so a
 * descriptor with a blank key reads back with the tenant namespace as its key. Both digests go
 * through one helper and differ in their label and in how the owner id is prepared.
 */
#include "services/backup/clinical_media_backup_descriptor.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "services/patient_number.h"
#include "services/security/crypto_primitives.h"

namespace {
const QString kEntryInvalid = QStringLiteral("media_manifest_entry_invalid");

// The NUL between parts keeps their borders in the hash: "ab" then "c" differs from "a" then "bc".
// The label keeps a patient and a provider with the same id apart.
QString joinedDigest(const char* label, const QString& tenant, const QString& storageKey, const QString& owner)
{
    QByteArray input(label);
    input.append('\0').append(tenant.toUtf8()).append('\0').append(storageKey.toUtf8()).append('\0').append(
        owner.toUtf8());
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(input));
}
}  // namespace

QString ClinicalMediaBackupDescriptor::pathNamespace() const
{
    const QString key = TextUtils::trim(storageLicenseKey);
    return key.isEmpty() ? tenantNamespace : key;
}

JsonObject ClinicalMediaBackupDescriptor::toJson() const
{
    JsonObject o{
        {QStringLiteral("tenant_namespace"), tenantNamespace},
        {QStringLiteral("canonical_tenant_namespace"), tenantNamespace},
        {QStringLiteral("storage_license_key"), pathNamespace()},
        {QStringLiteral("relative_path"), relativePath},
        {QStringLiteral("content_hash"), contentHash},
        {QStringLiteral("ownership"), clinicalValueName(ownership)},
    };
    // Left out when absent, never written as null. A text with a null digest is still readable,
    // but encodes again without that member.
    if (ownerBindingDigest)
        o.insert(QStringLiteral("owner_binding_digest"), *ownerBindingDigest);
    return o;
}

QByteArray ClinicalMediaBackupDescriptor::toJsonText() const { return JsonWriter::write(toJson()); }

ClinicalMediaBackupDescriptor::Decoded ClinicalMediaBackupDescriptor::fromJsonText(QByteArrayView text)
{
    const Decoded refused{std::nullopt, kEntryInvalid};
    const JsonReader::Result read = JsonReader::read(text, JsonReader::Options{1});
    if (!read.ok() || !read.value.isObject())
        return refused;
    const JsonObject& o = read.value.toObject();
    static const QStringList kRequired{QStringLiteral("tenant_namespace"), QStringLiteral("canonical_tenant_namespace"),
                                       QStringLiteral("storage_license_key"), QStringLiteral("relative_path"),
                                       QStringLiteral("content_hash"), QStringLiteral("ownership")};
    for (const QString& key : kRequired) {
        if (!o.value(key).isString())
            return refused;
    }
    const JsonValue* digest = o.find(QStringLiteral("owner_binding_digest"));
    // With the six required members present, the count leaves no room for an unknown one: six plus
    // a stranger makes seven, yet seven is accepted only with the digest.
    if (o.size() != kRequired.size() + (digest ? 1 : 0) || (digest && !digest->isString() && !digest->isNull()))
        return refused;
    const QString tenant = o.value(QStringLiteral("tenant_namespace")).toString();
    // toJson writes one value under both names, so a text in which they differ is refused and
    // neither is preferred.
    if (o.value(QStringLiteral("canonical_tenant_namespace")).toString() != tenant)
        return refused;
    const std::optional<ClinicalMediaOwnership> ownership =
        clinicalValueFromName<ClinicalMediaOwnership>(o.value(QStringLiteral("ownership")).toString());
    // Refused here because the field's default is patient, which would otherwise stand in for an
    // unknown name.
    if (!ownership)
        return refused;
    ClinicalMediaBackupDescriptor d;
    d.tenantNamespace = tenant;
    d.storageLicenseKey = o.value(QStringLiteral("storage_license_key")).toString();
    d.relativePath = o.value(QStringLiteral("relative_path")).toString();
    d.contentHash = o.value(QStringLiteral("content_hash")).toString();
    d.ownership = *ownership;
    if (digest && digest->isString())
        d.ownerBindingDigest = digest->toString();
    return Decoded{std::move(d), QString()};
}

QString ClinicalMediaBackupDescriptor::bindingDigest(const QString& patientId, const QString& storageKey,
                                                     const QString& tenantNamespace)
{
    // The patient id is made canonical first, so spellings with one canonical form share a digest.
    // The helper takes tenant before storage key, the reverse of this method's parameters; a swap
    // would compile and change every digest.
    return joinedDigest("clinical-media-owner-v2", tenantNamespace, storageKey, PatientNumber::canonical(patientId));
}

QString ClinicalMediaBackupDescriptor::providerBindingDigest(const QString& providerId, const QString& storageKey,
                                                             const QString& tenantNamespace)
{
    // The provider id is hashed as given, so whoever compares digests must use the same spelling.
    return joinedDigest("clinical-provider-media-owner-v1", tenantNamespace, storageKey, providerId);
}
