#pragma once

// A patient with everything a visit to the clinic leaves behind, filed through the database
// service's own stores (so each row has its sync event): a text document "D-<number>", a bill
// "B-<number>", a visit "A-<number>", a rating and a sent message. And the count of traces of
// the patient that an erasure must leave none of; and the rows that a local erasure and its
// replay on a peer must write alike.

#include "runtime/json_value.h"
#include "services/bills/bill_store.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/media/local_document_store.h"
#include "services/outreach/message_log_store.h"
#include "services/patients/patient_ratings_store.h"
#include "services/patients/patient_records.h"
#include "services/sync/sync_stored_row.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "utils/clinic_date_time.h"

#include <QRegularExpression>
#include <string>

namespace erasable_patient {

inline const QString kMobile = QStringLiteral("9876543210");

inline void fileVisitRows(LocalDbService& db, const QString& number, const QString& name)
{
    db.localDocuments().saveTextDocumentBatch([&](Database&) {
        return QList<LocalTextDocument>{{QStringLiteral("note"), QStringLiteral("note.txt"), QStringLiteral("D-") + number,
                                         number, QStringLiteral("note"), QStringLiteral("Referral for ") + name}};
    });
    db.records().bills().saveBill(JsonObject{
        {QStringLiteral("id"), QStringLiteral("B-") + number},
        {QStringLiteral("invoiceNo"), QStringLiteral("INV-") + number},
        {QStringLiteral("transactionId"), QStringLiteral("TXN-") + number},
        {QStringLiteral("patientId"), number},
        {QStringLiteral("patientName"), name},
        {QStringLiteral("patientPhone"), kMobile},
        {QStringLiteral("amount"), 500.0},
        {QStringLiteral("description"), QStringLiteral("Scaling")},
        {QStringLiteral("type"), 1},
        {QStringLiteral("date"), QStringLiteral("2010-01-05T10:00:00.000")},
        {QStringLiteral("isSeen"), false},
        {QStringLiteral("paymentMode"), QStringLiteral("Cash")},
        {QStringLiteral("status"), QStringLiteral("Paid")},
        {QStringLiteral("consultingDoctor"), QStringLiteral("Dr. Rao")},
        {QStringLiteral("createdBy"), QStringLiteral("Front desk")},
        {QStringLiteral("services"), QStringLiteral("{\"Scaling\":500.0}")},
    });
    AppointmentRecords::NewAppointment visit;
    visit.date = ClinicDateTime::local(2010, 1, 6);
    visit.id = QStringLiteral("A-") + number;
    visit.notes = QStringLiteral("tooth pain");
    visit.patientId = number;
    visit.patientMobile = kMobile;
    visit.patientName = name;
    visit.appointmentTime = QStringLiteral("10:30");
    db.records().appointments().insertAppointment(visit, *db.records().captureBinding());
    db.patients().ratings().insertRating(number, name, kMobile, 5);
    db.records().messageLogs().logMessageSent(number, QStringLiteral("birthday"), db.records().captureBinding(),
                                              QStringLiteral("Happy birthday ") + name);
}

inline QString file(LocalDbService& db, const QString& name)
{
    const QString number = db.patients().createPatient(
        SyncStoredRow{{QStringLiteral("patient_name"), name}, {QStringLiteral("mobile_number"), kMobile}});
    fileVisitRows(db, number, name);
    return number;
}

// Rows of the patient that still hold something of it (live, or deleted but not scrubbed; a
// clinical resource's tombstone keeps only its identity).
inline qint64 liveTraces(Database& db, const QString& number, const QString& name)
{
    const qint64 resources =
        db.tableExists(QStringLiteral("clinical_resources"))
            ? db.queryValue(QStringLiteral("SELECT COUNT(*) FROM clinical_resources WHERE patient_id = ?1 AND (deleted_at "
                                           "IS NULL OR payload_json <> '{}' OR extensions_json <> '{}' OR "
                                           "reference_ids_json IS NOT NULL OR parent_resource_id IS NOT NULL OR "
                                           "root_resource_id IS NOT NULL OR correction_of_id IS NOT NULL OR "
                                           "supersedes_id IS NOT NULL)"),
                            {number})
                  .toInteger()
            : 0;
    return resources + db.queryValue(
                 QStringLiteral(
                     "SELECT (SELECT COUNT(*) FROM patients WHERE UPPER(TRIM(patient_number)) = ?1 AND (deleted_at IS "
                     "NULL OR patient_name <> '')) + (SELECT COUNT(*) FROM bills WHERE patientId = ?1 AND (deleted_at IS "
                     "NULL OR patientName <> '')) + (SELECT COUNT(*) FROM appointments WHERE patient_id = ?1 AND "
                     "(deleted_at IS NULL OR notes <> '')) + (SELECT COUNT(*) FROM local_documents WHERE patient_id = ?1 "
                     "AND (deleted_at IS NULL OR file_content LIKE '%' || ?2 || '%')) + (SELECT COUNT(*) FROM "
                     "star_ratings WHERE patient_id = ?1 AND deleted_at IS NULL) + (SELECT COUNT(*) FROM message_logs "
                     "WHERE target_id = ?1 AND (deleted_at IS NULL OR message_text LIKE '%' || ?2 || '%'))"),
                 {number, name})
        .toInteger();
}

// The rows an erasure writes and a replay must write alike: every patient-linked table (the
// clinical resource tables where this device has them), the barrier, the media queue and the sync state of the patient's entities. Local row ids are a
// device's own, and so is the erasing device's tombstone setting (a device-local marker that the
// set-up reads; a peer keeps the deleted row and its state instead); everything else must match.
inline QStringList erasureRows(Database& db, const QString& number)
{
    QStringList out;
    const auto add = [&](const QString& label, const QString& sql) {
        for (const SqlRow& r : db.query(sql, {number})) {
            QString line = label;
            for (int i = 0; i < r.size(); ++i)
                line += u'|' + r.columns().at(i) + u'=' + (r.at(i).isNull() ? QStringLiteral("NULL") : r.at(i).toText());
            out.append(line);
        }
    };
    add("patients", "SELECT * FROM patients WHERE UPPER(TRIM(patient_number)) = ?1");
    add("bills", "SELECT * FROM bills WHERE patientId = ?1");
    add("appointments", "SELECT * FROM appointments WHERE patient_id = ?1");
    add("documents", "SELECT * FROM local_documents WHERE patient_id = ?1");
    add("ratings", "SELECT * FROM star_ratings WHERE patient_id = ?1");
    add("messages", "SELECT * FROM message_logs WHERE target_id = ?1");
    const bool resources = db.tableExists(QStringLiteral("clinical_resources"));
    if (resources) {
        add("resources", "SELECT * FROM clinical_resources WHERE patient_id = ?1");
        add("reader_health", "SELECT * FROM clinical_resource_reader_health WHERE patient_id = ?1");
    }
    add("barrier", "SELECT * FROM patient_erasure_barriers WHERE patient_id = ?1");
    add("queue", "SELECT tenant_namespace, event_id, path, patient_id, doc_type, status FROM patient_erasure_media_queue "
                 "WHERE patient_id = ?1 ORDER BY path");
    add("state", QStringLiteral("SELECT entity_type, entity_id, version, is_tombstone, last_event_id, payload_hash FROM "
                                "sync_entity_state WHERE entity_id = ?1 OR entity_id IN (SELECT id FROM bills WHERE "
                                "patientId = ?1) OR entity_id IN (SELECT id FROM appointments WHERE patient_id = ?1) OR "
                                "entity_id IN (SELECT id FROM local_documents WHERE patient_id = ?1) OR entity_id IN "
                                "(SELECT sync_id FROM message_logs WHERE target_id = ?1)")
                     + (resources ? QStringLiteral(" OR (entity_type = 'clinical_resource' AND entity_id IN (SELECT id "
                                                   "FROM clinical_resources WHERE patient_id = ?1))")
                                  : QString()));
    out.sort();
    // A row's local id is the device's own.
    for (QString& line : out)
        line.remove(QRegularExpression(QStringLiteral("^(patients|ratings|messages)\\|id=[0-9]+")));
    return out;
}

// The lines one side has and the other lacks ("-" only in `expected`, "+" only in `actual`).
inline std::string differences(const QStringList& expected, const QStringList& actual)
{
    QStringList out;
    for (const QString& line : expected)
        if (!actual.contains(line))
            out.append(QStringLiteral("- ") + line);
    for (const QString& line : actual)
        if (!expected.contains(line))
            out.append(QStringLiteral("+ ") + line);
    return out.join(u'\n').toStdString();
}

}  // namespace erasable_patient
