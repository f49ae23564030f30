// The clinic-wide read of the problem list, beside the baseline it must stay close to, in one
// run: `ConditionStore::allResult` over 20,001 condition documents (capped at 20,000, every
// entry decoded and checked) beside a bare SELECT of the same four columns with a JSON decode
// of each row's content, on the same encrypted clinic database (goal: at most 2x), in alternating
// rounds. Medians in milliseconds.

#include "bench_ab.h"
#include "bench_device.h"

#include "runtime/json_reader.h"
#include "services/conditions/condition_store.h"
#include "storage/database.h"

#include <QCoreApplication>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench_device::Device device;
    auto service = device.service();
    service->init();
    auto db = service->database();
    db->execute(QStringLiteral("BEGIN"));
    for (int i = 0; i < ConditionStore::kClinicCap + 1; ++i) {
        const QString id = QStringLiteral("c%1").arg(i, 6, 10, QLatin1Char('0'));
        const QString patient = QStringLiteral("P%1").arg(i % 4000);
        const QString json = QStringLiteral("{\"id\":\"%1\",\"patient_id\":\"%2\",\"label\":\"Type 2 diabetes\","
                                            "\"tag\":\"Diabetes\",\"onset\":\"2019\",\"status\":\"active\","
                                            "\"recorded_at\":\"2027-01-01T00:00:00.000Z\",\"recorded_by\":\"Front desk\"}")
                                 .arg(id, patient);
        db->execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, "
                                   "file_content, created_at) VALUES (?, ?, 'text_payload', 'Type 2 diabetes', "
                                   "'condition', ?, '2027-01-01T00:00:00.000')"),
                    {id, patient, json});
    }
    db->execute(QStringLiteral("COMMIT"));
    const ConditionStore store = ConditionStore::forLocalDb(*service);
    qsizetype sink = 0;
    qsizetype used = 0;
    const bench_ab::Rounds rounds = bench_ab::alternate(
        bench_ab::rounds(15),
        [&] {
            const auto read = store.allResult();
            used = read.items.size();
            sink += used;
        },
        [&] {
            const auto rows = db->query(QStringLiteral("SELECT id, patient_id, file_content, created_at FROM local_documents "
                                                       "WHERE doc_type = ? AND deleted_at IS NULL "
                                                       "ORDER BY patient_id, created_at, id LIMIT ?"),
                                        {QStringLiteral("condition"), ConditionStore::kClinicCap + 1});
            for (const SqlRow& row : rows)
                sink += JsonReader::read(row.at(2).toText().toUtf8()).value.toObject().size();
        });
    std::printf("conditions: 20,001 stored, %lld used by the capped read (sink %lld)\n", static_cast<long long>(used),
                static_cast<long long>(sink));
    bench_ab::print("ConditionStore::allResult", "bare SELECT + JSON decode", rounds, "at most 2x");
    return 0;
}
