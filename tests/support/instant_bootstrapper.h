/*
 * Stands in for the sync bootstrap by writing only the completion marker row, with a fixed
 * completion time and the tenant namespace from its parameters.
 */
#pragma once

#include "services/sync/sync_apply_engine.h"
#include "services/sync_state_bootstrapper.h"
#include "storage/database.h"

#include <QString>

#include <utility>

// A bootstrap that completes at once and leaves its completion marker.
class InstantBootstrapper final : public SyncStateBootstrapper {
public:
    // The parameters are kept by value, so the reference returned by ownerToken() stays valid as
    // long as this object lives.
    explicit InstantBootstrapper(SyncStateBootstrapper::Parameters p) : _p(std::move(p)) {}
    const QString& ownerToken() const override { return _p.ownerToken; }
    void preflightClock() override {}
    void ensureComplete() override
    {
        // Replacing lets ensureComplete run again on a database that already has the marker.
        _p.database->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"),
                             {SyncApplyEngine::kBootstrapMarkerKey,
                              QStringLiteral("{\"completed_at\":\"2024-05-01T09:00:00.000Z\",\"schema_version\":1,"
                                             "\"tenant_namespace\":\"")
                                  + _p.tenantNamespace + QStringLiteral("\"}")});
    }

private:
    SyncStateBootstrapper::Parameters _p;
};
