/*
 * Answers which columns an erasure overwrites in each patient-bound table, and with which value,
 * from one static list. Every lookup goes through that list, so a column added there reaches them
 * all. The variant for an open database starts from the full answer and drops the columns that
 * database lacks.
 */
#include "services/sync/patient_erasure_fields.h"

#include "runtime/argument_error.h"
#include "storage/database.h"

#include <QSet>

namespace {
// One record table with its patient column and the columns to overwrite, grouped by the value they
// receive.
struct TableScrub {
    const char* table;
    const char* patientKey;
    QStringList empty;
    QStringList zero;
    QStringList null;
};

const QList<TableScrub>& scrubs()
{
    // Built once, on first use, and never changed, so pointers into it stay valid. The order of
    // entries is the order in which tables() names them, and the spelling must match the schema
    // exactly: bills uses "patientId" where appointments uses "patient_id".
    static const QList<TableScrub> list{
        {"patients",
         "patient_number",
         {"patient_name", "mobile_number", "contact_number", "email_address", "secondary_mobile", "gender", "address",
          "locality", "city", "pincode", "national_id", "abha_number", "abha_address", "allergies", "date_of_birth",
          "anniversary_date", "blood_group", "remarks", "diagnosis", "medical_history", "referred_by", "groups",
          "patient_notes", "profile_photo_path", "created_at", "created_by_device"},
         {"age", "no_known_drug_allergies"},
         {"profile_photo_content_hash"}},
        {"appointments",
         "patient_id",
         {"patient_name", "patient_mobile", "notes", "note_subjective", "note_objective", "note_assessment", "note_plan",
          "note_signed_by", "note_content_hash", "note_addenda", "appointment_date", "appointment_time", "status",
          "note_author_device", "note_signed_at", "called_at", "skipped_at", "consultation_mode", "recurrence_rule",
          "recurrence_group", "created_at"},
         {"token_number"},
         {}},
        {"bills",
         "patientId",
         {"patientName", "patientPhone", "description", "services", "referredBy", "consultingDoctor", "patientGender", "date",
          "status", "createdBy", "paymentMode", "type", "invoiceNo", "transactionId"},
         {"patientAge", "amount", "isSeen"},
         {}},
        {"local_documents",
         "patient_id",
         {"file_name", "file_path", "file_content", "search_tags", "doc_type", "created_at"},
         {},
         {"media_content_hash"}},
        {"star_ratings", "patient_id", {"patient_name", "patient_phone"}, {"rating"}, {}},
        {"message_logs", "target_id", {"message_type", "message_text", "status", "sent_at"}, {}, {}},
    };
    return list;
}

const TableScrub* find(const QString& table)
{
    // The comparison is case-sensitive, so "Patients" finds nothing.
    for (const TableScrub& s : scrubs())
        if (table == QLatin1String(s.table))
            return &s;
    return nullptr;
}
}  // namespace

const QStringList& PatientErasureFields::tables()
{
    static const QStringList names = [] {
        QStringList out;
        for (const TableScrub& s : scrubs())
            out.append(QString::fromLatin1(s.table));
        return out;
    }();
    return names;
}

QString PatientErasureFields::patientKeyColumn(const QString& table)
{
    const TableScrub* s = find(table);
    return s ? QString::fromLatin1(s->patientKey) : QString();
}

PatientErasureFields::ScrubValues PatientErasureFields::scrubValuesFor(const QString& table)
{
    ScrubValues out;
    const TableScrub* s = find(table);
    if (!s)
        return out;
    for (const QString& c : s->empty)
        out.append({c, SqlValue(QString(QLatin1String("")))});
    for (const QString& c : s->zero)
        out.append({c, SqlValue(qint64(0))});
    for (const QString& c : s->null)
        out.append({c, SqlValue()});
    return out;
}

PatientErasureFields::ScrubValues PatientErasureFields::scrubValuesForExistingColumns(Database& transaction,
                                                                                      const QString& table)
{
    // This check has to come first. scrubValuesFor() answers an unknown table with an empty list,
    // which the caller could not tell from a table with nothing to overwrite.
    if (!find(table))
        throw ArgumentError(QStringLiteral("table"), QStringLiteral("Unknown erasure table."), table);
    QSet<QString> present;
    for (const SqlColumnInfo& c : transaction.tableInfo(table))
        present.insert(c.name);
    ScrubValues out;
    // Filtering keeps the order of the full list. If star_ratings lacks patient_phone, the result
    // is patient_name followed by rating.
    for (const auto& entry : scrubValuesFor(table))
        if (present.contains(entry.first))
            out.append(entry);
    return out;
}
