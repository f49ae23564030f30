/*
 * Turns entity kinds into text and back through two name tables: the wire table serves
 * entityType() and parse(), the other serves name() and displayName(). Both tables and the list in
 * values() repeat the enum's declaration order by hand, so a new kind has to go in at the same
 * position in each, and count has to grow with it.
 */
#include "services/sync/sync_entity_type.h"

#include "runtime/enum_names.h"
#include "runtime/format_error.h"

namespace {
// The wire names every table, envelope and hash uses, and the values' own names.
constexpr EnumNames<SyncEntityType::Value, SyncEntityType::count> kWireNames({
    u"patient",
    u"bill",
    u"appointment",
    u"document",
    u"rating",
    u"message_log",
    u"clinical_resource",
    u"patient_erasure",
    u"setting",
    u"batch_manifest",
});
// The last five differ from the wire names: sharedSetting travels as setting, so parse() refuses
// the text "sharedSetting".
constexpr EnumNames<SyncEntityType::Value, SyncEntityType::count> kNames({
    u"patient",
    u"bill",
    u"appointment",
    u"document",
    u"rating",
    u"messageLog",
    u"clinicalResource",
    u"patientErasureBarrier",
    u"sharedSetting",
    u"batchManifest",
});
} // namespace

QString SyncEntityType::entityType() const { return kWireNames.name(_value); }

QString SyncEntityType::name() const { return kNames.name(_value); }

QString SyncEntityType::displayName() const { return QStringLiteral("SyncEntityType.") + name(); }

SyncEntityType SyncEntityType::parse(QStringView text)
{
    if (const std::optional<Value> value = kWireNames.fromName(text))
        return *value;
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
