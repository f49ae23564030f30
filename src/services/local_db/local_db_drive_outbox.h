#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_full_outbox_seed.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

class LocalDbService;
class SqlRow;

// The database service's side of the Drive outbox (made over the service; it reads the open handle at each call):
// what Drive sync reads and reports, the cleaning and requeue, control rows, the upload
// watermark and the full seed. With no open database every call is a no-op answering the
// neutral value, except markDriveEventFailed and pushAllRecordsToDriveOutbox, which fail with
// "Local database is unavailable.".
class LocalDbDriveOutbox {
public:
    explicit LocalDbDriveOutbox(LocalDbService& service) : _service(service) {}

    QList<SqlRow> getPendingDriveEvents(int limit);
    std::int64_t getPendingDriveEventCount();
    std::int64_t getUnuploadedDriveEventCount();
    std::int64_t getQuarantinedDriveEventCount();
    void markDriveEventsUploaded(const QStringList& outboxIds);
    void markDriveEventFailed(const std::optional<QString>& outboxId, std::optional<std::int64_t> rowId = std::nullopt);
    void cleanUploadedDriveEvents();
    int requeueFailedDriveEvents();
    void enqueueDriveEvent(const QString& action, const QString& entityId, const QString& entityType,
                           const JsonObject& payload);
    void forgetDriveWatermark();
    // The full seed, once the sync bootstrap of the current lifecycle has completed.
    SyncFullSeedReport pushAllRecordsToDriveOutbox();

private:
    LocalDbService& _service;
};
