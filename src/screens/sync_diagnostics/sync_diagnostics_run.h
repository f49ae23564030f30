#pragma once

#include "screens/sync_diagnostics/sync_diagnostics_environment.h"
#include "screens/sync_diagnostics/sync_diagnostics_snapshots.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <exception>
#include <functional>

// What the sync diagnostics screen shows besides its log, as the last run or operation read it.
struct SyncDiagnosticsState {
    std::int64_t localPatients = 0;
    std::int64_t fiveStar = 0;
    std::int64_t registryDevices = 0;
    int peers = 0;
    QString clinicGroupId;
    QString deviceId;
    QString deviceName;
    bool admin = false;
    bool authorised = false;
    bool registryConfigured = false;
    QList<PatientIdentityCollision> collisions;
    QList<SyncFieldOverwrite> overwrites;
    SyncDiagnosticsErasureHealth erasure;
    SyncMediaRecoveryStatusSnapshot media;
    std::int64_t inboundCount = 0;
    QList<JsonObject> inboundRows;
    SyncOutboundQuarantineStatusSnapshot outbound;
    std::int64_t parked = 0;

    std::int64_t effectiveInboundQuarantineCount() const;
    bool hasInboundQuarantine() const;
};

// The diagnostics run and the targeted operations, each on the calling thread (the screen
// runs them off the UI thread). Every line goes to `append` as soon as it is known. Lines
// carry counts, codes and error type names: never a patient's name or a record's content.
class SyncDiagnosticsRun {
public:
    using Append = std::function<void(const QString& line)>;

    SyncDiagnosticsRun(SyncDiagnosticsEnvironment env, Append append) : _env(std::move(env)), _append(std::move(append)) {}

    // One whole run: collisions, refusals, the report; a failing step ends it with the three
    // "stopped early" lines. Never throws.
    void runDiagnostics(SyncDiagnosticsState& state);
    // False when the clinic database is closed and the list was left as it was.
    bool refreshIdentityCollisions(SyncDiagnosticsState& state);
    void refreshQuarantine(SyncDiagnosticsState& state);
    void collectDiagnostics(SyncDiagnosticsState& state, const QDateTime& now = QDateTime::currentDateTime());

    // The operations by their ids ("primary-sync", "drive-sync", "drive-probe",
    // "peer-discovery", "push-drive", "media-recovery", "drive-snapshot", "requeue-failed",
    // "clear-quarantine"). None throws.
    void run(const QString& operation, SyncDiagnosticsState& state);
    void forceFullCloudSync(SyncDiagnosticsState& state);
    void forceDriveSync(bool writeProbe);
    void forceP2PDiscovery(SyncDiagnosticsState& state);
    void pushAllDataToDrive();
    void drainMediaRecovery(SyncDiagnosticsState& state);
    void publishDriveSnapshot();
    void requeueFailed(SyncDiagnosticsState& state);
    void clearQuarantine(SyncDiagnosticsState& state);
    // Records the ruling and re-reads the collisions into `state` (true when they were
    // re-read); throws its failure.
    bool ruleSamePatient(const QString& chartNumber, SyncDiagnosticsState& state);

    // Whether the environment has what the operation needs.
    static bool isAvailable(const SyncDiagnosticsEnvironment& env, const QString& operation);

    static QString abbreviateId(const std::optional<QString>& value);
    static QString shortDeviceId(const QString& deviceId);
    static QString erasureMediaReasonLabel(const QString& reason);
    // "Bad state"-free text of a failure for the log: our errors as their type and code, any
    // other as its type name.
    static QString errorText(const std::exception_ptr& error);
    // The local time as the report writes it ("2026-12-16T19:05:01.250").
    static QString localIso(const QDateTime& time);
    // An instant with milliseconds, and the microseconds when not zero: in the local zone as
    // ISO-8601 without a zone ("2026-12-29T12:00:00.250"); in UTC as ISO-8601 with its zone
    // ("2026-12-29T06:30:00.250Z", the pull cursor); in UTC with a space for the snapshot
    // ("2026-12-29 06:30:00.250Z").
    static QString instantLocalIso(const Instant& instant);
    static QString instantUtcIso(const Instant& instant);
    static QString instantUtcSpaced(const Instant& instant);

private:
    void line(const QString& text) { _append(text); }
    void requireAdministrator();
    // The report's sections, in order. The device's answers the clinic code the registry is
    // asked with.
    QString reportDevice(SyncDiagnosticsState& state);
    void reportLocalDatabase(SyncDiagnosticsState& state);
    void reportDriveOutbox();
    void reportDrive();
    void reportRegistry(SyncDiagnosticsState& state, const QString& clinicCode);
    void reportMediaRecovery(const SyncDiagnosticsState& state);
    void reportErasureCleanup(const SyncDiagnosticsState& state);

    SyncDiagnosticsEnvironment _env;
    Append _append;
};
