#pragma once

#include "runtime/halvyra_error.h"
#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/patients/patient_identity_collision_ledger.h"
#include "services/sync/sync_field_merge.h"
#include "services/sync/sync_full_outbox_seed.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

// A service this build does not have (its port is empty).
class SyncDiagnosticsUnavailable : public HalvyraError {
public:
    SyncDiagnosticsUnavailable() : HalvyraError(QStringLiteral("not available in this build")) {}
    const char* typeName() const noexcept override { return "ServiceUnavailable"; }
};

// An operation pressed on a device that is no longer an administrator device.
class SyncDiagnosticsAdminRequired : public HalvyraError {
public:
    SyncDiagnosticsAdminRequired() : HalvyraError(QStringLiteral("administrator_required")) {}
    const char* typeName() const noexcept override { return "AdminAccessRequired"; }
};

// The Drive account standing as the Drive service reports it.
struct SyncDiagnosticsDriveStatus {
    bool supported = false;
    bool configured = false;
    bool connected = false;
    QString account;
    QString message;
};

// The Drive client's request state: backing off, the last back-off and the last error.
struct SyncDiagnosticsDriveClientState {
    bool backingOff = false;
    std::optional<QString> lastBackoffReason;
    std::optional<Instant> lastBackoffAt;
    std::optional<QString> lastError;
};

// What a forced Drive sync reports.
struct SyncDiagnosticsDriveSyncResult {
    std::int64_t scannedFiles = 0;
    std::int64_t newEvents = 0;
    std::int64_t appliedEvents = 0;
    std::int64_t skippedEvents = 0;
    std::int64_t failedEvents = 0;
    std::optional<Instant> cursor;
};

// What a media drain reports.
struct SyncDiagnosticsMediaDrainReport {
    std::int64_t attempted = 0;
    std::int64_t recovered = 0;
    std::int64_t retrying = 0;
    std::int64_t gaveUp = 0;
    bool stoppedEarly = false;
};

// What a snapshot publication reports ("published", "empty", "incomplete", "interrupted").
struct SyncDiagnosticsSnapshotResult {
    QString status;
    int parts = 0;
    int uploadedParts = 0;
    std::optional<Instant> coveredThrough;
};

// The patient-erasure file clean-up: scheduled and blocked files, and why they are blocked.
struct SyncDiagnosticsErasureHealth {
    bool loaded = false;
    std::int64_t pending = 0;
    std::int64_t blocked = 0;
    QList<std::pair<QString, std::int64_t>> reasons;
};

// What the sync diagnostics screen reads and does, handed in so that tests drive it over a
// device of their own. Every call runs off the UI thread. A port left empty is a service this
// build does not have: the report and the cards say it is unavailable and its action card is
// disabled; a port that fails is reported by the error's type name or code.
struct SyncDiagnosticsEnvironment {
    // This device: settings, the administrator flag (false while a change of standing runs),
    // the authorised standing and the device id as stored (none when never minted).
    std::function<std::optional<QString>(const QString& key)> setting;
    std::function<bool()> isAdmin;
    std::function<bool()> isAuthorized;
    std::function<std::optional<QString>()> storedDeviceId;
    std::function<bool()> databaseOpen;
    // The local records.
    std::function<std::int64_t()> patientCount;
    std::function<std::int64_t()> fiveStarCount;
    std::function<QList<PatientIdentityCollision>()> identityCollisions;
    std::function<void(const QString& chartNumber)> allowIdentityCollision;
    // Changes made apart on two devices where the newer overwrote the other, most recent first.
    std::function<QList<SyncFieldOverwrite>()> fieldOverwrites;
    // Refusal and outbox bookkeeping.
    std::function<std::int64_t()> inboundQuarantineCount;
    std::function<QList<JsonObject>()> listInboundQuarantine;
    std::function<int()> clearInboundQuarantine;
    std::function<std::int64_t()> outboundQuarantineCount;
    std::function<QList<JsonObject>(int limit)> listOutboundQuarantine;
    std::function<std::int64_t()> pendingDriveEventCount;
    std::function<std::int64_t()> parkedDriveEventCount;
    std::function<int()> requeueFailedDriveEvents;
    std::function<SyncFullSeedReport()> pushAllRecordsToDriveOutbox;
    // Drive.
    std::function<SyncDiagnosticsDriveStatus()> driveStatus;
    std::function<std::optional<std::int64_t>()> driveSyncServicePending;
    std::function<std::optional<QString>()> driveLastUploadError;
    std::function<SyncDiagnosticsDriveClientState()> driveClientState;
    std::function<SyncDiagnosticsDriveSyncResult()> forceDriveSync;
    std::function<void()> writeDriveDiagnosticEvent;
    // The flush's error text, none when it reported none.
    std::function<std::optional<QString>()> flushPendingDriveEvents;
    std::function<SyncDiagnosticsSnapshotResult()> publishDriveSnapshot;
    // The hosted registry: whether it is configured, and its device list for the clinic code
    // (none when no list came back); the local device table.
    std::function<bool()> registryConfigured;
    std::function<std::optional<QList<JsonObject>>(const QString& clinicCode)> fetchCloudAuthorizedDevices;
    std::function<QList<JsonObject>()> authorizedDevices;
    // LAN.
    std::function<int()> connectedPeerCount;
    std::function<void()> triggerDiscovery;
    // Media recovery and the erasure clean-up.
    std::function<QList<std::pair<QString, std::int64_t>>()> mediaRecoveryStatusCounts;
    std::function<SyncDiagnosticsMediaDrainReport()> drainMediaRecoveryQueue;
    std::function<SyncDiagnosticsErasureHealth()> erasureMediaQueueHealth;
    // The 2 s wait after a discovery (tests make it immediate).
    int discoveryWaitMs = 2000;
};
