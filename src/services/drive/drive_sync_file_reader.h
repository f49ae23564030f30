#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/drive/drive_sync_event.h"
#include "services/drive/drive_sync_result.h"
#include "services/drive/google_drive_app_data_file.h"
#include "services/drive/sync_inbound_cursor_gate.h"
#include "services/security/drive_object_kind.h"
#include "services/sync/sync_apply_result.h"

#include <QHash>
#include <QString>
#include <functional>
#include <memory>

class Clock;
class DriveSegmentCrypto;
class DriveSyncCipher;
class GoogleDriveBackupService;
class LocalDbService;
class SyncAdmissionPeerRegistry;

// Reads one of the clinic's Drive sync files for a pull: downloads it, opens it (a drive-v4
// segment or snapshot part, or a segment of the older clinic-code formats), and hands every
// event of this clinic that another device wrote to the inbound adapter and the apply, counting
// what happened in the pull's tally.
//
// What a failure means for the pull's position:
//  - a file that cannot be decoded (malformed bytes, JSON, an older container that does not
//    open) is poison: quarantined once as "undecodable_file" under "drive-file:" + its id and
//    passed over;
//  - one event that fails to apply is quarantined alone, with the event held for the retry
//    driver, and the rest of the file is still applied;
//  - a drive-v4 object whose epoch key this device lacks, a lapsed authorization inside the
//    file or a failed download keep the position (the file is read again later); an object
//    that fails authentication although its key is here does so for 5 pulls, then becomes
//    poison and needs attention.
class DriveSyncFileReader {
public:
    static constexpr qint64 kMaximumObjectBytes = 44'743'340;
    static constexpr int kRejectedPullsBeforePoison = 5;

    struct File {
        GoogleDriveAppDataFile file;
        bool isSegment = true;
        Instant timestamp;
    };
    struct Environment {
        LocalDbService* db = nullptr;
        GoogleDriveBackupService* client = nullptr;
        const DriveSyncCipher* cipher = nullptr;  // none: drive-v4 objects wait
        DriveSegmentCrypto* legacy = nullptr;
        const Clock* clock = nullptr;
        QString clinicCode;  // trimmed
        QString deviceId;
        // Throws ClinicalTransportAuthorizationRequired once the pull's authorization lapsed.
        std::function<void()> ensureLease;
        // A sync pulse found inside a segment of another device.
        std::function<void(const JsonObject&)> onPulse;
        std::function<std::shared_ptr<const SyncAdmissionPeerRegistry>()> admission;
        // Pulls in which each object failed authentication with its key present (kept by the
        // service across pulls).
        QHash<QString, int>* rejectedPulls = nullptr;
    };

    explicit DriveSyncFileReader(Environment env) : _env(std::move(env)) {}

    // Throws ClinicalTransportAuthorizationRequired when the authorization lapsed right after
    // the download (the pull ends there).
    void read(const File& file, DriveSyncResult& tally, SyncInboundCursorGate& gate);

    // The older event type of an event of schema 1: the action, or for upsert/delete the action,
    // "_" and the entity type ("unknown" when empty).
    static QString legacyEventTypeFor(const DriveSyncEvent& event);
    static QString sourceReferenceOf(const GoogleDriveAppDataFile& file);

private:
    QList<DriveSyncEvent> openSegment(const QByteArray& bytes, DriveObjectKind kind, const std::optional<QString>& label);
    void applyEvents(const QList<DriveSyncEvent>& events, const File& file, DriveSyncResult& tally,
                     SyncInboundCursorGate& gate);
    SyncApplyResult applyEvent(const DriveSyncEvent& event, Instant timestamp, SyncInboundCursorGate& gate,
                               const QString& sourceRef);
    SyncApplyResult recordQuarantine(SyncInboundCursorGate& gate, const QString& code,
                                     const std::optional<QString>& eventId, const std::optional<QString>& payloadHash,
                                     const QString& sourceRef);
    void recordPoison(const File& file, bool needsAttention);

    Environment _env;
};
