#pragma once

#include "runtime/json_value.h"

#include <QHash>
#include <QString>
#include <mutex>

// The hosted data sync, switched off in this system: the clinic's data leaves a device only
// over LAN and Drive. `initialize` only marks it initialised, `dispose` ends it (it runs no
// timers), `triggerProcessing` completes at once, `upsertAppointment` sends nothing, and it never
// announces a "cloud_sync_change". Its five in-memory caches stay empty; `clearLocalWebCaches`
// empties them and never fails. The composition owns the program's one (the database's hook
// empties its caches). Thread-safe.
class CloudSyncService {
public:
    void initialize();
    void dispose();
    bool isInitialized() const;
    void triggerProcessing() {}
    void upsertAppointment(const JsonObject& appointment) { (void)appointment; }
    void clearLocalWebCaches() noexcept;
    // Entries held by the caches (always 0).
    int cachedEntries() const;

private:
    mutable std::mutex _mutex;
    bool _initialized = false;
    QHash<QString, JsonObject> _patients;
    QHash<QString, JsonObject> _visits;
    QHash<QString, JsonObject> _bills;
    QHash<QString, JsonObject> _appointments;
    QHash<QString, JsonObject> _settings;
};
