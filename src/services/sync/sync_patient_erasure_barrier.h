#pragma once

#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"
#include "services/sync/sync_apply_domain_writer.h"
#include "services/sync/sync_validated_event.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Database;

// The Drive account a media erasure candidate is bound to (from an active transport lease).
struct SyncDriveBindingIdentity {
    QString issuer;
    QString subject;
    qint64 generation = 0;
};

// What a patient erasure barrier does on a receiving device, and how the barrier holds back
// late events of the erased patient. Applying a barrier records it, clears every row bound to
// the patient with the erasure scrub values, tombstones each affected entity's sync state with
// the barrier event, scrubs the patient's clinical resources and queues every media copy it can
// attribute to the patient for deletion. All of it is one unit: the engine runs it inside a
// savepoint of the apply transaction, so a refusal or a failure part way leaves nothing behind.
class SyncPatientErasureBarrier {
public:
    using DriveIdentity = std::function<std::optional<SyncDriveBindingIdentity>()>;
    // The current Drive locator of a media path under a storage key, when one is known.
    using Locator = std::function<std::optional<QString>(const QString& path, const QString& storageKey)>;

    SyncPatientErasureBarrier(QString primaryTenant, QSet<QString> acceptedTenants,
                              QList<ClinicalResourceSchemaMediaFields> mediaSchemas, DriveIdentity driveIdentity,
                              Locator locator, std::function<QString(const QString& number)> patientDisplayNumber);

    // Without queueMedia nothing is queued: the local erasure, which runs the same apply for
    // its own barrier so that its rows end exactly as a peer's, queues the files it proved.
    void apply(Database& tx, const SyncValidatedEvent& event, const QSet<QString>& acceptedStorageKeys,
               const QStringList& scopeTags, bool queueMedia = true);
    // The barrier that holds an event back.
    struct Barrier {
        QString patientId;  // canonical
        QString erasedAt;
        QString eventId;
        QString version;
        QString payloadHash;
    };

    // The barrier of the event's owner, if any; refusals for upserts whose owner cannot be
    // proven. For a delete, the owner is the stored row's: such a delete is not held back (the
    // engine applies it), but the rows it names are left in their erased form.
    std::optional<Barrier> blockingBarrier(Database& tx, const SyncValidatedEvent& event);
    // Writes a held-back upsert in its erased form: the row it names, created when missing,
    // scrubbed as the barrier scrubs it, and its sync state the erased state (below). The
    // tables end as they would had the event arrived before the barrier.
    void writeErasedForm(Database& tx, const SyncValidatedEvent& event, const Barrier& barrier);

    // The sync state of an erased patient's entity: a tombstone, the barrier's, or the newest
    // delete of the entity that this device knows when that one is greater. Deletes are applied
    // whatever the barrier, so every device ends with the greater of the two in any order.
    static void writeErasedState(Database& tx, SyncEntityType type, const QString& entityId,
                                 const QString& barrierEventId, const QString& barrierPayloadHash,
                                 const SyncVersion& barrierVersion);

    static bool isAppointmentTargetedMessageType(const QString& type);

private:
    struct Media {
        QString path;
        QString docType;
        bool owned = false;
        QStringList storageKeys;
        QString errorCode;  // for a blocked candidate
    };

    std::optional<QString> ownerOf(Database& tx, const SyncValidatedEvent& event);
    std::optional<QString> patientIdForBarrier(Database& tx, const SyncValidatedEvent& event);
    QString messagePatientIdForBarrier(Database& tx, const SyncValidatedEvent& event);
    void scrubPatientBoundRows(Database& tx, const SyncValidatedEvent& event, const QString& patientId,
                               const QStringList& aliases, const QString& erasedAt,
                               const QSet<QString>& acceptedStorageKeys, QList<Media>& media);
    QList<Media> dentalImageMedia(const QList<SyncStoredRow>& rows, const QSet<QString>& keys, const QString& patientId);
    QList<Media> profileImageMedia(Database& tx, const QSet<QString>& keys, const QStringList& aliases,
                                   const QString& patientId);
    void enqueue(Database& tx, const QList<Media>& media, const QString& patientId, const QString& erasedAt,
                 const QString& eventId, const std::optional<SyncDriveBindingIdentity>& drive);
    void tombstone(Database& tx, SyncEntityType type, const QString& entityId, const SyncValidatedEvent& event);
    QString tenantMarks() const;
    QList<SqlValue> tenantArgs() const;

    QString _primary;
    QStringList _tenants;  // sorted
    QSet<QString> _accepted;
    QList<ClinicalResourceSchemaMediaFields> _mediaSchemas;
    DriveIdentity _driveIdentity;
    Locator _locator;
    std::function<QString(const QString& number)> _patientDisplayNumber;
};
