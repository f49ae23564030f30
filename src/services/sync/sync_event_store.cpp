#include "services/sync/sync_event_store.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/text_utils.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_version.h"

QString SyncEventStore::eventIdFor(SyncAction action, QStringView sourceDeviceId, QStringView entityId,
                                   SyncEntityType entityType, QStringView tenantNamespace, const SyncVersion& version)
{
    if (!TextUtils::isCanonical(entityId))
        throw ArgumentError(QStringLiteral("entityId"),
                            QStringLiteral("A nonempty, already-canonical entity ID is required."), entityId.toString());
    QString joined;
    joined.reserve(96 + tenantNamespace.size() + sourceDeviceId.size() + entityId.size());
    joined += u"tessaro-sync-event-v2|";
    joined += tenantNamespace;
    joined += u'|';
    joined += sourceDeviceId;
    joined += u'|';
    joined += entityType.entityType();
    joined += u'|';
    joined += entityId;
    joined += u'|';
    joined += action.action();
    joined += u'|';
    joined += version.encode();
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(joined.toUtf8()));
}
