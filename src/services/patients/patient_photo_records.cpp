/*
 * Writes patient rows that carry a profile photo, through PatientRecords and inside a local batch.
 * The verified route reads the file, compares its plaintext hash with the expected one and then
 * commits the row together with the media publication; the other route only fills an empty photo
 * path and does not read the file. Both capture the binding and lifecycle at the start and compare
 * them again inside the transaction, because either may change while work is under way. Events go
 * out after the batch has returned, and only for a written row.
 */
#include "services/patients/patient_photo_records.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_media_publication.h"
#include "services/media/patient_erasure_barriers.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_records.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_event_store.h"
#include "storage/database.h"
#include "utils/value_text.h"

#include <future>

namespace {

const QString kImagesFolder = QStringLiteral("images");

[[noreturn]] void refuse(const char* code) { throw StateError(QString::fromLatin1(code)); }

QString textOf(const SyncStoredValue& value)
{
    return value.isNull() || value.isBlob() ? QString() : ValueText::of(value.json());
}

QString plaintextHash(const SecureBuffer& plain)
{
    // 131071 bytes are hashed here and 131072 on a worker thread. The caller still waits in get(),
    // which is why the worker may hold a reference to plain.
    if (qsizetype(plain.size()) < PatientPhotoRecords::kInlineHashBytes)
        return clinicalMediaContentHash(plain.view());
    return std::async(std::launch::async, [&plain] { return clinicalMediaContentHash(plain.view()); }).get();
}

// An owned patient media path of this patient in its "images" folder under one of the keys.
bool isOwnedProfilePhotoPath(const QString& relative, const QStringList& storageKeys, const QString& patient)
{
    const QStringList segments = relative.split(u'/');
    // Exactly five segments with "images" as the fourth, so a file in a deeper folder or another
    // media folder is refused before any key is tried.
    if (segments.size() != 5 || segments.at(3) != kImagesFolder)
        return false;
    for (const QString& key : storageKeys)
        if (StoragePathManager::isOwnedPatientMediaPathForStorageKey(relative, key, patient))
            return true;
    return false;
}

}  // namespace

PatientPhotoRecords::PatientPhotoRecords(Dependencies deps) : _deps(std::move(deps)) {}

std::shared_ptr<const LocalMutationLifecycle> PatientPhotoRecords::lifecycleOrNull() const
{
    try {
        // An absent source and one that throws a standard exception both end as null, which lets
        // callers compare pointers without a catch of their own.
        return _deps.lifecycle ? _deps.lifecycle() : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool PatientPhotoRecords::savePatientWithVerifiedPhoto(const SyncStoredRow& fields, const QString& expectedContentHash,
                                                       const VerifiedPhotoOptions& options)
{
    // The later hash comparison is exact text, so an expected hash with capitals is refused here
    // instead of being reported as changed content.
    if (expectedContentHash.size() != 64 || !ByteCodecs::isLowerHex(expectedContentHash))
        throw FormatError(QStringLiteral("patient_photo_hash_invalid"));
    const std::optional<LocalWriteBinding> binding = _deps.captureBinding ? _deps.captureBinding() : std::nullopt;
    const std::shared_ptr<const LocalMutationLifecycle> lifecycle = lifecycleOrNull();
    if (!binding || !lifecycle)
        refuse("patient_photo_authority_unavailable");
    const auto requireAuthority = [&] {
        // The pointers are compared, so a new lifecycle object counts as a change even if its
        // contents are equal.
        if (lifecycleOrNull() != lifecycle || !binding->isCurrent())
            refuse("patient_photo_authority_changed");
    };

    const QString target = PatientIdentityQueries::canonicalPatientNumber(fields.value(QStringLiteral("patient_number")).json());
    const QString relative = _deps.toRelativePath(textOf(fields.value(QStringLiteral("profile_photo_path"))));
    if (!isOwnedProfilePhotoPath(relative, _deps.acceptedMediaStorageKeys(), target))
        refuse("patient_photo_path_unowned");
    const QString local = _deps.toLocalPath(relative);

    bool written = false;
    std::optional<PatientCommit::Result> committed;
    ClinicalMediaStore::withFilePublication(local, [&] {
        requireAuthority();
        QString hash;
        {
            std::optional<SecureBuffer> plain = ClinicalMediaStore::readFile(local, relative);
            if (!plain)
                refuse("patient_photo_unavailable");
            hash = plaintextHash(*plain);
            // The buffer is wiped as it goes out of scope, on the failure paths too.
        }
        if (hash != expectedContentHash)
            refuse("patient_photo_content_changed");
        const std::optional<QString> sealedHash = LocalMediaPublication::captureSealedHash(local);

        // The checked values replace the caller's: the row gets the canonical number, the relative
        // path and the hash just computed, even if the input already held a hash.
        SyncStoredRow row = fields;
        row.insert(QStringLiteral("patient_number"), SyncStoredValue(JsonValue(target)));
        row.insert(QStringLiteral("profile_photo_path"), SyncStoredValue(JsonValue(relative)));
        row.insert(QStringLiteral("profile_photo_content_hash"), SyncStoredValue(JsonValue(hash)));
        const SyncStoredRow normalized = _deps.records->normalize(row, false);

        _deps.runLocalBatch([&](SyncMutationBatch& batch) {
            Database& tx = batch.transaction();
            // Hashing takes time, so the authority is tested again, this time against the open
            // transaction.
            if (lifecycleOrNull() != lifecycle || !binding->isCurrentInTransaction(tx))
                refuse("patient_photo_authority_changed");
            // Declining here leaves written false before any row is changed, so the save answers
            // false instead of failing.
            if (options.writeGuard && !options.writeGuard(tx))
                return;
            if (options.versionPrecondition && !options.versionPrecondition(tx))
                refuse("patient_photo_version_changed");
            PatientErasureBarriers::requireLivePatient(tx, lifecycle->acceptedTenantNamespaces, target);
            PatientCommit::Options commit;
            commit.existingBatch = &batch;
            commit.binding = binding;
            committed = _deps.records->commitNormalized(normalized, commit);
            if (!committed) {
                // A commit that gives no result is an error for a caller who set a version
                // precondition; for others the save answers false.
                if (options.versionPrecondition)
                    refuse("patient_photo_mutation_not_committed");
                return;
            }
            LocalMediaPublication::record(tx, hash, relative, sealedHash);
            // The row and publication are already in the batch by now, so a refusal has to throw:
            // a plain return would end the batch as a success.
            if (options.writeGuard && !options.writeGuard(tx))
                refuse("patient_photo_authorization_changed");
            written = true;
        });
    });
    if (!written)
        return false;
    if (_deps.bus) {
        // committed holds a value here, since written is set only after that was checked. A rename
        // reports the old number as deleted before the new one as updated.
        if (committed->renamedFromPatientId)
            _deps.bus->emit(QStringLiteral("patient_deleted"),
                            JsonObject{{QStringLiteral("patient_id"), *committed->renamedFromPatientId}});
        _deps.bus->emit(QStringLiteral("patient_updated"), JsonObject{{QStringLiteral("patient_id"), target}});
    }
    return true;
}

bool PatientPhotoRecords::associatePatientPhotoIfMissing(const QString& patientNumber, const QString& photoPath)
{
    const std::optional<LocalWriteBinding> binding = _deps.captureBinding ? _deps.captureBinding() : std::nullopt;
    const std::shared_ptr<const LocalMutationLifecycle> lifecycle = lifecycleOrNull();
    if (!binding || !lifecycle)
        return false;
    SyncStoredRow row;
    row.insert(QStringLiteral("patient_number"), SyncStoredValue(JsonValue(patientNumber)));
    row.insert(QStringLiteral("profile_photo_path"), SyncStoredValue(JsonValue(photoPath)));
    // Null because the file is not read here, so no hash has been proved for it.
    row.insert(QStringLiteral("profile_photo_content_hash"), SyncStoredValue(JsonValue()));
    const SyncStoredRow normalized = _deps.records->normalize(row, false);
    const QString target = textOf(normalized.value(QStringLiteral("patient_number")));

    bool written = false;
    _deps.runLocalBatch([&](SyncMutationBatch& batch) {
        Database& tx = batch.transaction();
        if (lifecycleOrNull() != lifecycle || !binding->isCurrentInTransaction(tx))
            refuse("patient_photo_authority_changed");
        PatientErasureBarriers::requireLivePatient(tx, lifecycle->acceptedTenantNamespaces, target);
        const QList<SqlRow> rows = PatientIdentityQueries::rowsForIdentity(tx, target);
        // No matching row is refused as well as several, so the photo lands only on a single,
        // existing patient.
        if (rows.size() != 1)
            refuse("patient_photo_owner_ambiguous");
        const SqlValue existing = rows.first().value(QStringLiteral("profile_photo_path"));
        // A path of blanks counts as missing. A real path ends the step without a write or an
        // event, and the method still returns true.
        if (existing.type() == SqlValue::Type::Text && !TextUtils::trim(existing.text()).isEmpty())
            return;
        PatientCommit::Options commit;
        commit.existingBatch = &batch;
        commit.binding = binding;
        if (!_deps.records->commitNormalized(normalized, commit))
            refuse("patient_photo_association_refused");
        written = true;
    });
    if (written && _deps.bus)
        _deps.bus->emit(QStringLiteral("patient_updated"), JsonObject{{QStringLiteral("patient_id"), patientNumber}});
    return true;
}
