#include "services/sync/sync_apply_outcome.h"

QString SyncApplyOutcome::name() const
{
    switch (_value) {
    case applied:
        return QStringLiteral("applied");
    case stale:
        return QStringLiteral("stale");
    case duplicate:
        return QStringLiteral("duplicate");
    case quarantined:
        break;
    }
    return QStringLiteral("quarantined");
}

QString SyncApplyOutcome::displayName() const { return QStringLiteral("SyncApplyOutcome.") + name(); }
