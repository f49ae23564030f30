/*
 * Turns a prescription draft into the JSON and the row that are stored for it. A caller builds the
 * data first and then passes it to row, which encodes it as the content. Both steps take the time
 * as an argument, and giving them the same value makes the date and the file name agree.
 */
#include "services/prescriptions/prescription_document.h"

#include "runtime/json_writer.h"
#include "runtime/text_utils.h"

#include <QUuid>

JsonObject PrescriptionDocument::build(const Draft& draft, const ClinicDateTime& now)
{
    JsonObject data{
        {"date", now.toLocal().toIsoString()},
        {"patient_id", draft.patientId},
        {"patient_name", draft.patientName},
    };
    if (draft.mode)
        data.insert(QStringLiteral("consultation_mode"), draft.mode->wire());
    data.insert(QStringLiteral("complaint"), TextUtils::trim(draft.complaint));
    data.insert(QStringLiteral("diagnosis"), TextUtils::trim(draft.diagnosis));
    data.insert(QStringLiteral("notes"), TextUtils::trim(draft.notes));
    JsonArray medicines;
    // Rows without a name are dropped, which also meets toEntry's precondition. If none is left,
    // an empty array is written; hasMedicine applies the same test beforehand.
    for (const MedicineItem& item : draft.medicines)
        if (item.hasName())
            medicines.append(item.toEntry());
    data.insert(QStringLiteral("medicines"), std::move(medicines));
    return data;
}

QString PrescriptionDocument::encode(const JsonObject& data) { return QString::fromUtf8(JsonWriter::write(data)); }

PrescriptionDocument::Row PrescriptionDocument::row(const Draft& draft, const JsonObject& data, const ClinicDateTime& now)
{
    Row r;
    r.docType = docType();
    // The name carries only the millisecond, so two rows made in the same one share it; the random
    // id tells them apart.
    r.fileName = QStringLiteral("digital_") + QString::number(now.instant().millis()) + QStringLiteral(".json");
    r.filePath = QStringLiteral("text_payload");
    r.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.patientId = draft.patientId;
    r.searchTags = QStringLiteral("digital prescription v2 text ") + draft.complaint + u' ' + draft.diagnosis;
    r.content = encode(data);
    return r;
}

bool PrescriptionDocument::hasMedicine(const Draft& draft)
{
    for (const MedicineItem& item : draft.medicines)
        if (item.hasName())
            return true;
    return false;
}
