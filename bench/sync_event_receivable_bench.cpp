// One local patient event's receiver check, as the event store runs it on every commit: the
// envelope encoded and refused as receivers would refuse it, and the payload's stored text and
// hash taken from it. The full read-back (encodeV2WithText, then decodeV2Bytes of its text, then
// the payload encoded again and hashed) beside encodeV2Receivable, on the same record in the same
// run. The payload is an imported patient's: its upsert contract, a name, a phone, an address
// and notes.
#include "runtime/byte_codecs.h"
#include "services/compression_engine.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_stored_row.h"

#include <benchmark/benchmark.h>

namespace {

const QString kTenant = QStringLiteral("clinic-tenant-7f3a");
const QString kDevice = QStringLiteral("dev-a1");

// The row as the patient writer reads it back: compressed texts as BLOBs, its local-only columns.
SyncStoredRow storedPatientRow()
{
    SyncStoredRow row;
    for (const QString& field : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::patient))
        row.insert(field, SyncStoredValue());
    row.insert(QStringLiteral("patient_number"), QStringLiteral("P104233"));
    row.insert(QStringLiteral("patient_name"), QStringLiteral("Ananya Krishnamurthy"));
    row.insert(QStringLiteral("mobile_number"), QStringLiteral("+919876543210"));
    row.insert(QStringLiteral("gender"), QStringLiteral("Female"));
    row.insert(QStringLiteral("age"), JsonValue(qint64(34)));
    row.insert(QStringLiteral("address"), QStringLiteral("12, 4th Cross, Jayanagar, Bengaluru 560041"));
    row.insert(QStringLiteral("city"), QStringLiteral("Bengaluru"));
    row.insert(QStringLiteral("pincode"), QStringLiteral("560041"));
    row.insert(QStringLiteral("remarks"), QStringLiteral("Prefers morning appointments; sensitive to cold"));
    row.insert(QStringLiteral("created_at"), QStringLiteral("2024-05-01T09:30:00.000Z"));
    row.insert(QStringLiteral("updated_at"), QStringLiteral("2024-05-01T09:30:00.000Z"));
    row.insert(QStringLiteral("created_by_device"), kDevice);
    for (const char* field : {"address", "remarks"})
        row.insert(QString::fromLatin1(field),
                   SyncStoredValue::blob(CompressionEngine::compressText(row.value(QString::fromLatin1(field)).json().toString())));
    row.insert(QStringLiteral("display_number"), QStringLiteral("104233"));
    row.insert(QStringLiteral("national_id_needs_replacement"), JsonValue(qint64(0)));
    return row;
}

SyncEventRecord patientRecord()
{
    const JsonObject payload = SyncPayloadContracts::encodeUpsert(SyncEntityType::patient, storedPatientRow());
    const SyncVersion version(1714555800250000, 0, kDevice);
    const QString id = SyncEventStore::eventIdFor(SyncAction::upsert, kDevice, u"P104233", SyncEntityType::patient,
                                                  kTenant, version);
    return SyncEventRecord(id, SyncEntityType::patient, QStringLiteral("P104233"), SyncAction::upsert, version, kDevice,
                           SyncPayloadContracts::currentSchemaVersion, payload);
}

const SyncEventRecord& record()
{
    static const SyncEventRecord r = patientRecord();
    return r;
}

void BM_FullReadBack(benchmark::State& state)
{
    const SyncEventRecord& r = record();
    for (auto _ : state) {
        const SyncEventCodec::EncodedEnvelope encoded = SyncEventCodec::encodeV2WithText(r);
        SyncEventCodec::decodeV2Bytes(encoded.canonicalUtf8, {kTenant});
        const QString text = SyncCanonicalJson::encode(encoded.envelope.value(QStringLiteral("payload")));
        const QString hash = ByteCodecs::hexEncode(CryptoPrimitives::sha256(text.toUtf8()));
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_FullReadBack)->Unit(benchmark::kMicrosecond);

void BM_Receivable(benchmark::State& state)
{
    const SyncEventRecord& r = record();
    for (auto _ : state) {
        const SyncEventCodec::ReceivableEnvelope encoded =
            SyncEventCodec::encodeV2Receivable(r, kTenant, {true, true});
        const QString text = QString::fromUtf8(encoded.payloadUtf8());
        const QString hash = ByteCodecs::hexEncode(CryptoPrimitives::sha256(encoded.payloadUtf8()));
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_Receivable)->Unit(benchmark::kMicrosecond);

// The payload contract check the store runs before either form, and the event id: for scale.
void BM_PayloadContracts(benchmark::State& state)
{
    const SyncEventRecord& r = record();
    for (auto _ : state)
        SyncPayloadContracts::checkForStorage(r.action(), r.entityType(), r.payload());
}
BENCHMARK(BM_PayloadContracts)->Unit(benchmark::kMicrosecond);

void BM_EncodeUpsert(benchmark::State& state)
{
    const SyncStoredRow row = storedPatientRow();
    for (auto _ : state)
        benchmark::DoNotOptimize(SyncPayloadContracts::encodeUpsert(SyncEntityType::patient, row));
}
BENCHMARK(BM_EncodeUpsert)->Unit(benchmark::kMicrosecond);

void BM_EventId(benchmark::State& state)
{
    const SyncEventRecord& r = record();
    for (auto _ : state)
        benchmark::DoNotOptimize(SyncEventStore::eventIdFor(r.action(), r.sourceDeviceId(), r.entityId(),
                                                            r.entityType(), kTenant, r.version()));
}
BENCHMARK(BM_EventId)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
