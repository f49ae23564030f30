/*
 * Checks a set of media descriptors and builds a sorted manifest from it, or refuses the whole
 * set. tryCreate normalises the tenant and key, bounds the size, sorts a copy and passes the
 * entries through _isEntryValid, stopping at the first broken rule. Provider signatures are
 * checked through their own path format and a recomputed digest, other media through the managed
 * path shape and the kind folder. The constructor is private and tryCreate is where it is called,
 * so code holding a manifest can rely on these checks.
 */
#include "services/backup/clinical_media_backup_manifest.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/media/provider_signature_path.h"
#include "services/storage_path_manager.h"
#include "utils/identifier_validators.h"

#include <algorithm>

namespace {
const QString kTenantInvalid = QStringLiteral("media_manifest_tenant_invalid");
const QString kEntryLimit = QStringLiteral("media_manifest_entry_limit");
const QString kDescriptorLimit = QStringLiteral("media_manifest_descriptor_limit");
const QString kEntryInvalid = QStringLiteral("media_manifest_entry_invalid");

// Upper-case digits are refused, so equal digests are also equal as text.
bool isLowerHex64(QStringView text)
{
    if (text.size() != 64)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

bool isPlaceholderKey(QStringView key)
{
    // The key of a device without a clinic code, and the older name of that placeholder.
    return key == StoragePathManager::kUnknownClinic || key == u"UNKNOWN_LICENSE";
}

bool isLegacyProfilePhoto(QStringView path)
{
    return StoragePathManager::patientIdFromLegacyProfilePhotoPath(path).has_value();
}
}  // namespace

std::optional<QString> ClinicalMediaBackupManifest::normalizeStorageLicenseKey(QStringView storageKey)
{
    const QString trimmed = TextUtils::trim(storageKey);
    if (trimmed.isEmpty() || isPlaceholderKey(trimmed))
        return std::nullopt;
    const QString sanitized = StoragePathManager::sanitizeComponent(trimmed);
    // Tested again because sanitizing can change the text, and the result must be neither empty
    // nor a placeholder.
    if (sanitized.isEmpty() || isPlaceholderKey(sanitized))
        return std::nullopt;
    return sanitized;
}

bool ClinicalMediaBackupManifest::_isSafeTenant(QStringView tenant)
{
    // Text with outer spaces fails here. isSafeTenantNamespace trims before it calls this, and so
    // does tryCreate.
    return !tenant.isEmpty() && TextUtils::trim(tenant) == tenant
        && IdentifierValidators::isCanonicalTenantNamespace(tenant);
}

bool ClinicalMediaBackupManifest::isSafeTenantNamespace(QStringView tenantNamespace)
{
    return _isSafeTenant(TextUtils::trim(tenantNamespace));
}

std::optional<QString> ClinicalMediaBackupManifest::kindFolderOf(QStringView relativePath)
{
    // The key is read from the path itself, so a result does not say that the path belongs to a
    // particular clinic; _isSafeManagedPath makes that comparison.
    const std::optional<QString> key = StoragePathManager::storageKeyFromManagedMediaPath(relativePath);
    if (!key || !StoragePathManager::patientIdFromOwnedMediaPathForStorageKey(relativePath, *key))
        return std::nullopt;
    // The owned-path check comes first, so the fourth segment exists: "a/b/c/images/e" gives
    // "images".
    return relativePath.split(u'/')[3].toString();
}

bool ClinicalMediaBackupManifest::pathSupportsOwnership(const std::optional<QString>& kindFolder,
                                                        bool legacyProfilePhoto, ClinicalMediaOwnership ownership)
{
    // Decided before the kind folder is looked at, so a legacy photo needs none.
    if (legacyProfilePhoto)
        return ownership == ClinicalMediaOwnership::patient;
    if (!kindFolder)
        return false;
    // "images" suits both a patient and a clinical resource, so the folder alone does not tell the
    // ownership.
    const QString& k = *kindFolder;
    switch (ownership) {
    case ClinicalMediaOwnership::patient:
        return k == u"images";
    case ClinicalMediaOwnership::document:
        return k == u"documents" || k == u"prescriptions";
    case ClinicalMediaOwnership::clinicalResource:
        return k == u"images" || k == u"imaging";
    case ClinicalMediaOwnership::providerSignature:
        return k == u"provider-signatures";
    }
    return false;
}

bool ClinicalMediaBackupManifest::_isSafeManagedPath(QStringView path, QStringView storageKey)
{
    // A legacy path is accepted without being compared with the storage key; _isEntryValid adds
    // its own conditions for it.
    if (isLegacyProfilePhoto(path))
        return true;
    // A path that would need trimming or other separators is refused, not repaired, so the stored
    // text stays exactly as given.
    if (path.isEmpty() || TextUtils::trim(path) != path || path.contains(u'\\')
        || !StoragePathManager::isPathSafe(path))
        return false;
    const QList<QStringView> segments = path.split(u'/');
    if (segments.size() != 5)
        return false;
    for (QStringView segment : segments) {
        // A segment must already be what sanitizing would make of it, so two spellings cannot
        // stand for one component.
        if (segment.isEmpty() || segment == u"." || StoragePathManager::sanitizeComponent(segment) != segment)
            return false;
    }
    return segments[0] == storageKey;
}

bool ClinicalMediaBackupManifest::_hasValidProviderBinding(const ClinicalMediaBackupDescriptor& d)
{
    if (d.ownership != ClinicalMediaOwnership::providerSignature)
        return false;
    const std::optional<ProviderSignaturePath> parsed = ProviderSignaturePath::tryParse(d.relativePath);
    // The path names the content hash as well, so a descriptor whose hash differs from its own
    // path is refused.
    if (!parsed || parsed->contentHash() != d.contentHash)
        return false;
    const QString pathNamespace = d.pathNamespace();
    // The provider id comes from the path itself, so what is tested here is the descriptor's
    // clinic.
    if (!parsed->matchesOwner(parsed->providerId(), pathNamespace))
        return false;
    // A signature must have a digest, and it is recomputed from the path's provider, not just
    // checked for form.
    return d.ownerBindingDigest
        && *d.ownerBindingDigest
        == ClinicalMediaBackupDescriptor::providerBindingDigest(parsed->providerId(), pathNamespace,
                                                                d.tenantNamespace);
}

bool ClinicalMediaBackupManifest::_isEntryValid(const ClinicalMediaBackupDescriptor& d, const QString& tenant,
                                                const QString& storageKey)
{
    if (d.tenantNamespace != tenant || d.tenantNamespace.size() > 128)
        return false;
    const QString pathNamespace = d.pathNamespace();
    // The descriptor's key is trimmed but not sanitized before the comparison. For manifest key
    // "K1", " K1 " passes; a blank key becomes the tenant namespace and passes only if that is the
    // manifest's key.
    if (pathNamespace != storageKey || pathNamespace.size() > 256 || d.relativePath.size() > 1'024)
        return false;
    const bool provider = d.ownership == ClinicalMediaOwnership::providerSignature;
    if (provider ? !_hasValidProviderBinding(d) : !_isSafeManagedPath(d.relativePath, storageKey))
        return false;
    const bool legacy = isLegacyProfilePhoto(d.relativePath);
    // A legacy photo must carry a digest, which is optional for other patient media.
    if (legacy && (d.ownership != ClinicalMediaOwnership::patient || !d.ownerBindingDigest))
        return false;
    if (!provider && !pathSupportsOwnership(kindFolderOf(d.relativePath), legacy, d.ownership))
        return false;
    if (!isLowerHex64(d.contentHash))
        return false;
    // An absent digest is allowed here, but a present one must be well formed. A signature's
    // digest has already been matched by this point.
    return !d.ownerBindingDigest || isLowerHex64(*d.ownerBindingDigest);
}

ClinicalMediaBackupManifest::Result ClinicalMediaBackupManifest::tryCreate(
    const QList<ClinicalMediaBackupDescriptor>& descriptors, const QString& storageKey, const QString& tenantNamespace)
{
    const QString tenant = TextUtils::trim(tenantNamespace);
    const std::optional<QString> key = normalizeStorageLicenseKey(storageKey);
    // The tenant and the key share one code, so a caller cannot tell from it which was refused.
    if (!_isSafeTenant(tenant) || tenant.size() > 128 || !key || key->size() > 256)
        return Result{std::nullopt, kTenantInvalid};
    // Sizes first, before anything is sorted or parsed, so an oversized set costs little.
    qint64 units = 0;
    int taken = 0;
    for (const ClinicalMediaBackupDescriptor& d : descriptors) {
        // Tested before counting: 4,096 entries pass, and meeting the 4,097th refuses the set.
        if (taken == kMaximumEntries)
            return Result{std::nullopt, kEntryLimit};
        ++taken;
        // Counts UTF-16 units, with the tenant and path namespace added again for each entry. A
        // full set of 4,096 entries may average 1,024 units, since 4,096 × 1,024 is exactly the
        // limit, and a sum equal to it passes.
        units += d.relativePath.size() + d.contentHash.size() + (d.ownerBindingDigest ? d.ownerBindingDigest->size() : 0)
            + d.tenantNamespace.size() + d.pathNamespace().size();
        if (units > kMaximumDescriptorUnits)
            return Result{std::nullopt, kDescriptorLimit};
    }
    // Sorts a copy, so the caller's list keeps its order.
    QList<ClinicalMediaBackupDescriptor> sorted = descriptors;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ClinicalMediaBackupDescriptor& a, const ClinicalMediaBackupDescriptor& b) {
                         return a.relativePath < b.relativePath;
                     });
    // A repeated path is refused even when both descriptors are equal, so callers must merge
    // duplicates first. Paths b, a, b sort to a, b, b, and the third entry fails against the
    // second.
    for (qsizetype i = 0; i < sorted.size(); ++i) {
        // Sorted, so a repeated path sits right after its first occurrence.
        if (!_isEntryValid(sorted[i], tenant, *key) || (i > 0 && sorted[i].relativePath == sorted[i - 1].relativePath))
            return Result{std::nullopt, kEntryInvalid};
    }
    // The manifest keeps the trimmed tenant and the normalised key, not the texts passed in.
    return Result{ClinicalMediaBackupManifest(tenant, *key, std::move(sorted)), QString()};
}

ClinicalMediaBackupManifest ClinicalMediaBackupManifest::create(const QList<ClinicalMediaBackupDescriptor>& descriptors,
                                                                const QString& storageKey,
                                                                const QString& tenantNamespace)
{
    Result r = tryCreate(descriptors, storageKey, tenantNamespace);
    if (!r.ok())
        throw FormatError(r.code);
    return std::move(*r.manifest);
}

JsonObject ClinicalMediaBackupManifest::toJson() const
{
    JsonArray entries;
    entries.reserve(_entries.size());
    // Entries are in path order, so the same descriptors give the same array whatever order they
    // were passed in.
    for (const ClinicalMediaBackupDescriptor& d : _entries)
        entries.append(d.toJson());
    return JsonObject{
        {QStringLiteral("version"), 1},
        {QStringLiteral("tenant_namespace"), _tenantNamespace},
        {QStringLiteral("canonical_tenant_namespace"), _tenantNamespace},
        {QStringLiteral("storage_license_key"), _storageLicenseKey},
        {QStringLiteral("entries"), std::move(entries)},
    };
}
