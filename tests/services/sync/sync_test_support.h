#pragma once

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_dependencies.h"
#include "support/qt_printers.h"

#include <QSet>
#include <functional>

namespace synctest {

inline const QString kTenant = QStringLiteral("clinic-tenant-7f3a");
inline const QString kDevice = QStringLiteral("dev-a1");

inline QSet<QString> tenants() { return {kTenant}; }

// Stands in for the clinical resource codec's extension decoder, which another
// subsystem installs in the program: a canonical JSON object text to its members.
inline void installTestExtensionsDecoder()
{
    SyncPayloadDependencies::installOpaqueExtensionsDecoder([](const std::optional<QString>& text) {
        if (!text)
            return JsonObject();
        const JsonReader::Result r = JsonReader::read(text->toUtf8());
        if (!r.ok() || !r.value.isObject())
            throw FormatError(QStringLiteral("clinical_resource_extensions_invalid"));
        if (SyncCanonicalJson::encode(r.value) != *text)
            throw FormatError(QStringLiteral("clinical_resource_extensions_noncanonical"));
        return r.value.toObject();
    });
}

inline void removeTestExtensionsDecoder() { SyncPayloadDependencies::installOpaqueExtensionsDecoder(nullptr); }

// A record whose id is computed under kTenant.
inline SyncEventRecord makeRecord(SyncEntityType type, const QString& entityId, SyncAction action,
                                  const QString& version, const JsonObject& payload, std::int64_t schemaVersion = 3)
{
    const SyncVersion v = SyncVersion::parse(version);
    const QString id = SyncEventStore::eventIdFor(action, v.sourceDeviceId(), entityId, type, kTenant, v);
    return SyncEventRecord(id, type, entityId, action, v, v.sourceDeviceId(), schemaVersion, payload);
}

// A small live shared-setting upsert whose value text has `valueLength` characters.
inline SyncEventRecord settingRecord(const QString& key, qsizetype valueLength, std::int64_t physicalMicros)
{
    return makeRecord(SyncEntityType::sharedSetting, key, SyncAction::upsert,
                      QString::number(physicalMicros) + QStringLiteral("-0-") + kDevice,
                      JsonObject{{QStringLiteral("key"), key}, {QStringLiteral("value"), QString(valueLength, u'v')}});
}

} // namespace synctest
