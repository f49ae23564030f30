#include "services/clinical_resources/clinical_resource_support.h"

#include "runtime/argument_error.h"
#include "runtime/text_utils.h"

#include <algorithm>

namespace {
QStringList sortedUnique(QStringList list)
{
    std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

QStringList words(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* item : items)
        out << QString::fromUtf8(item);
    return out;
}

ClinicalResourceSupport row(const char* module, const char* schema, QList<std::int64_t> versions,
                            std::initializer_list<const char*> kinds, int bound,
                            std::initializer_list<const char*> longFields = {})
{
    return ClinicalResourceSupport(QString::fromUtf8(module), QString::fromUtf8(schema), std::move(versions),
                                   words(kinds), bound, words(longFields));
}
} // namespace

ClinicalResourceSupport::ClinicalResourceSupport(QString moduleId, QString schemaName, QList<std::int64_t> versions,
                                                 QStringList eventKinds, int maxCollectionItems,
                                                 QStringList longStringFields)
    : _moduleId(std::move(moduleId)),
      _schemaName(std::move(schemaName)),
      _versions(std::move(versions)),
      _eventKinds(sortedUnique(std::move(eventKinds))),
      _maxCollectionItems(maxCollectionItems),
      _longStringFields(sortedUnique(std::move(longStringFields)))
{
    std::sort(_versions.begin(), _versions.end());
    _versions.erase(std::unique(_versions.begin(), _versions.end()), _versions.end());
}

const QList<ClinicalResourceSupport>& ClinicalResourceSupport::dentalSupportTable()
{
    static const QList<ClinicalResourceSupport> table = [] {
        const auto recorded = {"recorded", "corrected", "entered_in_error"};
        const auto configured = {"archived", "configured", "corrected"};
        QList<ClinicalResourceSupport> t;
        t << row("dental.core", "dental.finding_event.v1", {1}, {"added", "corrected", "resolved", "entered_in_error"}, 256)
          << row("dental.core", "dental.plan_event.v1", {1},
                 {"plan_created", "title_changed", "phase_added", "phase_reordered", "item_added", "item_updated",
                  "item_reordered", "decision_recorded", "appointment_linked", "consent_linked", "procedure_linked",
                  "bill_linked", "item_entered_in_error"},
                 256)
          << row("dental.core", "dental.procedure_event.v1", {1}, {"completed", "entered_in_error"}, 256)
          << row("dental.core", "dental.plan_snapshot.v1", {1}, {"generated"}, 256)
          << row("dental.core", "dental.image_metadata.v1", {1}, {"filed", "corrected", "entered_in_error"}, 256)
          << row("dental.inventory", "dental.inventory_item.v1", {1}, {"configured"}, 256)
          << row("dental.inventory", "dental.inventory_location.v1", {1}, {"configured"}, 256)
          << row("dental.inventory", "dental.supplier.v1", {1}, {"configured"}, 256)
          << row("dental.inventory", "dental.stock_movement.v1", {1},
                 {"opening", "received", "issued", "used", "wasted", "expired", "damaged", "transferred_out",
                  "transferred_in", "correction", "reversal"},
                 256)
          << row("dental.imaging_advanced", "dental.imaging_study.v1", {1}, recorded, 256)
          << row("dental.imaging_advanced", "dental.imaging_instance.v1", {1}, recorded, 256)
          << row("dental.imaging_advanced", "dental.imaging_annotation.v1", {1}, recorded, 256)
          << row("dental.imaging_advanced", "dental.imaging_calibration.v1", {1}, recorded, 256)
          << row("dental.periodontal", "dental.periodontal_exam.v1", {1}, {"finalized"}, 256, {"note"})
          << row("dental.periodontal", "dental.prevention_event.v1", {1}, {"recorded"}, 64, {"note"})
          << row("dental.periodontal", "dental.risk_assessment.v1", {1}, {"recorded"}, 64, {"clinician_interpretation"})
          << row("dental.lab", "dental.lab_case_event.v1", {1}, recorded, 256)
          << row("dental.implant", "dental.implant_event.v1", {1}, recorded, 256)
          << row("dental.endodontic", "dental.endodontic_event.v1", {1}, recorded, 256)
          << row("dental.prosthodontic", "dental.prosthodontic_event.v1", {1}, recorded, 256)
          << row("dental.paediatric", "dental.paediatric_event.v1", {1}, recorded, 256)
          << row("dental.paediatric", "dental.screening_batch.v1", {1}, {"recorded"}, 256)
          << row("dental.paediatric", "dental.screening_entry_event.v1", {1}, recorded, 256)
          << row("dental.surgery_pathology", "dental.surgical_event.v1", {1}, recorded, 256)
          << row("dental.surgery_pathology", "dental.pathology_case_event.v1", {1}, recorded, 256)
          << row("dental.orthodontic", "dental.orthodontic_event.v1", {1}, recorded, 256)
          << row("dental.operations", "dental.role_bundle.v1", {1}, configured, 32)
          << row("dental.providers", "dental.provider_profile.v1", {1}, configured, 32)
          << row("dental.providers", "dental.provider_schedule.v1", {1}, configured, 128)
          << row("dental.operatories", "dental.operatory.v1", {1}, configured, 64)
          << row("dental.finance", "dental.estimate_snapshot.v1", {1, 2, 3},
                 {"created", "revised", "shared", "accepted", "acknowledgement_withdrawn", "tombstoned"}, 256,
                 {"notes", "relationship_basis", "reason"})
          << row("dental.finance", "dental.financial_event.v1", {1},
                 {"deposit_received", "discount_authorized", "bill_allocation", "refund", "credit_issued",
                  "credit_applied", "write_off", "correction", "reversal"},
                 256, {"method", "reference"})
          << row("dental.relationships", "dental.patient_relationship_event.v1", {1}, recorded, 1000)
          << row("dental.relationships", "dental.guardian_authority_event.v1", {1}, recorded, 1000)
          << row("dental.relationships", "dental.financial_guarantor_event.v1", {1}, recorded, 1000);
        return t;
    }();
    return table;
}

const ClinicalResourceSupport& ClinicalResourceSupport::dentalRow(const QString& schemaName)
{
    for (const auto& r : dentalSupportTable())
        if (r.schemaName() == schemaName)
            return r;
    throw ArgumentError(QStringLiteral("schemaName"), QStringLiteral("No dental support row for this schema."),
                        schemaName);
}
