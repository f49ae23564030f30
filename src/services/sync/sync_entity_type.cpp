#include "services/sync/sync_entity_type.h"

#include "runtime/format_error.h"

namespace {
struct Names {
    const char* wire;
    const char* name;
};

constexpr Names kNames[SyncEntityType::count] = {
    {"patient", "patient"},
    {"bill", "bill"},
    {"appointment", "appointment"},
    {"document", "document"},
    {"rating", "rating"},
    {"message_log", "messageLog"},
    {"clinical_resource", "clinicalResource"},
    {"patient_erasure", "patientErasureBarrier"},
    {"setting", "sharedSetting"},
    {"batch_manifest", "batchManifest"},
};
} // namespace

QString SyncEntityType::entityType() const { return QString::fromLatin1(kNames[_value].wire); }

QString SyncEntityType::name() const { return QString::fromLatin1(kNames[_value].name); }

QString SyncEntityType::displayName() const { return QStringLiteral("SyncEntityType.") + name(); }

SyncEntityType SyncEntityType::parse(QStringView text)
{
    for (const SyncEntityType type : values()) {
        if (text == QLatin1StringView(kNames[type.value()].wire))
            return type;
    }
    throw FormatError(QStringLiteral("Unknown sync entity type."));
}

const std::array<SyncEntityType, SyncEntityType::count>& SyncEntityType::values()
{
    static const std::array<SyncEntityType, count> all = {
        patient, bill, appointment, document, rating, messageLog, clinicalResource, patientErasureBarrier,
        sharedSetting, batchManifest,
    };
    return all;
}
