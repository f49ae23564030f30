#pragma once

#include "services/clinic_users/access_log_entry.h"

#include <QList>
#include <QString>

// What the clinic users' store and screen need of the device's access log: append one entry
// and read the newest. The access log's own family of records implements it; until it is
// wired the store runs with `NoClinicAccessLog`, which records nothing and reads nothing.
class ClinicAccessLog {
public:
    virtual ~ClinicAccessLog() = default;
    // One entry at the current UTC time. May fail; the store logs the failure's type and goes on.
    virtual void append(const QString& action, const QString& entityId, const QString& entityType, const QString& userId,
                        const QString& userName) = 0;
    // Newest first, at most `limit`.
    virtual QList<AccessLogEntry> recent(int limit) = 0;
};

class NoClinicAccessLog final : public ClinicAccessLog {
public:
    void append(const QString&, const QString&, const QString&, const QString&, const QString&) override {}
    QList<AccessLogEntry> recent(int) override { return {}; }
};
