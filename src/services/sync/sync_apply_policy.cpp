/*
 * Names the two apply policies; a value other than versioned reads as fillMissingOnly.
 */
#include "services/sync/sync_apply_policy.h"

QString SyncApplyPolicy::name() const
{
    return _value == versioned ? QStringLiteral("versioned") : QStringLiteral("fillMissingOnly");
}

QString SyncApplyPolicy::displayName() const { return QStringLiteral("SyncApplyPolicy.") + name(); }
