/*
 * Builds a list of the media files that a database snapshot refers to, and throws when a reference
 * cannot be tied to the given tenant, storage key and owner. deriveInto checks its inputs, reads
 * the accepted tenants out of the snapshot itself, then runs four passes: profile photos,
 * documents, clinical resources and signature filings. The passes turn rows into calls on one
 * shared Sink, which judges each path, compares the recorded hash with the stored one and writes a
 * descriptor to the Inventory. A bad reference stops the whole run instead of being skipped, so a
 * finished inventory means that no pass refused a row. collect wraps this with an in-memory
 * inventory and returns its entries in a fixed order.
 */
#include "services/backup/clinical_snapshot_media_inventory.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/backup/clinical_media_backup_manifest.h"
#include "services/dental/provider_profile_codec.h"
#include "services/dental/provider_signature_filing_journal.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/media/provider_signature_path.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_json_wire_preflight.h"
#include "storage/database.h"

#include <QHash>
#include <algorithm>
#include <vector>

namespace {
// The name comparison is case-sensitive, although SQLite itself matches column names without
// regard to case. A column declared with other capitals therefore counts as absent here.
bool hasColumn(Database& db, const QString& table, const QString& column)
{
    for (const auto& info : db.tableInfo(table)) {
        if (info.name == column)
            return true;
    }
    return false;
}

// Keyset paging: the SQL must take the cursor as its single parameter, return it as
// inventory_cursor and sort by it ascending, or rows would be skipped or read again. With rowids 3
// and 7 on a page, the next query asks for rows above 7. Each page is fully read before onRow
// runs, so the callback may query the same database.
void pageThrough(Database& db, const QString& sql, const std::function<void(const SqlRow&)>& onRow)
{
    qint64 after = -1;
    for (;;) {
        const auto rows = db.query(sql, {after});
        // Only an empty page ends the loop; a page shorter than the LIMIT costs one more query.
        // This keeps the helper independent of the LIMIT written in the SQL.
        if (rows.isEmpty())
            return;
        for (const auto& row : rows) {
            after = row.value(QStringLiteral("inventory_cursor")).toInteger();
            onRow(row);
        }
    }
}

// Being noreturn, this lets callers dereference an optional or pointer right after the check that
// refuses when it is missing. The code is the whole message, so callers can tell refusals apart by
// its text.
[[noreturn]] void refuse(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// Capital hex digits fail, since hashes are compared as plain text further on and "AB" would never
// equal "ab".
bool isContentHash(QStringView text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

// A recorded hash column: NULL is none; anything else must be a 64-hex text.
std::optional<QString> recordedHash(const SqlValue& value)
{
    // No recorded hash is not an error: Sink::add then takes the hash of the stored file. An empty
    // text is different, as it has a size of 0 instead of 64 and is refused.
    if (value.isNull())
        return std::nullopt;
    if (value.type() != SqlValue::Type::Text || !isContentHash(value.text()))
        refuse("media_manifest_hash_invalid");
    return value.toText();
}

// Rows of these types are left out of the inventory even when they carry a path. The type is
// trimmed and lowercased first, so " Consent " matches "consent"; an empty type matches nothing
// and the path gets the full checks.
bool isInlineDocumentType(const QString& docType)
{
    static const QStringList kInline{
        QStringLiteral("digital_prescription"), QStringLiteral("digital_prescription_v2"), QStringLiteral("consent"),
        QStringLiteral("condition"), QStringLiteral("lab_result"), QStringLiteral("lab_order"),
        QStringLiteral("waitlist"), QStringLiteral("stock_issue")};
    return kInline.contains(TextUtils::trim(docType).toLower());
}

// What has been collected so far, one descriptor per path.
class Sink {
public:
    // The hash callback and the inventory are held by reference, so both must outlive the Sink.
    // deriveInto keeps to this by using the Sink only within its own call.
    Sink(QString storageKey, QString tenant, const ClinicalSnapshotMediaInventory::StoredMediaHash& hash,
         ClinicalSnapshotMediaInventory::Inventory& inventory)
        : _storageKey(std::move(storageKey)), _tenant(std::move(tenant)), _storedMediaHash(hash), _inventory(inventory)
    {
    }

    // Takes one reference to a patient's file. The checks run from the path's shape, to its owner,
    // to the stored bytes, so the storage callback is asked only about paths that already passed.
    // An empty patient means the row names none, and a missing expectedHash means the row recorded
    // none.
    void add(const std::optional<QString>& expectedHash, ClinicalMediaOwnership ownership, const QString& path,
             const QString& patient, const QString& docType = QString(), const QString& providerId = QString())
    {
        // These references have no file to back up, so they are dropped without an error. The text
        // payload marker is compared exactly here; addDocuments has its own looser test before it
        // calls.
        if (path.isEmpty() || path == StoragePathManager::kTextPayload || isInlineDocumentType(docType))
            return;
        // Signature images belong to a provider and have no patient, so the patient checks below
        // cannot apply to them.
        if (ownership == ClinicalMediaOwnership::providerSignature) {
            addProviderSignature(expectedHash, path, patient, providerId);
            return;
        }
        // The path read as an owned media path and as the legacy profile-photo path.
        std::optional<QString> ownedKey = StoragePathManager::storageKeyFromManagedMediaPath(path);
        std::optional<QString> ownedPatient =
            ownedKey ? StoragePathManager::patientIdFromOwnedMediaPathForStorageKey(path, *ownedKey) : std::nullopt;
        // A storage key without a patient is only half an owned path. Dropping the key lets the
        // path still be tried as a legacy photo, and stops the steps below from treating it as
        // owned.
        if (!ownedPatient)
            ownedKey.reset();
        const std::optional<QString> legacyPatient = StoragePathManager::patientIdFromLegacyProfilePhotoPath(path);
        // A well-formed path under another storage key gets its own refusal code, apart from a
        // path that fits neither form.
        if (ownedKey && *ownedKey != _storageKey)
            refuse("media_manifest_path_tenant_mismatch");
        if (!ownedKey && !legacyPatient)
            refuse("media_manifest_path_untrusted");
        // When a path can be read both ways, the owned reading wins. The dereference of
        // legacyPatient holds because the check above refused the case where both are missing.
        const QString pathPatient = ownedPatient ? *ownedPatient : *legacyPatient;
        const QString owner = PatientNumber::canonical(patient);
        // Both sides are put in canonical form first, so two spellings of one patient number do
        // not count as different owners.
        if (!owner.isEmpty() && PatientNumber::canonical(pathPatient) != owner)
            refuse("media_manifest_owner_mismatch");
        // A legacy path carries no storage key, so the row's patient is the only thing that can
        // confirm it. An owned path may come without a patient, as happens for clinical resources
        // that name none.
        if (owner.isEmpty() && !ownedKey)
            refuse("media_manifest_legacy_owner_missing");
        // The kind of an owned path is its fourth segment: for "a/b/c/d/e" that is "d". The split
        // is evaluated only when ownedKey is set; a legacy path passes no kind and sets the legacy
        // flag instead.
        if (!ClinicalMediaBackupManifest::pathSupportsOwnership(
                ownedKey ? std::optional<QString>(path.split(u'/')[3]) : std::nullopt, !ownedKey, ownership))
            refuse("media_manifest_owner_kind_mismatch");

        // The limit counts distinct paths, so a repeated path still passes when the inventory is
        // full. It is tested before the storage callback, which spares a lookup for an entry that
        // could not be kept.
        const std::optional<ClinicalMediaBackupDescriptor> existing = _inventory.lookup(path);
        if (!existing && _inventory.count() >= ClinicalSnapshotMediaInventory::kMaximumEntries)
            refuse("media_manifest_entry_limit");
        // A path already listed had its hash checked against storage when it was added, so that
        // value is reused and the callback runs once per path. The new row's recorded hash is
        // still compared with it below.
        const std::optional<QString> stored =
            existing ? std::optional<QString>(existing->contentHash) : _storedMediaHash(path);
        // The recorded hash is trimmed and checked again because hashes from resource payloads
        // reach this point unvalidated, unlike those from recordedHash. An empty text in a payload
        // is therefore refused, not read as "no hash".
        std::optional<QString> expected;
        if (expectedHash) {
            expected = TextUtils::trim(*expectedHash);
            if (!isContentHash(*expected))
                refuse("media_manifest_hash_invalid");
        }
        if (!stored)
            refuse("media_manifest_required_media_missing");
        if (!isContentHash(*stored))
            refuse("media_manifest_hash_invalid");
        if (expected && *stored != *expected)
            refuse("media_manifest_hash_mismatch");

        // The row's patient is preferred, and the path's patient stands in when the row has none.
        // If that is empty in canonical form too, the descriptor is kept without a binding digest.
        const QString bound = owner.isEmpty() ? PatientNumber::canonical(pathPatient) : owner;
        // The mismatch check above makes both sides of value_or equal when a hash was recorded, so
        // the descriptor always carries the hash of the stored file.
        keep(existing, path, expected.value_or(*stored), ownership,
             bound.isEmpty() ? std::nullopt
                             : std::optional<QString>(ClinicalMediaBackupDescriptor::bindingDigest(bound, _storageKey, _tenant)));
    }

    // A provider's signature image: a signature path of that provider under the storage key,
    // holding the image its name digests, with no patient.
    void addProviderSignature(const std::optional<QString>& expectedHash, const QString& path, const QString& patient,
                              const QString& providerId)
    {
        // Here a recorded hash is mandatory. It must equal the one inside the path, and the stored
        // file must match that same hash below, so three sources have to agree. A patient given
        // along with a signature is refused, since the binding is made from the provider instead.
        const std::optional<ProviderSignaturePath> parsed = ProviderSignaturePath::tryParse(path);
        if (!parsed || providerId.isEmpty() || !patient.isEmpty() || !parsed->matchesOwner(providerId, _storageKey)
            || !expectedHash || TextUtils::trim(*expectedHash) != parsed->contentHash())
            refuse("media_manifest_provider_owner_mismatch");
        if (!ClinicalMediaBackupManifest::pathSupportsOwnership(QStringLiteral("provider-signatures"), false,
                                                                ClinicalMediaOwnership::providerSignature))
            refuse("media_manifest_owner_kind_mismatch");
        const std::optional<ClinicalMediaBackupDescriptor> existing = _inventory.lookup(path);
        if (!existing && _inventory.count() >= ClinicalSnapshotMediaInventory::kMaximumEntries)
            refuse("media_manifest_entry_limit");
        const std::optional<QString> stored =
            existing ? std::optional<QString>(existing->contentHash) : _storedMediaHash(path);
        if (!stored)
            refuse("media_manifest_required_media_missing");
        if (!isContentHash(*stored))
            refuse("media_manifest_hash_invalid");
        if (*stored != parsed->contentHash())
            refuse("media_manifest_hash_mismatch");
        keep(existing, path, *stored, ClinicalMediaOwnership::providerSignature,
             ClinicalMediaBackupDescriptor::providerBindingDigest(providerId, _storageKey, _tenant));
    }

    // Last step for both kinds of reference. It builds the descriptor before looking at existing,
    // so that a repeat is compared field by field with what it would have added.
    void keep(const std::optional<ClinicalMediaBackupDescriptor>& existing, const QString& path,
              const QString& contentHash, ClinicalMediaOwnership ownership, const std::optional<QString>& binding)
    {
        ClinicalMediaBackupDescriptor d;
        // The descriptor carries the tenant the caller asked for, even when the row was filed
        // under an alias. Rows of different aliases that name one file therefore give equal
        // descriptors.
        d.tenantNamespace = _tenant;
        d.storageLicenseKey = _storageKey;
        d.relativePath = path;
        d.contentHash = contentHash;
        d.ownership = ownership;
        d.ownerBindingDigest = binding;
        // A repeat passes only when it agrees in hash, ownership and owner. The same path reached
        // first as a patient's photo and later through a clinical resource differs in ownership
        // and is refused, whichever comes first.
        if (existing) {
            if (existing->contentHash != d.contentHash || existing->ownership != d.ownership
                || existing->ownerBindingDigest != d.ownerBindingDigest)
                refuse("media_manifest_duplicate_conflict");
            return;
        }
        // The returned manifest is not used; the call is made for the checks it runs on a single
        // descriptor. It stands before put so that an exception leaves this entry out of the
        // inventory.
        ClinicalMediaBackupManifest::create({d}, _storageKey, _tenant);
        _inventory.put(d);
    }

private:
    QString _storageKey;
    QString _tenant;
    // A reference to the caller's callback, not a copy; it must stay valid for as long as add may
    // be called.
    const ClinicalSnapshotMediaInventory::StoredMediaHash& _storedMediaHash;
    ClinicalSnapshotMediaInventory::Inventory& _inventory;
};

// The inventory collect fills: in memory, one descriptor per path.
class MemoryInventory final : public ClinicalSnapshotMediaInventory::Inventory {
public:
    int count() const override { return int(_byPath.size()); }
    // Returns a copy, so the result stays valid after a later put rehashes the table.
    std::optional<ClinicalMediaBackupDescriptor> lookup(const QString& path) override
    {
        const auto it = _byPath.constFind(path);
        return it == _byPath.cend() ? std::nullopt : std::optional<ClinicalMediaBackupDescriptor>(*it);
    }
    void put(const ClinicalMediaBackupDescriptor& d) override { _byPath.insert(d.relativePath, d); }

    // QHash has no stable order, so the list is sorted to be the same on every run. Sorting by
    // UTF-8 bytes is not the same as comparing QStrings, which go by UTF-16 units: U+FF5E comes
    // before U+1F600 in UTF-8 but after it in UTF-16.
    QList<ClinicalMediaBackupDescriptor> sortedByUtf8() const
    {
        // The pointers refer to values inside _byPath, which this const method does not change, so
        // they hold until the copies are made below.
        std::vector<std::pair<QByteArray, const ClinicalMediaBackupDescriptor*>> keyed;
        keyed.reserve(size_t(_byPath.size()));
        for (auto it = _byPath.cbegin(); it != _byPath.cend(); ++it)
            keyed.emplace_back(it.key().toUtf8(), &it.value());
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        QList<ClinicalMediaBackupDescriptor> out;
        out.reserve(qsizetype(keyed.size()));
        for (const auto& [key, d] : keyed)
            out << *d;
        return out;
    }

private:
    QHash<QString, ClinicalMediaBackupDescriptor> _byPath;
};

// ---------------------------------------------------------------------------------------------
// The clinic the snapshot says it belongs to. The tenant namespace, its aliases and the media
// storage keys come from the snapshot's device_settings rows (the copies of this device's
// tenant binding record). The clinic code itself is a secret that never sits in the database:
// without a storage key list, the only storage key is the one the caller derived from this
// device's clinic code, which is the storage key it passes.
constexpr qsizetype kMaximumSettingBytes = 4'193;

// The size is measured in UTF-8 bytes, not characters, and before parsing, so an oversized setting
// never reaches the reader. The caller passes the code for the size refusal, while a parse failure
// reports the reader's own code.
JsonValue readSettingJson(const QString& text, const char* code)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() > kMaximumSettingBytes)
        refuse(code);
    const JsonReader::Result parsed = JsonReader::read(utf8);
    if (!parsed)
        throw FormatError(QString::fromLatin1(parsed.errorCode()));
    return parsed.value;
}

// Confirms that the snapshot belongs to this tenant and storage key, and returns the tenants whose
// rows may be read: the tenant itself first, then its aliases in stored order. The result has at
// least one entry, which the IN lists built from it rely on.
QStringList verifyLiveTenant(Database& db, const QString& tenant, const QString& storageKey)
{
    if (!db.tableExists(QStringLiteral("device_settings")))
        refuse("media_manifest_live_tenant_missing");
    std::optional<QString> bound;
    std::optional<QString> aliases;
    std::optional<QString> storageKeys;
    const QList<SqlRow> rows = db.query(
        QStringLiteral("SELECT key, value FROM device_settings WHERE key IN (?, ?, ?)"),
        {TenantBindingRecord::kTenantNamespace, TenantBindingRecord::kTenantAliases,
         TenantBindingRecord::kMediaStorageKeys});
    for (const SqlRow& row : rows) {
        const SqlValue& key = row.value(QStringLiteral("key"));
        const SqlValue& value = row.value(QStringLiteral("value"));
        if (key.type() != SqlValue::Type::Text)
            continue;
        // A storage key row that is present but not text, NULL included, is refused at once.
        // Skipping it would look like a missing list and fall back to the caller's own key. For
        // the other two settings a non-text value counts as absent.
        if (key.text() == TenantBindingRecord::kMediaStorageKeys && value.type() != SqlValue::Type::Text)
            refuse("media_manifest_storage_namespaces_invalid");
        if (value.type() != SqlValue::Type::Text)
            continue;
        if (key.text() == TenantBindingRecord::kTenantNamespace)
            bound = value.text();
        else if (key.text() == TenantBindingRecord::kTenantAliases)
            aliases = value.text();
        else if (key.text() == TenantBindingRecord::kMediaStorageKeys)
            storageKeys = value.text();
    }
    QStringList keys;
    if (storageKeys) {
        const JsonValue list = readSettingJson(*storageKeys, "media_manifest_storage_namespaces_invalid");
        const JsonArray* entries = list.arrayPtr();
        // An empty list is refused, because it would leave no key to match. That differs from the
        // alias list, which may be empty.
        if (!entries || entries->isEmpty() || entries->size() > 64)
            refuse("media_manifest_storage_namespaces_invalid");
        for (const JsonValue& entry : *entries) {
            const QString* text = entry.stringPtr();
            // normalizeStorageLicenseKey gives an optional, and an empty optional is unequal to
            // every text. This one comparison therefore rejects both an invalid key and one that
            // is not in normal form already.
            if (!text || ClinicalMediaBackupManifest::normalizeStorageLicenseKey(*text) != *text)
                refuse("media_manifest_storage_namespaces_invalid");
            keys << *text;
        }
    } else {
        // With no list stored, the caller's key is the whole list, so the membership test below
        // passes and the tenant comparison alone decides.
        keys << storageKey;
    }
    // A missing namespace becomes an empty text and fails here, since deriveInto has already
    // refused an empty tenant.
    if (TextUtils::trim(bound.value_or(QString())) != tenant || !keys.contains(storageKey))
        refuse("media_manifest_live_tenant_mismatch");

    QStringList accepted{tenant};
    // No aliases, or only blank text, is a normal state: the tenant alone is accepted. Text that
    // is not blank must parse as a list.
    if (!aliases || TextUtils::trim(*aliases).isEmpty())
        return accepted;
    const JsonValue list = readSettingJson(*aliases, "media_manifest_live_tenant_aliases_invalid");
    const JsonArray* entries = list.arrayPtr();
    if (!entries || entries->size() > 32)
        refuse("media_manifest_live_tenant_aliases_invalid");
    for (const JsonValue& entry : *entries) {
        const QString* text = entry.stringPtr();
        // An alias with outer spaces is refused, not trimmed, because the aliases are later bound
        // into SQL and compared there exactly as written.
        if (!text || TextUtils::trim(*text) != *text || !ClinicalMediaBackupManifest::isSafeTenantNamespace(*text))
            refuse("media_manifest_live_tenant_aliases_invalid");
        accepted << *text;
    }
    return accepted;
}

// "?, ?, ?" for the accepted set, and the set as arguments after the leading ones.
QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

// The leading values must match the question marks that stand before the IN list. For a cursor of
// -1 and the tenants a and b, the bound values are -1, a, b.
QList<SqlValue> withTenants(QList<SqlValue> leading, const QStringList& tenants)
{
    for (const QString& t : tenants)
        leading << SqlValue(t);
    return leading;
}

// The media a clinical resource payload names: for each object, the hash member it carries
// (the last text among "sha256", "pdf_sha256", "content_hash" and "media_content_hash"), and the
// paths of its reference members; depth first, in member order.
struct PayloadReference {
    QString path;
    // The hash as found in the payload, trimmed but not validated; Sink::add does that. Empty when
    // the object has no hash member.
    std::optional<QString> hash;
};

// Collects references by recursion, one call per nesting level, with no depth limit of its own;
// addResourceMedia bounds the depth before it calls. Scalars end the recursion and add nothing.
void payloadReferences(const JsonValue& value, QList<PayloadReference>& out)
{
    static const QStringList kHashKeys{QStringLiteral("sha256"), QStringLiteral("pdf_sha256"),
                                       QStringLiteral("content_hash"), QStringLiteral("media_content_hash")};
    static const QStringList kPathKeys{QStringLiteral("media_relative_reference"),
                                       QStringLiteral("pdf_media_relative_reference"), QStringLiteral("profile_photo"),
                                       QStringLiteral("profile_photo_path"), QStringLiteral("file_path")};
    if (const JsonArray* list = value.arrayPtr()) {
        for (const JsonValue& element : *list)
            payloadReferences(element, out);
        return;
    }
    const JsonObject* object = value.objectPtr();
    if (!object)
        return;
    // The hash is found in a pass of its own, so a path listed before its hash still gets it. For
    // a file_path "p" with sha256 "x" followed by content_hash "y", the reference is p with y.
    // Nested objects start with no hash and do not inherit this one.
    std::optional<QString> hash;
    for (const auto& [key, member] : *object) {
        if (member.isString() && kHashKeys.contains(TextUtils::trim(key).toLower()))
            hash = TextUtils::trim(*member.stringPtr());
    }
    for (const auto& [key, member] : *object) {
        const QString folded = TextUtils::trim(key).toLower();
        // A signature reference is handled only at the top level of a provider profile, where
        // addResourceMedia takes it out before this walk. One found here, at any depth or in other
        // capitals, is refused so that the file is not silently left out of the backup. A null
        // value passes.
        if (folded == QLatin1String("signature_media_reference") && !member.isNull())
            refuse("media_manifest_provider_signature_unsupported");
        if (kPathKeys.contains(folded) && member.isString() && !member.stringPtr()->isEmpty())
            out.append(PayloadReference{*member.stringPtr(), hash});
        // Members already taken as a path or hash are visited too, but they are texts and so add
        // nothing.
        payloadReferences(member, out);
    }
}

// Decides whether a row may carry a provider signature. The row must be a clinic-wide profile of
// the given tenant with no patient, and its payload must be accepted by the codec, which lets the
// caller dereference the owner afterwards.
bool isProviderProfileRow(const SqlRow& row, const QString& tenant, const JsonObject& payload,
                          const QStringList& columns)
{
    // These columns are optional in the snapshot, and the SELECT names only those that exist.
    // Without this test the checks below would ask the row for values it was never given.
    for (const char* c : {"module_id", "schema_name", "schema_version", "scope_type", "scope_id"})
        if (!columns.contains(QLatin1String(c)))
            return false;
    const SqlValue& version = row.value(QStringLiteral("schema_version"));
    return row.value(QStringLiteral("module_id")).toText() == QLatin1String("dental.providers")
        && row.value(QStringLiteral("schema_name")).toText() == QLatin1String("dental.provider_profile.v1")
        && version.type() == SqlValue::Type::Integer && version.integer() == 1
        && row.value(QStringLiteral("scope_type")).toText() == QLatin1String("clinic")
        && row.value(QStringLiteral("scope_id")).type() == SqlValue::Type::Text
        && row.value(QStringLiteral("scope_id")).text() == tenant && row.value(QStringLiteral("patient_id")).isNull()
        && ProviderProfileCodec::signatureOwner(payload).accepted();
}
}  // namespace

// The inventory is local, so when deriveInto throws, the entries gathered so far are discarded and
// the caller gets no partial list.
QList<ClinicalMediaBackupDescriptor> ClinicalSnapshotMediaInventory::collect(Database& snapshot,
                                                                             const QString& storageKey,
                                                                             const QString& tenantNamespace,
                                                                             const StoredMediaHash& storedMediaHash)
{
    MemoryInventory inventory;
    deriveInto(snapshot, inventory, storageKey, tenantNamespace, storedMediaHash);
    return inventory.sortedByUtf8();
}

namespace {

// The patients' profile photos.
void addProfilePhotos(Database& snapshot, Sink& sink)
{
    const QString patients = QStringLiteral("patients");
    if (!snapshot.tableExists(patients) || !hasColumn(snapshot, patients, QStringLiteral("profile_photo_path")))
        return;
    // Once the photo column exists, patient numbers are required, even if no row has a photo.
    // Without them the photos could not be tied to an owner.
    if (!hasColumn(snapshot, patients, QStringLiteral("patient_number")))
        refuse("media_manifest_patient_identity_missing");
    // The hash column is optional. Without it no hash is expected, and the stored file's hash is
    // taken as it is.
    const bool hashed = hasColumn(snapshot, patients, QStringLiteral("profile_photo_content_hash"));
    pageThrough(snapshot,
                QStringLiteral("SELECT rowid AS inventory_cursor, patient_number, profile_photo_path")
                    + (hashed ? QStringLiteral(", profile_photo_content_hash") : QString())
                    + QStringLiteral(" FROM patients WHERE rowid > ? AND profile_photo_path IS NOT NULL "
                                     "AND trim(profile_photo_path) != '' ORDER BY rowid LIMIT 250"),
                [&](const SqlRow& row) {
                    // The SQL trim only decides whether the path is blank; the path itself is
                    // passed on unchanged, so outer spaces are judged as part of it.
                    const QString path = row.value(QStringLiteral("profile_photo_path")).toText();
                    if (path.isEmpty())
                        return;
                    const QString patient = PatientNumber::canonical(row.value(QStringLiteral("patient_number")).toText());
                    if (patient.isEmpty())
                        refuse("media_manifest_patient_identity_missing");
                    const std::optional<QString> hash =
                        hashed ? recordedHash(row.value(QStringLiteral("profile_photo_content_hash"))) : std::nullopt;
                    sink.add(hash, ClinicalMediaOwnership::patient, path, patient);
                });
}

// The documents' files (text payloads have none).
void addDocuments(Database& snapshot, Sink& sink)
{
    const QString documents = QStringLiteral("local_documents");
    if (!snapshot.tableExists(documents))
        return;
    if (!hasColumn(snapshot, documents, QStringLiteral("file_path"))
        || !hasColumn(snapshot, documents, QStringLiteral("patient_id")))
        refuse("media_manifest_document_schema_missing");
    // Without a type column the type stays empty, so no document can be skipped as inline and
    // every path must pass the checks.
    const bool typed = hasColumn(snapshot, documents, QStringLiteral("doc_type"));
    const bool hashed = hasColumn(snapshot, documents, QStringLiteral("media_content_hash"));
    pageThrough(snapshot,
                QStringLiteral("SELECT rowid AS inventory_cursor, patient_id, file_path")
                    + (typed ? QStringLiteral(", doc_type") : QString())
                    + (hashed ? QStringLiteral(", media_content_hash") : QString())
                    + QStringLiteral(" FROM local_documents WHERE rowid > ? AND file_path IS NOT NULL "
                                     "AND trim(file_path) != '' ORDER BY rowid LIMIT 250"),
                [&](const SqlRow& row) {
                    const QString path = row.value(QStringLiteral("file_path")).toText();
                    if (path.isEmpty() || TextUtils::trim(path).toLower() == StoragePathManager::kTextPayload)
                        return;
                    const QString patient = PatientNumber::canonical(row.value(QStringLiteral("patient_id")).toText());
                    if (patient.isEmpty())
                        refuse("media_manifest_document_identity_missing");
                    // This runs before Sink::add can drop an inline type. An inline document with
                    // a path therefore still needs a patient and a well-formed or NULL hash,
                    // whereas a text payload row has already returned above.
                    const std::optional<QString> hash =
                        hashed ? recordedHash(row.value(QStringLiteral("media_content_hash"))) : std::nullopt;
                    sink.add(hash, ClinicalMediaOwnership::document, path, patient,
                             typed ? row.value(QStringLiteral("doc_type")).toText() : QString());
                });
}

// One clinical resource's media: a provider profile's signature (checked against the profile and
// this clinic's storage binding), then every reference in the rest of its payload.
void addResourceMedia(const SqlRow& row, const QString& tenant, const QStringList& columns, const QString& storageKey,
                      Sink& sink)
{
    const SqlValue& payloadValue = row.value(QStringLiteral("payload_json"));
    // The payload may be stored as text or as a blob; both become UTF-8 bytes here, so the limits
    // below apply to bytes.
    const QByteArray payloadText =
        payloadValue.type() == SqlValue::Type::Blob ? payloadValue.blob() : payloadValue.toText().toUtf8();
    if (payloadText.isEmpty())
        refuse("media_manifest_resource_payload_missing");
    // The preflight looks at the raw bytes before the reader builds a tree from them. The reader
    // is given the same 16 as the depth limit here, which matters because payloadReferences
    // recurses once per level.
    SyncJsonWirePreflight::Limits limits;
    limits.maxDepth = 16;
    limits.maxStringBytes = 65'536;
    limits.maxStructuralTokens = 32'768;
    SyncJsonWirePreflight::validate(payloadText, 262'144, limits);
    JsonReader::Result parsed = JsonReader::read(payloadText, JsonReader::Options{16});
    if (!parsed)
        throw FormatError(QString::fromLatin1(parsed.errorCode()));
    const QString patientText = TextUtils::trim(row.value(QStringLiteral("patient_id")).toText());
    // A resource without a patient is allowed. Sink::add then takes the patient from an owned path
    // and refuses a legacy one.
    const QString patient = patientText.isEmpty() ? QString() : PatientNumber::canonical(patientText);
    // A second value to walk, so that the signature member can be left out of it while payload
    // still points into parsed.value.
    JsonValue walked = parsed.value;
    if (const JsonObject* payload = parsed.value.objectPtr()) {
        const JsonValue* signature = payload->find(QStringLiteral("signature_media_reference"));
        if (signature && !signature->isNull()) {
            if (!isProviderProfileRow(row, tenant, *payload, columns))
                refuse("media_manifest_provider_profile_invalid");
            // The dereference relies on isProviderProfileRow, which returned true only after the
            // codec accepted this same payload.
            const ProviderSignatureOwner profile = *ProviderProfileCodec::signatureOwner(*payload).owner;
            const std::optional<ProviderSignaturePath> path =
                profile.signatureMediaReference ? ProviderSignaturePath::tryParse(*profile.signatureMediaReference)
                                                : std::nullopt;
            // The provider named in the path must be the profile's own, and the path must be bound
            // to this storage key. Otherwise one profile could pull in another provider's
            // signature.
            if (!path || path->providerId() != profile.id
                || ProviderSignaturePath::_storageBinding(storageKey) != path->storageBinding())
                refuse("media_manifest_provider_signature_unsupported");
            // The expected hash comes from the path itself, so the stored image must match the
            // digest in its own name.
            sink.add(path->contentHash(), ClinicalMediaOwnership::providerSignature, *profile.signatureMediaReference,
                     QString(), QString(), profile.id);
            // The reference has been recorded, and leaving it in would make payloadReferences
            // refuse the payload. The rest is still walked, since a profile can name other media.
            JsonObject rest = *payload;
            rest.remove(QStringLiteral("signature_media_reference"));
            walked = JsonValue(std::move(rest));
        }
    }
    QList<PayloadReference> references;
    payloadReferences(walked, references);
    for (const PayloadReference& reference : references)
        sink.add(reference.hash, ClinicalMediaOwnership::clinicalResource, reference.path, patient);
}

// The clinical resources' media, every row under one of the accepted tenants.
void addClinicalResources(Database& snapshot, const QStringList& accepted, const QString& storageKey, Sink& sink)
{
    const QString resources = QStringLiteral("clinical_resources");
    if (!snapshot.tableExists(resources))
        return;
    QStringList columns;
    for (const auto& info : snapshot.tableInfo(resources))
        columns << info.name;
    for (const char* c : {"tenant_namespace", "payload_json", "patient_id"})
        if (!columns.contains(QLatin1String(c)))
            refuse("media_manifest_resource_schema_missing");
    if (accepted.isEmpty())
        refuse("media_manifest_live_tenant_aliases_invalid");
    const QString in = placeholders(accepted.size());
    // Runs before paging because the paged query filters by tenant and would pass over foreign
    // rows unnoticed. NULL needs its own test: in SQL, NULL NOT IN (...) is NULL and not true.
    if (!snapshot
             .query(QStringLiteral("SELECT 1 FROM clinical_resources WHERE tenant_namespace IS NULL "
                                   "OR tenant_namespace NOT IN (") + in + QStringLiteral(") LIMIT 1"),
                    withTenants({}, accepted))
             .isEmpty())
        refuse("media_manifest_resource_tenant_mismatch");
    QString select = QStringLiteral("SELECT rowid AS inventory_cursor, tenant_namespace, payload_json, patient_id");
    // Optional columns are added only when present, as naming a missing one would fail the query.
    // Rows can then still be read for their media, but isProviderProfileRow will not accept them
    // as profiles.
    for (const char* c : {"module_id", "schema_name", "schema_version", "scope_type", "scope_id"})
        if (columns.contains(QLatin1String(c)))
            select += QStringLiteral(", ") + QLatin1String(c);
    const QString sql = select + QStringLiteral(" FROM clinical_resources WHERE rowid > ? AND tenant_namespace IN (") + in
                        + QStringLiteral(") ORDER BY rowid LIMIT 250");
    // The same paging as pageThrough, written out because this query also binds the accepted
    // tenants, while the helper binds the cursor alone.
    qint64 after = -1;
    for (;;) {
        const QList<SqlRow> rows = snapshot.query(sql, withTenants({after}, accepted));
        if (rows.isEmpty())
            break;
        for (const SqlRow& row : rows) {
            after = row.value(QStringLiteral("inventory_cursor")).toInteger();
            const QString tenant = TextUtils::trim(row.value(QStringLiteral("tenant_namespace")).toText());
            if (!accepted.contains(tenant))
                refuse("media_manifest_resource_tenant_mismatch");
            addResourceMedia(row, tenant, columns, storageKey, sink);
        }
    }
}

// One signature filing intent's file, unless its cancellation is recorded (whose digest must be
// the intent's).
void addSignatureIntent(Database& snapshot, ProviderSignatureFilingJournal& journal, bool abandonments,
                        const QString& tenant, const QString& resourceId, const QString& storageKey, Sink& sink)
{
    // The intent is read even when a cancellation exists, because its digest is needed to check
    // that record. An intent that cannot be found therefore stops the run in both cases.
    const std::optional<ProviderSignatureFilingIntent> intent = journal.read(resourceId, storageKey, tenant);
    if (!intent)
        refuse("media_manifest_signature_intent_missing");
    if (abandonments) {
        const QList<SqlRow> given =
            snapshot.query(QStringLiteral("SELECT intent_digest FROM provider_signature_filing_abandonments "
                                          "WHERE tenant_namespace = ? AND resource_id = ? LIMIT 1"),
                           {tenant, resourceId});
        if (!given.isEmpty()) {
            const SqlValue& digest = given.front().value(QStringLiteral("intent_digest"));
            // The cancellation must refer to this very intent. With a different digest it proves
            // nothing about this filing, so the run is refused instead of dropping the file.
            if (digest.type() != SqlValue::Type::Text || digest.text() != intent->digest())
                refuse("media_manifest_signature_cancellation_invalid");
            return;
        }
    }
    const std::optional<QString>& reference = intent->profile().signatureMediaReference;
    const std::optional<ProviderSignaturePath> path = reference ? ProviderSignaturePath::tryParse(*reference) : std::nullopt;
    if (!path)
        refuse("media_manifest_provider_signature_unsupported");
    // The path's owner and storage binding are not compared here; Sink::addProviderSignature does
    // that with the provider id passed along.
    sink.add(path->contentHash(), ClinicalMediaOwnership::providerSignature, *reference, QString(), QString(),
             intent->profile().id);
}

// The signature files of provider signature filings still in progress, per accepted tenant
// (at most 100,000 intents).
void addSignatureIntents(Database& snapshot, const QStringList& accepted, const QString& storageKey, Sink& sink)
{
    if (!snapshot.tableExists(ProviderSignatureFilingJournal::kIntentsTable))
        return;
    // The loop below visits accepted tenants only, so an intent under another tenant, or under
    // none, has to be caught up front or its file would be missed.
    if (!snapshot
             .query(QStringLiteral("SELECT 1 FROM provider_signature_filing_intents WHERE tenant_namespace IS NULL "
                                   "OR tenant_namespace NOT IN (") + placeholders(accepted.size())
                        + QStringLiteral(") LIMIT 1"),
                    withTenants({}, accepted))
             .isEmpty())
        refuse("media_manifest_signature_tenant_unaccepted");
    const bool abandonments = snapshot.tableExists(ProviderSignatureFilingJournal::kAbandonmentsTable);
    ProviderSignatureFilingJournal journal(snapshot);
    // Counts across all accepted tenants; it is not reset for each one.
    qint64 seen = 0;
    for (const QString& tenant : accepted) {
        // Starts empty for each tenant, so that the first page has no lower bound. Starting from
        // an empty text would leave out an empty resource_id, because it is not greater than
        // itself.
        std::optional<QString> after;
        for (;;) {
            const QList<SqlRow> rows =
                after ? snapshot.query(QStringLiteral("SELECT resource_id FROM provider_signature_filing_intents "
                                                      "WHERE tenant_namespace = ? AND resource_id > ? "
                                                      "ORDER BY resource_id COLLATE BINARY LIMIT 64"),
                                       {tenant, *after})
                      : snapshot.query(QStringLiteral("SELECT resource_id FROM provider_signature_filing_intents "
                                                      "WHERE tenant_namespace = ? "
                                                      "ORDER BY resource_id COLLATE BINARY LIMIT 64"),
                                       {tenant});
            if (rows.isEmpty())
                break;
            for (const SqlRow& row : rows) {
                if (++seen >= 100'000)
                    refuse("media_manifest_entry_limit");
                const QString resourceId = row.value(QStringLiteral("resource_id")).toText();
                // The last id of the page is the next lower bound, so the ORDER BY and the >
                // comparison have to rank ids alike.
                after = resourceId;
                addSignatureIntent(snapshot, journal, abandonments, tenant, resourceId, storageKey, sink);
            }
        }
    }
}

}  // namespace

// Fills an inventory supplied by the caller. When it throws, entries added by earlier rows stay in
// that inventory, so the caller must not use it as a result. The passes read through many separate
// queries, so the snapshot must not change while this runs.
void ClinicalSnapshotMediaInventory::deriveInto(Database& snapshot, Inventory& inventory, const QString& storageKey,
                                         const QString& tenantNamespace, const StoredMediaHash& storedMediaHash)
{
    // Sink trusts a listed path's hash without asking storage again and counts old entries towards
    // the limit, so leftovers would distort both. This is a caller's mistake and not bad data,
    // hence StateError.
    if (inventory.count() != 0)
        throw StateError(QStringLiteral("media_inventory_sink_not_empty"));
    // The key must already be in normal form and is not quietly normalized, because it is compared
    // as exact text with path keys and with the snapshot's list.
    const std::optional<QString> normalizedKey = ClinicalMediaBackupManifest::normalizeStorageLicenseKey(storageKey);
    if (tenantNamespace.isEmpty() || TextUtils::trim(tenantNamespace) != tenantNamespace
        || !ClinicalMediaBackupManifest::isSafeTenantNamespace(tenantNamespace) || !normalizedKey
        || *normalizedKey != storageKey)
        refuse("media_manifest_tenant_required");
    // Comes before the passes, since nothing in the snapshot should be collected until it is shown
    // to belong to this tenant. Photos and documents carry no tenant check of their own and depend
    // on this one and on the storage key in their paths.
    const QStringList accepted = verifyLiveTenant(snapshot, tenantNamespace, storageKey);
    Sink sink(storageKey, tenantNamespace, storedMediaHash, inventory);
    addProfilePhotos(snapshot, sink);
    addDocuments(snapshot, sink);
    addClinicalResources(snapshot, accepted, storageKey, sink);
    addSignatureIntents(snapshot, accepted, storageKey, sink);
}
