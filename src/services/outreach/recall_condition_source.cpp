/*
 * Reads the stored condition documents and sums them up as active tags per patient and patients
 * per tag. readAll runs the query and passes each row through decodeRow, which checks the row's
 * columns against its JSON; a single row that fails discards the tags gathered so far. Tags go
 * through normaliseTag, which RecallEngine also applies to a rule's tag, so the two can be
 * compared as plain text.
 */
#include "services/outreach/recall_condition_source.h"

#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/text_utils.h"
#include "services/patients/patient_identity_queries.h"
#include "services/perf/cooperative_pacer.h"
#include "services/perf/paced_wait.h"
#include "storage/database.h"
#include "storage/database_worker.h"
#include "utils/clinic_date_utils.h"

QString RecallConditionSource::normaliseTag(const QString& tag)
{
    const QString trimmed = TextUtils::trim(tag).toLower();
    QString out;
    out.reserve(trimmed.size());
    bool inSpace = false;
    // A space is written only when another visible character follows, so runs shrink to one and
    // none is left at the ends: " Type   2 Diabetes " becomes "type 2 diabetes".
    for (const QChar c : trimmed) {
        if (c.isSpace() || TextUtils::isTrimmable(c.unicode())) {
            inSpace = true;
            continue;
        }
        if (inSpace && !out.isEmpty())
            out += u' ';
        inSpace = false;
        out += c;
    }
    return out;
}

QString RecallConditionSource::canonicalNumber(const QString& value)
{
    if (TextUtils::trim(value).isEmpty())
        return QString();
    return PatientIdentityQueries::canonicalPatientNumber(value);
}

namespace {

struct Decoded {
    QString patient;
    QString tag;  // normalised
    bool active = true;
};

// Empty when the row cannot be relied on: id and patient must agree between columns and JSON, the
// label must not be blank and recorded_at must parse. A missing tag is accepted and decodes to
// empty text.
std::optional<Decoded> decodeRow(const SqlRow& row)
{
    const QString id = row.value(QStringLiteral("id")).toText();
    // The id is compared exactly with the one inside the JSON, so outer spaces are refused, not
    // trimmed.
    if (TextUtils::trim(id).isEmpty() || TextUtils::trim(id) != id)
        return std::nullopt;
    const QString rowPatient = RecallConditionSource::canonicalNumber(row.value(QStringLiteral("patient_id")).toText());
    if (rowPatient.isEmpty())
        return std::nullopt;
    const QString content = row.value(QStringLiteral("file_content")).toText();
    if (TextUtils::trim(content).isEmpty())
        return std::nullopt;
    const QByteArray bytes = content.toUtf8();
    const JsonReader::Result read = JsonReader::read(bytes);
    if (!read)
        return std::nullopt;
    const JsonValue& parsed = read.value;
    const JsonObject* o = parsed.objectPtr();
    if (!o || o->value(QStringLiteral("id")).toString() != id || !o->value(QStringLiteral("id")).isString())
        return std::nullopt;
    if (RecallConditionSource::canonicalNumber(o->value(QStringLiteral("patient_id")).toString()) != rowPatient)
        return std::nullopt;
    if (TextUtils::trim(o->value(QStringLiteral("label")).toString()).isEmpty())
        return std::nullopt;
    if (!ClinicDateUtils::parseIso8601(o->value(QStringLiteral("recorded_at")).toString()))
        return std::nullopt;
    Decoded d;
    d.patient = rowPatient;
    d.tag = RecallConditionSource::normaliseTag(o->value(QStringLiteral("tag")).toString());
    // Only the exact text "resolved" ends a condition; every other status, a missing one included,
    // counts as active.
    d.active = TextUtils::trim(o->value(QStringLiteral("status")).toString()) != QLatin1String("resolved");
    return d;
}

}  // namespace

RecallConditionRead RecallConditionSource::readAll(Database& db, CooperativePacer* pacer)
{
    QList<SqlRow> rows;
    try {
        // Asks for one row beyond the maximum to learn whether more exist: 20,000 rows back mean
        // an exact read, 20,001 a capped one. The ordering makes a capped read keep the same rows
        // each time.
        const auto read = [&db] {
            return db.query(QStringLiteral("SELECT id, patient_id, file_content, created_at FROM local_documents "
                                           "WHERE doc_type = 'condition' AND deleted_at IS NULL "
                                           "ORDER BY patient_id ASC, created_at ASC, id ASC LIMIT ?"),
                            {qint64(kMaxConditions + 1)});
        };
        // Read on the database thread while this one keeps its event loop turning; inside a
        // transaction body (on that thread itself) it is read in place.
        rows = pacer && !db.worker().isWorkerThread() ? PacedWait::await(*pacer, std::async(std::launch::async, read)) : read();
    } catch (const HalvyraError&) {
        return RecallConditionRead::failure();
    }
    RecallConditionRead out;
    const bool capped = rows.size() > kMaxConditions;
    const qsizetype n = capped ? kMaxConditions : rows.size();
    QHash<QString, QSet<QString>> patientsByTag;
    for (qsizetype i = 0; i < n; ++i) {
        if (pacer)
            pacer->breathe();
        const std::optional<Decoded> d = decodeRow(rows.at(i));
        if (!d) {
            // A fresh result keeps the partial tags from being used as if they were complete. If
            // the third row is bad, the caller gets unreadable with a readCount of 2.
            RecallConditionRead failed;
            failed.readCount = out.readCount;
            return failed;
        }
        ++out.readCount;
        if (d->active && !d->tag.isEmpty()) {
            // Both maps hold sets, so a patient with two active conditions under one tag adds 1 to
            // its cohort, not 2.
            out.activeTagsByPatient[d->patient].insert(d->tag);
            patientsByTag[d->tag].insert(d->patient);
        }
    }
    for (auto it = patientsByTag.cbegin(); it != patientsByTag.cend(); ++it)
        out.cohortSizes.insert(it.key(), int(it.value().size()));
    out.completeness = capped ? RecallDueReadCompleteness::capped : RecallDueReadCompleteness::exact;
    // When capped, the true number of conditions is unknown, so total stays empty.
    if (!capped)
        out.total = out.readCount;
    return out;
}
