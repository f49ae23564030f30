/*
 * Turns outcome values into text through a name table.
 */
#include "services/sync/sync_apply_outcome.h"

#include "runtime/enum_names.h"

namespace {
// Names follow the enumerators' order: applied is 0, the first.
constexpr EnumNames<SyncApplyOutcome::Value, 4> kNames({u"applied", u"stale", u"duplicate", u"quarantined"});
}

QString SyncApplyOutcome::name() const { return kNames.name(_value); }

QString SyncApplyOutcome::displayName() const { return QStringLiteral("SyncApplyOutcome.") + name(); }
