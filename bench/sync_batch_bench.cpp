// Encoding and decoding of a full peer batch (100 events), reported as events per
// second. The encode side runs the record checks, builds the envelopes and writes
// the message text; the decode side reads the text through the preflight and the
// strict reader, checks the batch and then decodes every envelope with its tenant
// proof, as a receiving peer does.
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_peer_batch_codec.h"

#include <QSet>
#include <benchmark/benchmark.h>

namespace {
// Measures the peer batch codec in memory, with no database involved. patient() and appointment()
// make fixed sample events through record(), and patients() and mixed() gather them into batches
// of 100. Each benchmark function builds its batch and hands it to encodeBatch or decodeBatch,
// which hold the timed loops. The decode side prepares its input with the same calls the encode
// side measures, so a change to the wire format reaches both.
const QString kTenant = QStringLiteral("clinic-tenant-7f3a");
const QString kDevice = QStringLiteral("dev-a1");

// The event id is computed from the same values the record carries, together with kTenant.
// Decoding is later given that tenant, so the id and the record must not be built from different
// values.
SyncEventRecord record(SyncEntityType type, const QString& entityId, std::int64_t physical, const JsonObject& payload)
{
    const SyncVersion version(physical, 0, kDevice);
    const QString id = SyncEventStore::eventIdFor(SyncAction::upsert, kDevice, entityId, type, kTenant, version);
    return SyncEventRecord(id, type, entityId, SyncAction::upsert, version, kDevice, 3, payload);
}

SyncEventRecord patient(int i)
{
    const QString number = QStringLiteral("P%1").arg(1000 + i);
    // The number and the version both follow i, so events in a batch differ: i = 0 gives P1000 at
    // 1714555800000000, i = 99 gives P1099 at 1714555800000099. The payload mixes nulls, empty
    // strings, numbers and text, and medical_history holds Devanagari so that characters outside
    // ASCII are encoded and decoded too.
    return record(SyncEntityType::patient, number, 1714555800000000 + i,
                  JsonObject{
                      {"patient_number", number}, {"patient_name", QStringLiteral("Asha Rao %1").arg(i)},
                      {"mobile_number", "919876543210"}, {"contact_number", ""}, {"email_address", "asha@example.in"},
                      {"secondary_mobile", ""}, {"gender", "Female"}, {"address", "12 MG Road, 2nd Cross"},
                      {"locality", "Indiranagar"}, {"city", "Bengaluru"}, {"pincode", "560038"},
                      {"national_id", "1234"}, {"allergies", "Penicillin"}, {"no_known_drug_allergies", 0},
                      {"retention_profile", nullptr}, {"retention_hold", 0}, {"abha_number", nullptr},
                      {"abha_address", nullptr}, {"date_of_birth", "1990-04-12"}, {"age", 34},
                      {"anniversary_date", nullptr}, {"blood_group", "B+"}, {"remarks", "Prefers morning visits"},
                      {"diagnosis", "Hypertension, type 2 diabetes"},
                      {"medical_history", QString::fromUtf16(u"\u0930\u094b\u0917\u0940 \u0915\u094b \u092c\u0941\u0916\u093e\u0930 \u0939\u0948; on metformin 500 mg")},
                      {"referred_by", "Dr. Mehta"}, {"groups", "diabetes"}, {"patient_notes", "Follow up in 2 weeks"},
                      {"profile_photo_path", nullptr}, {"profile_photo_content_hash", nullptr},
                      {"created_at", "2024-05-01T09:30:00.250Z"}, {"updated_at", "2024-05-01T09:30:00.250Z"},
                      {"created_by_device", kDevice}, {"deleted_at", nullptr},
                  });
}

SyncEventRecord appointment(int i)
{
    const QString id = QStringLiteral("A-%1").arg(i);
    JsonObject p{{"id", id}, {"patient_id", "P1001"}, {"patient_name", "Asha Rao"}, {"patient_mobile", "919876543210"},
                 {"appointment_date", "2024-05-02"}, {"appointment_time", "10:30"}, {"status", "booked"},
                 {"notes", "Review sugar levels"}, {"created_at", "2024-05-01T09:30:00.000Z"},
                 {"updated_at", "2024-05-01T09:30:00.000Z"}, {"deleted_at", nullptr}};
    // These 15 fields are sent as explicit nulls beside the 11 keys above, so an appointment
    // payload has 26 keys.
    for (const char* f : {"note_subjective", "note_objective", "note_assessment", "note_plan", "note_author_device",
                          "note_signed_at", "note_signed_by", "note_content_hash", "note_addenda", "token_number",
                          "called_at", "skipped_at", "consultation_mode", "recurrence_rule", "recurrence_group"})
        p.insert(QString::fromLatin1(f), JsonValue());
    // The base lies 100,000,000 above the one for patients, so no appointment shares a version
    // with a patient in a mixed batch.
    return record(SyncEntityType::appointment, id, 1714555900000000 + i, p);
}

QList<SyncEventRecord> patients()
{
    QList<SyncEventRecord> out;
    for (int i = 0; i < 100; ++i)
        out << patient(i);
    return out;
}

QList<SyncEventRecord> mixed()
{
    QList<SyncEventRecord> out;
    // Even i gives a patient and odd i an appointment, so the batch holds 50 of each, alternating:
    // P1000, A-1, P1002, A-3 and so on.
    for (int i = 0; i < 100; ++i)
        out << (i % 2 ? appointment(i) : patient(i));
    return out;
}

void encodeBatch(benchmark::State& state, const QList<SyncEventRecord>& records)
{
    qint64 bytes = 0;
    for (auto _ : state) {
        // Both steps are timed: building the batch object from the records and writing it out as
        // UTF-8 text. The records themselves were made before the loop.
        const QByteArray wire = SyncCanonicalJson::encodeUtf8(SyncPeerBatchCodec::encodeV2(records));
        bytes += wire.size();
        // Keeps the optimiser from treating the encoded text as unused.
        benchmark::DoNotOptimize(wire.constData());
    }
    state.SetItemsProcessed(state.iterations() * records.size());
    state.SetBytesProcessed(bytes);
    // The library multiplies this value by the iterations and divides by the time: 100 events over
    // 1,000 iterations in 2 seconds show as 50,000 events/s.
    state.counters["events/s"] =
        benchmark::Counter(double(records.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void decodeBatch(benchmark::State& state, const QList<SyncEventRecord>& records)
{
    // Encoded once, ahead of the loop, so the decode figures contain no encoding work.
    const QByteArray wire = SyncCanonicalJson::encodeUtf8(SyncPeerBatchCodec::encodeV2(records));
    // Holds the tenant the event ids were derived with in record().
    const QSet<QString> tenants{kTenant};
    for (auto _ : state) {
        // The whole text is read into envelopes first, and each envelope is then decoded into a
        // record; both stages are inside the timing.
        const QList<JsonObject> envelopes = SyncPeerBatchCodec::decodeV2Bytes(wire);
        for (const JsonObject& envelope : envelopes) {
            const SyncEventRecord decoded = SyncEventCodec::decodeV2(envelope, tenants);
            benchmark::DoNotOptimize(decoded.id().constData());
        }
    }
    state.SetItemsProcessed(state.iterations() * records.size());
    // The same text is read every time, so its size can be multiplied by the iterations; the
    // encode side adds up the sizes instead.
    state.SetBytesProcessed(state.iterations() * wire.size());
    state.counters["events/s"] =
        benchmark::Counter(double(records.size()), benchmark::Counter::kIsIterationInvariantRate);
    // A plain counter without a rate flag, so it shows the size of one batch and not bytes per
    // second.
    state.counters["batch_bytes"] = double(wire.size());
}

// The batch is a temporary that lives until the call returns, so the reference held by the loop
// stays valid. It is rebuilt on each run of the function, outside the timed loop.
void BM_EncodePatientBatch100(benchmark::State& state) { encodeBatch(state, patients()); }
void BM_DecodePatientBatch100(benchmark::State& state) { decodeBatch(state, patients()); }
void BM_EncodeMixedBatch100(benchmark::State& state) { encodeBatch(state, mixed()); }
void BM_DecodeMixedBatch100(benchmark::State& state) { decodeBatch(state, mixed()); }
} // namespace

// No iteration count is set here, so the library chooses one for each benchmark.
BENCHMARK(BM_EncodePatientBatch100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePatientBatch100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMixedBatch100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMixedBatch100)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
