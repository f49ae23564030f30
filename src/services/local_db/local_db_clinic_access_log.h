#pragma once

#include "services/clinic_users/clinic_access_log.h"

class LocalDbService;

// The staff roster's access log over the clinic database's access log table.
class LocalDbClinicAccessLog final : public ClinicAccessLog {
public:
    explicit LocalDbClinicAccessLog(LocalDbService& db) : _db(db) {}

    void append(const QString& action, const QString& entityId, const QString& entityType, const QString& userId,
                const QString& userName) override;
    QList<AccessLogEntry> recent(int limit) override;

private:
    LocalDbService& _db;
};
