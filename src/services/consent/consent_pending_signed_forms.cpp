/*
 * Keeps the events of each signed form as one versioned JSON text in the device settings, under a
 * key ending in the form id, and reads them back per patient. Beside the stored rows, a set of
 * form ids in memory marks what this run recorded; every instance shares it under one mutex.
 * Recording marks the id before the row is saved, and clearing removes the row before the mark, so
 * the mark covers the whole life of the row. A removal inside another transaction leaves the mark
 * to a separate call after the commit.
 */
#include "services/consent/consent_pending_signed_forms.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "services/patient_number.h"
#include "storage/database.h"
#include "utils/value_text.h"

#include <QSet>
#include <mutex>

const QString ConsentPendingSignedForms::kKeyPrefix = QStringLiteral("consent_form_ledger_pending_");

namespace {

std::mutex& formsMutex()
{
    static std::mutex m;
    return m;
}

QSet<QString>& recordedByThisRun()
{
    // Held in memory alone, so a restart empties it: a form recorded before a crash then no longer
    // counts as this run's.
    static QSet<QString> ids;
    return ids;
}

}  // namespace

ConsentPendingSignedForms::ConsentPendingSignedForms(Dependencies dependencies) : _deps(std::move(dependencies)) {}

QString ConsentPendingSignedForms::encode(const Form& form)
{
    JsonArray events;
    for (const ConsentEvent& event : form.events)
        events.append(JsonValue(event.toJson()));
    JsonObject out;
    out.insert(QStringLiteral("version"), 1);
    out.insert(QStringLiteral("form_id"), form.formId);
    out.insert(QStringLiteral("patient_id"), form.patientId);
    out.insert(QStringLiteral("date"), form.date);
    out.insert(QStringLiteral("events"), JsonValue(events));
    // The path decides for both keys: without one, the file name is left out as well.
    if (!form.relativePath.isEmpty()) {
        out.insert(QStringLiteral("relative_path"), form.relativePath);
        out.insert(QStringLiteral("file_name"), form.fileName);
    }
    return QString::fromUtf8(JsonWriter::write(JsonValue(out)));
}

std::optional<ConsentPendingSignedForms::Form> ConsentPendingSignedForms::decode(const QString& text)
{
    const JsonReader::Result read = JsonReader::read(text.toUtf8());
    if (!read.ok() || !read.value.isObject())
        return std::nullopt;
    const JsonObject& object = read.value.toObject();
    if (object.value(QStringLiteral("version")).toInteger() != 1)
        return std::nullopt;
    Form form;
    form.formId = ValueText::of(object.value(QStringLiteral("form_id")));
    form.patientId = ValueText::of(object.value(QStringLiteral("patient_id")));
    form.date = ValueText::of(object.value(QStringLiteral("date")));
    form.relativePath = ValueText::of(object.value(QStringLiteral("relative_path")));
    form.fileName = ValueText::of(object.value(QStringLiteral("file_name")));
    for (const JsonValue& value : object.value(QStringLiteral("events")).toArray()) {
        std::optional<ConsentEvent> event = ConsentEvent::tryFromJson(value);
        // One unreadable event refuses the whole record, so a form cannot be completed with part
        // of its entries.
        if (!event)
            return std::nullopt;
        form.events.append(*event);
    }
    // The form id is needed to look up the filed document, and without events there is nothing to
    // complete.
    if (form.formId.isEmpty() || form.events.isEmpty())
        return std::nullopt;
    return form;
}

void ConsentPendingSignedForms::record(const Form& form) const
{
    if (!_deps.saveSetting)
        throw StateError(QStringLiteral("Local database is unavailable."));
    {
        std::lock_guard lock(formsMutex());
        // Marked before the save, and left marked if the save throws, so the stored row is not
        // seen without its mark.
        recordedByThisRun().insert(form.formId);
    }
    _deps.saveSetting(kKeyPrefix + form.formId, encode(form));
}

void ConsentPendingSignedForms::clear(const QString& formId) const
{
    if (!_deps.removeSetting)
        throw StateError(QStringLiteral("Local database is unavailable."));
    // If the removal throws, the mark below stays and the form still counts as this run's.
    _deps.removeSetting(kKeyPrefix + formId);
    std::lock_guard lock(formsMutex());
    recordedByThisRun().remove(formId);
}

void ConsentPendingSignedForms::clearInTransaction(Database& tx, const QString& formId) const
{
    tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {kKeyPrefix + formId});
}

void ConsentPendingSignedForms::noteCleared(const QString& formId)
{
    std::lock_guard lock(formsMutex());
    recordedByThisRun().remove(formId);
}

bool ConsentPendingSignedForms::isRecordedByThisRun(const QString& formId)
{
    std::lock_guard lock(formsMutex());
    return recordedByThisRun().contains(formId);
}

// The patient id is inside the JSON, so rows are picked by key prefix and filtered after decoding.
// The prefix is compared with substr because LIKE would take each underscore in it for a wildcard.
QList<ConsentPendingSignedForms::Form> ConsentPendingSignedForms::pendingFor(const QString& patientId) const
{
    QList<Form> out;
    const std::shared_ptr<Database> db = _deps.database ? _deps.database() : nullptr;
    if (!db)
        return out;
    const QString patient = PatientNumber::canonical(patientId);
    // The prefix is a fixed text of this class, bound as a value.
    const auto rows = db->query(QStringLiteral("SELECT key, value FROM device_settings WHERE substr(key, 1, ?1) = ?2 "
                                               "ORDER BY key"),
                                {SqlValue(qint64(kKeyPrefix.size())), SqlValue(kKeyPrefix)});
    for (const SqlRow& row : rows) {
        const std::optional<Form> form = decode(row.value(QStringLiteral("value")).toText());
        // Both sides are made canonical, so a record stored under another spelling of the patient
        // number is still found.
        if (form && PatientNumber::canonical(form->patientId) == patient)
            out.append(*form);
    }
    return out;
}
