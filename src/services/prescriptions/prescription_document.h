#pragma once

#include "runtime/json_value.h"
#include "services/consultation_mode.h"
#include "services/prescriptions/medicine_item.h"
#include "utils/clinic_date_time.h"

#include <QList>
#include <QString>
#include <optional>

// A digital prescription as the patient's local document of type "digital_prescription_v2":
// one compact JSON object ("date" local without a zone, "patient_id", "patient_name", the
// optional "consultation_mode", "complaint", "diagnosis", "notes", "medicines") held in the
// row itself (file path "text_payload").
class PrescriptionDocument {
public:
    struct Draft {
        QString patientId;
        QString patientName;
        std::optional<ConsultationMode> mode;  // only when opened from a visit note
        QString complaint;                     // as typed
        QString diagnosis;
        QString notes;
        QList<MedicineItem> medicines;
    };

    // What the write step hands the document store.
    struct Row {
        QString docType;
        QString fileName;
        QString filePath;
        QString id;
        QString patientId;
        QString searchTags;
        QString content;
    };

    static QString docType() { return QStringLiteral("digital_prescription_v2"); }

    static JsonObject build(const Draft& draft, const ClinicDateTime& now);
    static QString encode(const JsonObject& data);
    // The row for `data` built from `draft` at `now` (a new random id).
    static Row row(const Draft& draft, const JsonObject& data, const ClinicDateTime& now);
    // True when at least one medicine row has a name.
    static bool hasMedicine(const Draft& draft);
};
