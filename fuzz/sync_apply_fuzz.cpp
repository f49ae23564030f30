// Inbound events through the payload validator and the apply engine, the way peers' events
// land in a clinic database. Each input is read as a v2 envelope; when it is not one, its bytes
// become the values of a well-formed event (entity type, id, a text, a number, an action)
// instead, so both malformed and well-formed events reach the engine. Checked on every input:
// - the engine answers with an outcome (a refusal is a result, never a crash or a stray
//   failure; database and state errors are HalvyraErrors and leave nothing half-written);
// - the erased patient P900 never has a live row or any name, whatever arrives;
// - every 256 inputs the file passes PRAGMA integrity_check.
#include "runtime/halvyra_error.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"
#include "services/local_db/local_db_sync_domain_records.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_source_authority.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/fuzz_check.h"

#include <QTemporaryDir>
#include <cstdint>
#include <memory>

namespace {
constexpr const char* kFuzzTarget = "sync_apply_fuzz";
// The one tenant of the whole run: it goes into the schema, the bootstrap row, the engine, the
// event ids and the set that decodeV2Bytes accepts. Use this constant in all of them, or events
// would belong to a different tenant from the database.
const QString kTenant = QStringLiteral("clinic-tenant-7f3a");

// Admits every device, so no event is turned away for an unknown sender. Only dev-c is not an
// administrator, and since fromBytes picks among dev-a, dev-b and dev-c, both answers are
// exercised.
class Everyone final : public SyncSourceAuthority {
public:
    bool isAdmitted(const QString&) const override { return true; }
    bool isAdministrator(const QString& id) const override { return id != QLatin1String("dev-c"); }
};

// The database, with the engine on top, that all inputs of one process share. Member order
// matters: destruction runs backwards, so the engine and the database handle are released before
// QTemporaryDir removes the folder holding the file.
struct Clinic {
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    std::unique_ptr<SyncApplyEngine> engine;
    std::int64_t runs = 0;

    // Builds the schema, marks the sync state as bootstrapped, creates the engine and then erases
    // P900 through it. All of this must be done before the first fuzzed event, since the check
    // after each input presumes the erasure.
    Clinic()
    {
        DatabaseOpenOptions options;
        options.singleInstance = false;
        const auto& installers = LocalDbInstallerRegistry::shared();
        LocalDbSchema::applyTo(options, installers);
        db = factory.open(dir.filePath(QStringLiteral("clinic.db")), std::move(options));
        // Both installers run in one transaction, and before the ensure calls below add to the
        // tables.
        db->transaction([&](Database& tx) {
            installers.run(LocalDbInstallerSlot::syncSchemaV27, tx, LocalDbInstallerRegistry::Context{kTenant});
            installers.run(LocalDbInstallerSlot::syncTransportSchemaV28, tx);
        });
        LocalDbSchema::ensureGlobalSyncColumns(*db);
        LocalDbSchema::ensurePatientWorkflowColumns(*db);
        LocalDbSchema::ensurePatientSearchTable(*db);
        // The tenant in this JSON is joined in from kTenant, so the row always agrees with the
        // tenant the engine is given.
        db->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES ('sync_state_bootstrap_v1', ?)"),
                    {QStringLiteral("{\"completed_at\":\"2024-05-01T09:00:00.000Z\",\"schema_version\":1,"
                                    "\"tenant_namespace\":\"")
                     + kTenant + QStringLiteral("\"}")});
        SyncApplyEnvironment env;
        env.domainRecords = LocalDbSyncDomainRecords::make();
        env.sourceAuthority = std::make_shared<Everyone>();
        // The current key is also the only member of the accepted set on the next line; change the
        // two together.
        env.currentMediaStorageKey = [] { return std::optional<QString>(QStringLiteral("CLINIC01")); };
        env.acceptedMediaStorageKeys = [] { return QSet<QString>{QStringLiteral("CLINIC01")}; };
        // Only these setting keys count as shared. fromBytes uses template_x, which passes through
        // the prefix.
        env.isSharedSettingKey = [](const QString& k) { return k == QLatin1String("ratings_cleared_at") || k.startsWith(QLatin1String("template_")); };
        // The local device is dev-local, which fromBytes never uses as a sender, so its events
        // always come from another device.
        engine = std::make_unique<SyncApplyEngine>(db, QStringLiteral("dev-local"), kTenant, QSet<QString>{}, env);
        // fromBytes starts from the same base time, so its versions equal this one or have a later
        // time or a higher second value or device name.
        const SyncVersion v(1'714'555'800'000'000LL, 0, QStringLiteral("dev-a"));
        // Derived from the same action, device, entity, type, tenant and version that the record
        // below carries; a change to one must be made in both places.
        const QString id = SyncEventStore::eventIdFor(SyncAction::upsert, v.sourceDeviceId(), QStringLiteral("P900"),
                                                      SyncEntityType::patientErasureBarrier, kTenant, v);
        engine->apply(SyncEventRecord(id, SyncEntityType::patientErasureBarrier, QStringLiteral("P900"),
                                      SyncAction::upsert, v, v.sourceDeviceId(), 3,
                                      JsonObject{{QStringLiteral("patient_id"), QStringLiteral("P900")},
                                                 {QStringLiteral("erased_at"), QStringLiteral("2024-05-01T09:30:00.000000Z")}}),
                      SyncApplyPolicy::versioned);
    }
};

Clinic& clinic()
{
    // Created on the first input and kept until the process ends, so rows left by earlier inputs
    // are still there for later ones. A failure can therefore depend on the inputs before it and
    // not show when its input is replayed alone.
    static Clinic c;
    return c;
}

// A well-formed event of the type the first byte names, carrying the input's bytes.
std::optional<SyncEventRecord> fromBytes(const std::uint8_t* data, size_t size)
{
    // Four bytes steer the event and the rest is its text, so an input of exactly four bytes gives
    // an empty text.
    if (size < 4)
        return std::nullopt;
    static const SyncEntityType types[] = {SyncEntityType::patient, SyncEntityType::bill, SyncEntityType::appointment,
                                           SyncEntityType::rating, SyncEntityType::messageLog, SyncEntityType::sharedSetting};
    const SyncEntityType type = types[data[0] % 6];
    // One value in five makes a deletion: 0, 5, 10 and so on.
    const bool remove = data[1] % 5 == 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 4), qsizetype(size - 4));
    // The first two spellings are those the final check looks for; the last choice is the start of
    // the input's own text, which may be empty.
    const QString ids[] = {QStringLiteral("P900"), QStringLiteral("900"), QStringLiteral("P1"), QStringLiteral("B-1"),
                           text.left(20)};
    // A shared setting always gets a key that isSharedSettingKey accepts, whatever data[2] says.
    const QString entity = type == SyncEntityType::sharedSetting ? QStringLiteral("template_x") : ids[data[2] % 5];
    const QString device = QStringList{"dev-a", "dev-b", "dev-c"}.at(data[3] % 3);
    // data[2] gives the coarse step and data[1] the fine one: 3 and 7 add 3,000,007 to the base.
    // With both 0, an even data[3] and dev-a, the version is exactly that of the erasure, which
    // tests a tie.
    const SyncVersion v(1'714'555'800'000'000LL + std::int64_t(data[2]) * 1'000'000 + data[1], data[3] % 2, device);
    JsonObject p;
    try {
        if (remove) {
            p.insert(SyncPayloadContracts::canonicalIdField(type), entity);
            p.insert(QStringLiteral("deleted_at"), QStringLiteral("2024-05-01T09:40:00.000Z"));
        } else {
            // Every field the contract lists is first set to null, so the payload has the full set
            // of keys even where nothing below fills them in.
            for (const QString& f : SyncPayloadContracts::upsertFieldsFor(type))
                p.insert(f, JsonValue());
            p.insert(SyncPayloadContracts::canonicalIdField(type), entity);
            // One list serves all six types; the contains test keeps out names that the current
            // type doesn't have. With data[1] = 3 the fields take the input's text, with 1 they
            // take P900, so many events point at the erased patient.
            for (const char* f : {"patient_name", "patientName", "patientId", "patient_id", "target_id", "message_type",
                                  "description", "date", "status", "createdBy", "patient_mobile", "patient_phone",
                                  "appointment_date", "notes", "created_at", "rated_at", "sent_at", "value"})
                if (p.contains(QString::fromLatin1(f)))
                    p.insert(QString::fromLatin1(f), data[1] % 3 == 0 ? text : QStringLiteral("P900"));
            // Runs from -10.5 to 244.5, so it covers negative amounts and is never a whole number.
            if (p.contains(QStringLiteral("amount")))
                p.insert(QStringLiteral("amount"), double(data[2]) - 10.5);
            // Gives 0 to 6; data[2] = 8 becomes 1.
            if (p.contains(QStringLiteral("rating")))
                p.insert(QStringLiteral("rating"), int(data[2] % 7));
            if (p.contains(QStringLiteral("services")))
                p.insert(QStringLiteral("services"), JsonObject());
        }
        // Computed from the same values as the record on the next lines, so the id fits the event
        // even when its text is arbitrary.
        const QString id = SyncEventStore::eventIdFor(remove ? SyncAction::delete_ : SyncAction::upsert, device, entity,
                                                      type, kTenant, v);
        return SyncEventRecord(id, type, entity, remove ? SyncAction::delete_ : SyncAction::upsert, v, device, 3, p);
    } catch (const HalvyraError&) {
        // An event that can't be built is dropped; the caller then applies nothing but still
        // checks the database.
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    Clinic& c = clinic();
    std::optional<SyncEventRecord> record;
    try {
        // Tried first on the raw bytes, including the four that fromBytes would read as choices.
        // Only a HalvyraError leads to the fallback; any other exception escapes and ends the run.
        record = SyncEventCodec::decodeV2Bytes(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)),
                                               QSet<QString>{kTenant});
    } catch (const HalvyraError&) {
        record = fromBytes(data, size);
    }
    if (record) {
        try {
            c.engine->apply(*record, SyncApplyPolicy::versioned);
        } catch (const HalvyraError&) {
            // Database and state failures roll the event back; the invariants below still hold.
        }
    }
    // Trimming and upper-casing make " p900 " count as well. A deleted row passes if its name is
    // empty or NULL, as NULL <> '' isn't true in SQL; a row that isn't deleted fails whatever its
    // name.
    FUZZ_CHECK(c.db->queryValue(QStringLiteral("SELECT COUNT(*) FROM patients WHERE UPPER(TRIM(patient_number)) IN "
                                               "('P900', '900') AND (deleted_at IS NULL OR patient_name <> '')"))
                   .toInteger()
               == 0);
    // The counter goes up on every input, outside the macro, so the full scan of the file runs on
    // inputs 256, 512 and so on rather than slowing each one.
    if (++c.runs % 256 == 0)
        FUZZ_CHECK(c.db->queryValue(QStringLiteral("PRAGMA integrity_check")).toText() == QLatin1String("ok"));
    return 0;
}
