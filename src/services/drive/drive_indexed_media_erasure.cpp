/*
 * Deletes a media path's Drive copies remote objects first and index rows last, so that the index
 * still names whatever is left to delete. The drainer's entry point collects and vets the clinic
 * ids, deletes the locator copies, then runs the indexed erasure once for each clinic. Both levels
 * check the lease generation and the Drive binding around their requests, and the first outcome
 * other than deletedOrAbsent ends the work.
 */
#include "services/drive/drive_indexed_media_erasure.h"

#include "services/drive/drive_media_index.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"
#include "utils/identifier_validators.h"

namespace {
bool bindingHolds(const ClinicalTransportAuthorization& lease, const ClinicalDriveBindingIdentity& binding)
{
    const std::optional<ClinicalDriveBindingIdentity> held = lease.driveBindingIdentity();
    return held && held->matches(binding);
}
}  // namespace

QString DriveIndexedMediaErasure::mediaObjectName(const QString& objectId)
{
    return QStringLiteral("encrypted_media/v4/") + objectId + QStringLiteral(".json");
}

QString DriveIndexedMediaErasure::descriptorObjectName(const QString& objectId)
{
    return QStringLiteral("media_descriptors/v1/") + objectId + QStringLiteral(".json");
}

GoogleDriveDeleteOutcome DriveIndexedMediaErasure::eraseIndexedDriveMedia(
    const QString& clinicId, const Check& callerCheck, const ClinicalDriveBindingIdentity& binding, Database& index,
    const QString& relativePath, GoogleDriveBackupService& client, ClinicalTransportAuthorization& lease)
{
    // Tested before the lease is asked for its generation, so another account is reported as
    // accountMismatch even when the lease has lapsed as well.
    if (!bindingHolds(lease, binding))
        return GoogleDriveDeleteOutcome::accountMismatch;
    try {
        const std::uint64_t generation = lease.requireCurrent();
        const auto ensure = [&] {
            if (callerCheck)
                callerCheck();
            lease.ensureCurrent(generation);
            if (!bindingHolds(lease, binding))
                throw ClinicalTransportAuthorizationRequired();
        };
        // The index takes a bool callback, but a lost context leaves through the exception from
        // ensure(); false is never returned.
        const std::function<bool()> current = [&] {
            ensure();
            return true;
        };
        const QList<DriveMediaDescriptor> descriptors =
            DriveMediaIndex::descriptorsForPath(index, clinicId, current, binding, relativePath);
        for (const DriveMediaDescriptor& d : descriptors) {
            // Both objects are tried again on a later run if either deletion fails, because the
            // row is still there. The one already deleted then counts as deletedOrAbsent and does
            // not block the second attempt.
            for (const QString& name : {mediaObjectName(d.objectId), descriptorObjectName(d.objectId)}) {
                ensure();
                const GoogleDriveDeleteOutcome outcome = client.deleteFile(name);
                // Checked before the outcome is read: a result that arrived after the lease or
                // binding moved must not lead to the row being forgotten.
                ensure();
                if (outcome != GoogleDriveDeleteOutcome::deletedOrAbsent)
                    return outcome;
            }
            DriveMediaIndex::forgetDeletedDescriptor(index, clinicId, d, current, binding);
        }
        ensure();
        return GoogleDriveDeleteOutcome::deletedOrAbsent;
    } catch (const ClinicalTransportAuthorizationRequired&) {
        // The same exception stands for a lapsed lease and for a changed binding; reading the
        // binding again tells the two apart.
        return bindingHolds(lease, binding) ? GoogleDriveDeleteOutcome::authorityUnavailable
                                            : GoogleDriveDeleteOutcome::accountMismatch;
    } catch (...) {
        return GoogleDriveDeleteOutcome::retryableFailure;
    }
}

GoogleDriveDeleteOutcome DriveIndexedMediaErasure::deleteRemoteMediaIncludingIndex(
    Database& db, const QString& relativePath, const QString& locator, const ClinicalDriveBindingIdentity& binding,
    const Check& continuity, const std::function<bool(const QString& clinicId)>& accepted,
    GoogleDriveBackupService& client, ClinicalTransportAuthorization& lease, const QStringList& moreNames)
{
    // Taken outside any try block, so here a missing lease reaches the caller as an exception, not
    // as an outcome.
    const std::uint64_t generation = lease.requireCurrent();
    const Check check = [&] {
        lease.ensureCurrent(generation);
        if (continuity)
            continuity();
        if (!bindingHolds(lease, binding))
            throw ClinicalTransportAuthorizationRequired();
    };
    check();
    // Filters on the binding generation as well as the account, so rows recorded under an earlier
    // binding of the same account do not count.
    const QList<SqlRow> rows = db.query(
        QStringLiteral("SELECT DISTINCT clinic_id FROM drive_media_index WHERE relative_path = ? AND "
                       "google_issuer = ? AND google_subject = ? AND binding_generation = ? ORDER BY clinic_id"),
        {relativePath, binding.issuer, binding.subject, qint64(binding.bindingGeneration)});
    check();
    // The whole list is vetted before the first deletion: with one good and one refused clinic id,
    // nothing is deleted for either. An empty `accepted` refuses as soon as there is a row; with
    // no rows only the locator copies are deleted.
    QStringList clinics;
    for (const SqlRow& row : rows) {
        const SqlValue& value = row.at(0);
        if (value.type() != SqlValue::Type::Text)
            return GoogleDriveDeleteOutcome::rejected;
        const QString id = value.toText();
        if (!IdentifierValidators::isCanonicalLowercaseUuid(id) || !accepted || !accepted(id))
            return GoogleDriveDeleteOutcome::rejected;
        clinics.append(id);
    }
    const GoogleDriveDeleteOutcome located = client.deleteMediaForEntry(relativePath, locator, binding, moreNames);
    if (located != GoogleDriveDeleteOutcome::deletedOrAbsent)
        return located;
    for (const QString& clinicId : clinics) {
        // The nested call takes a lease generation of its own. Passing `check` keeps it tied to
        // the generation taken above, so a lease renewed between two clinics stops the erasure.
        const GoogleDriveDeleteOutcome indexed =
            eraseIndexedDriveMedia(clinicId, check, binding, db, relativePath, client, lease);
        if (indexed != GoogleDriveDeleteOutcome::deletedOrAbsent)
            return indexed;
    }
    return GoogleDriveDeleteOutcome::deletedOrAbsent;
}
