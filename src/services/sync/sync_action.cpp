/*
 * Maps a sync action to and from its wire name through one table that follows the order of the
 * enum, so parse accepts the strings action() gives.
 */
#include "services/sync/sync_action.h"

#include "runtime/enum_names.h"
#include "runtime/format_error.h"

namespace {
constexpr EnumNames<SyncAction::Value, 2> kWireNames({u"upsert", u"delete"});
}

QString SyncAction::action() const { return kWireNames.name(_value); }

QString SyncAction::displayName() const { return QStringLiteral("SyncAction.") + action(); }

SyncAction SyncAction::parse(QStringView text)
{
    if (const std::optional<Value> value = kWireNames.fromName(text))
        return *value;
    throw FormatError(QStringLiteral("Unknown sync action."));
}
