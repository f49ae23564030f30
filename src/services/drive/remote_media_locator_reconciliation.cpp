#include "services/drive/remote_media_locator_reconciliation.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/drive/media_backup_locator.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/media/media_recovery_enqueue_denied.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/sync/patient_erasure_media_queue_conflict.h"
#include "services/transport/clinical_transport_authorization.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "runtime/clock.h"

#include <QHash>
#include <QSet>

namespace {

struct AcceptedPath {
    QString path;
    QString kind;
    QString patientId;
    QStringList locators;  // in the order first seen
};

QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(u',');
}

}  // namespace

QString RemoteMediaLocatorReconciliation::docTypeForKind(const QString& kind)
{
    if (kind == QLatin1String("profile_photos"))
        return QStringLiteral("patient_profile_image");
    if (kind == QLatin1String("images"))
        return QStringLiteral("dental_image");
    if (kind == QLatin1String("imaging"))
        return QStringLiteral("imaging_original");
    if (kind == QLatin1String("prescriptions"))
        return QStringLiteral("prescription");
    return QStringLiteral("document");
}

namespace {

// One listed locator taken as a file of this clinic: the path it names, the path's kind folder
// and patient, and the locator the queue keeps for it.
struct AcceptedLocator {
    QString path;
    QString kind;
    QString patient;
    QString queued;
};

// The clinic code, read once when a locator needs it.
class ClinicCode {
public:
    explicit ClinicCode(LocalDbService& store) : _store(store) {}
    bool loaded() const { return _code.has_value(); }
    const QString& get()
    {
        if (!_code)
            _code = _store.getSetting(QStringLiteral("clinic_code")).value_or(QString()).trimmed();
        return *_code;
    }

private:
    LocalDbService& _store;
    std::optional<QString> _code;
};

// The file a locator names, when it is one of this clinic's: a current, legacy or sealed locator
// of a path under one of the clinic's storage keys, or of a legacy profile photo under one of the
// clinic's names. MediaRecoveryEnqueueDenied when a legacy photo's locator meets an empty code.
std::optional<AcceptedLocator> acceptLocator(const QString& locator, const QStringList& keys, ClinicCode& clinicCode)
{
    std::optional<QString> path = MediaBackupLocator::relativePathFromLocator(locator);
    const bool sealedName = !path && MediaBackupLocator::isSealedShape(locator);
    // A sealed name opens only under this clinic's code, and only to the path it was made for.
    if (sealedName)
        path = MediaBackupLocator::relativePathFromSealed(locator, clinicCode.get());
    if (!path)
        return std::nullopt;
    AcceptedLocator accepted;
    accepted.path = *path;
    bool ok = false;
    if (const std::optional<PatientMediaIdentity> identity = StoragePathManager::patientMediaIdentityFromPath(*path)) {
        if (!keys.contains(identity->storageKey))
            return std::nullopt;
        // Only the encoded path of a current locator is compared: the namespace part is the clinic
        // code's digest, which differs between the clinic's storage keys.
        ok = sealedName || MediaBackupLocator::isValidCurrentForPath(locator, *path)
             || locator == MediaBackupLocator::legacy(*path);
        accepted.kind = identity->kind;
        accepted.patient = identity->patientId;
    } else if (const std::optional<QString> legacyPatient = StoragePathManager::patientIdFromLegacyProfilePhotoPath(*path)) {
        // Refused when the code, read here first, is empty.
        if (!clinicCode.loaded() && clinicCode.get().isEmpty())
            throw MediaRecoveryEnqueueDenied();
        // A legacy photo's path names no storage key: only a current locator under one of the
        // clinic's names ties it to this clinic.
        ok = sealedName;
        for (const QString& key : keys + QStringList{clinicCode.get()})
            if (!key.trimmed().isEmpty() && locator == MediaBackupLocator::current(*path, key))
                ok = true;
        accepted.kind = QStringLiteral("profile_photos");
        accepted.patient = *legacyPatient;
    } else {
        return std::nullopt;
    }
    if (!ok)
        return std::nullopt;
    // A sealed name is queued as the path's current locator: the erasure checks that locator
    // against the path without the clinic code, and deletes the sealed name beside it.
    accepted.queued = sealedName ? MediaBackupLocator::current(*path, clinicCode.get()) : locator;
    return accepted;
}

// The listed files of this clinic, each once, with every locator naming it in the order first seen.
QList<AcceptedPath> acceptedPaths(const QStringList& locators, const QStringList& keys, ClinicCode& clinicCode)
{
    QList<AcceptedPath> accepted;
    QHash<QString, qsizetype> indexOf;
    QSet<QString> seen;
    for (const QString& locator : locators) {
        if (seen.contains(locator))
            continue;
        seen.insert(locator);
        const std::optional<AcceptedLocator> one = acceptLocator(locator, keys, clinicCode);
        if (!one)
            continue;
        const auto at = indexOf.constFind(one->path);
        if (at == indexOf.constEnd()) {
            indexOf.insert(one->path, accepted.size());
            accepted.append(AcceptedPath{one->path, one->kind, one->patient, {one->queued}});
        } else if (!accepted[*at].locators.contains(one->queued)) {
            accepted[*at].locators.append(one->queued);
        }
    }
    return accepted;
}

// The latest erasure barrier (tenant, event id) of the path's patient under an accepted tenant.
std::optional<std::pair<QString, QString>> latestBarrier(Database& tx, const QStringList& tenants,
                                                         const QString& patientId)
{
    QStringList aliases;
    for (const QString& a : PatientNumber::identifierAliases(patientId))
        if (!a.isEmpty())
            aliases.append(a);
    if (aliases.isEmpty())
        return std::nullopt;
    QList<SqlValue> args;
    for (const QString& t : tenants)
        args.append(t);
    for (const QString& a : aliases)
        args.append(a);
    const QList<SqlRow> barriers = tx.query(
        QStringLiteral("SELECT tenant_namespace, event_id FROM patient_erasure_barriers WHERE tenant_namespace IN (")
            + placeholders(tenants.size()) + QStringLiteral(") AND upper(trim(patient_id)) IN (")
            + placeholders(aliases.size()) + QStringLiteral(") ORDER BY erased_at DESC, event_id ASC LIMIT 1"),
        args);
    if (barriers.isEmpty())
        return std::nullopt;
    const SqlValue& tenant = barriers.first().at(0);
    const SqlValue& eventId = barriers.first().at(1);
    if (tenant.type() != SqlValue::Type::Text || eventId.type() != SqlValue::Type::Text)
        throw FormatError(QStringLiteral("Malformed erasure barrier"));
    return std::pair{tenant.text(), eventId.text()};
}

// The path queued (pending again, with its locators and the Drive binding) under its patient's
// barrier; true when that added or changed a row, or revived a blocked one.
bool queueUnderBarrier(Database& tx, const std::pair<QString, QString>& barrier, const AcceptedPath& p,
                       const ClinicalDriveBindingIdentity& binding, const QString& now,
                       const std::function<void()>& ensure)
{
    const auto& [tenant, eventId] = barrier;
    const std::optional<PatientErasureMediaQueue::Row> stored = PatientErasureMediaQueue::read(tx, tenant, eventId, p.path);
    const bool wasBlocked = stored && stored->value(QStringLiteral("status")).text() == QLatin1String("blocked");
    ensure();
    const PatientErasureMediaQueue::Row candidate{
        {QStringLiteral("tenant_namespace"), tenant},
        {QStringLiteral("event_id"), eventId},
        {QStringLiteral("path"), p.path},
        {QStringLiteral("patient_id"), p.patientId},
        {QStringLiteral("doc_type"), RemoteMediaLocatorReconciliation::docTypeForKind(p.kind)},
        {QStringLiteral("remote_current_locator"), p.locators.join(u'\n')},
        {QStringLiteral("remote_google_issuer"), binding.issuer},
        {QStringLiteral("remote_google_subject"), binding.subject},
        {QStringLiteral("remote_google_binding_generation"), qint64(binding.bindingGeneration)},
        {QStringLiteral("status"), QStringLiteral("pending")},
        {QStringLiteral("attempt_count"), qint64(0)},
        {QStringLiteral("next_attempt_at"), now},
        {QStringLiteral("last_attempt_at"), SqlValue()},
        {QStringLiteral("last_error_code"), SqlValue()},
        {QStringLiteral("created_at"), now},
        {QStringLiteral("updated_at"), now},
    };
    const bool changed = PatientErasureMediaQueue::merge(tx, candidate);
    const bool revived = wasBlocked && PatientErasureMediaQueue::reviveForReconcile(tx, tenant, eventId, p.path, now);
    return revived || (!wasBlocked && changed);
}

}  // namespace

int RemoteMediaLocatorReconciliation::reconcileRemoteMediaLocators(LocalDbService& store,
                                                                   const ClinicalTransportAuthorization& lease,
                                                                   const QStringList& locators,
                                                                   const ClinicalDriveBindingIdentity& binding)
{
    const std::unique_ptr<LocalDbPatientErasure::Lease> queueLease = store.patientErasure().enterQueueMutation();
    const std::shared_ptr<Database> db = store.database();
    const std::shared_ptr<const SyncBootstrapLifecycle> lifecycle = store.syncLifecycle().current();
    if (!db || !lifecycle)
        throw StateError(QStringLiteral("Sync lifecycle unavailable"));
    const QStringList tenants = lifecycle->acceptedTenantNamespaces();
    if (tenants.isEmpty())
        throw StateError(QStringLiteral("No accepted tenant namespace"));
    // Any active lease with the caller's Drive binding will do, for the database and lifecycle
    // this call started with.
    const std::function<void()> ensure = [&] {
        const std::optional<ClinicalDriveBindingIdentity> held =
            store.database() == db && store.syncLifecycle().current() == lifecycle && lease.isAuthorized()
                ? lease.driveBindingIdentity()
                : std::nullopt;
        if (!held || !held->matches(binding))
            throw MediaRecoveryEnqueueDenied();
    };
    ensure();
    const QStringList keys = store.getClinicalMediaStorageKeys();
    if (keys.isEmpty() || store.database() != db)
        throw StateError(QStringLiteral("Storage namespace unavailable"));
    ClinicCode clinicCode(store);
    const QList<AcceptedPath> accepted = acceptedPaths(locators, keys, clinicCode);
    if (accepted.isEmpty())
        return 0;

    int counted = 0;
    try {
        counted = db->transaction([&](Database& tx) {
            ensure();
            int rows = 0;
            for (const AcceptedPath& p : accepted) {
                const std::optional<std::pair<QString, QString>> barrier = latestBarrier(tx, tenants, p.patientId);
                if (!barrier)
                    continue;
                ensure();
                const QString now = PatientErasureMediaQueue::formatUtcTimestamp(store.clock().now());
                ensure();
                rows += queueUnderBarrier(tx, *barrier, p, binding, now, ensure) ? 1 : 0;
            }
            ensure();
            return rows;
        });
    } catch (const PatientErasureMediaQueueConflict&) {
        throw MediaRecoveryEnqueueDenied();
    }
    ensure();
    if (counted > 0)
        store.patientErasure().armScheduler();
    return counted;
}
