/*
 * Writes, reads, orders and hashes sync versions. The hash covers the same three fields as
 * equality, so equal versions land in the same QHash bucket.
 */
#include "services/sync/sync_version.h"

#include "runtime/text_utils.h"
#include "services/sync/sync_legacy_timestamp.h"

#include <QHash>

QString SyncVersion::encode() const
{
    return QString::number(_physicalMicros) + u'-' + QString::number(_logical) + u'-' + _sourceDeviceId;
}

SyncVersion SyncVersion::parse(QStringView text)
{
    SyncLegacyTimestamp::LegacySyncVersion parts = SyncLegacyTimestamp::parseVersionForReadOnlyMigration(text);
    return SyncVersion(parts.physicalMicros, parts.logical, std::move(parts.sourceDeviceId));
}

int SyncVersion::compareTo(const SyncVersion& other) const
{
    // The numbers are compared as numbers, since as text "10-0-a" would sort before "9-0-a". The
    // device id decides only when both numbers are equal: 5-1-a comes after 5-0-b.
    if (_physicalMicros != other._physicalMicros)
        return _physicalMicros < other._physicalMicros ? -1 : 1;
    if (_logical != other._logical)
        return _logical < other._logical ? -1 : 1;
    return TextUtils::compareUtf16(_sourceDeviceId, other._sourceDeviceId);
}

size_t qHash(const SyncVersion& version, size_t seed) noexcept
{
    return qHashMulti(seed, version.physicalMicros(), version.logical(), version.sourceDeviceId());
}
