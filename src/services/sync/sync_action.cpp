#include "services/sync/sync_action.h"

#include "runtime/format_error.h"

QString SyncAction::action() const { return _value == upsert ? QStringLiteral("upsert") : QStringLiteral("delete"); }

QString SyncAction::displayName() const { return QStringLiteral("SyncAction.") + action(); }

SyncAction SyncAction::parse(QStringView text)
{
    if (text == u"upsert")
        return upsert;
    if (text == u"delete")
        return delete_;
    throw FormatError(QStringLiteral("Unknown sync action."));
}
