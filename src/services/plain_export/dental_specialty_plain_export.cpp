/*
 * Describes eight dental record tables in one static list and turns an event payload into the row
 * of its table. Identifiers, file names and column lists are looked up in that list by enum value,
 * while tryParse searches it by module and schema name. The row builder walks the column list of
 * the chosen schema, so the list fixes the order and the number of cells as well as where each
 * value comes from. The text helpers below fold lists and coded values into single strings for it.
 * Nothing here keeps state between calls.
 */
#include "services/plain_export/dental_specialty_plain_export.h"

#include "utils/value_text.h"

namespace {

// Ties one enum value to its identifiers, its file and its columns. The column names do double
// duty: apart from the names that row() handles specially, each is also the payload key its cell
// is read from, so renaming a column changes what is looked up.
struct Definition {
    DentalSpecialtyExportSchema schema;
    const char* module;
    const char* name;
    const char* file;
    QStringList columns;
};

// The column lists are adjacent string literals that the language joins before this split, so a
// literal that continues on the next line must end in a comma. Without it, "shade," followed by
// "material" would become the single column "shadematerial".
QStringList split(const char* text) { return QString::fromLatin1(text).split(QLatin1Char(','), Qt::SkipEmptyParts); }

const QList<Definition>& definitions()
{
    // Entries must stand in the order of the enum declaration, because definition() uses the
    // enum's number as the list index. A new schema needs its entry at the matching position; a
    // swapped pair would give one kind the file and columns of the other.
    static const QList<Definition> all{
        {DentalSpecialtyExportSchema::lab, "dental.lab", "dental.lab_case_event.v1", "dental_lab_cases.csv",
         split("resource_id,patient_id,case_id,event_kind,state,state_label,occurred_at,lab_name,case_type,teeth_fdi,shade,"
               "material,target_date,audited_reason,links,recorded_at,deleted_at")},
        {DentalSpecialtyExportSchema::implant, "dental.implant", "dental.implant_event.v1", "dental_implants.csv",
         split("resource_id,patient_id,implant_id,event_kind,type,type_label,occurred_at,tooth_fdi,system,reference,"
               "diameter_mm,length_mm,lot,udi,expiry_date,torque_ncm,isq,component,component_lot,"
               "maintenance_interval_months,provider,note,audited_reason,links,recorded_at,deleted_at")},
        {DentalSpecialtyExportSchema::endodontic, "dental.endodontic", "dental.endodontic_event.v1", "dental_endodontic.csv",
         split("resource_id,patient_id,treatment_id,event_kind,type,type_label,occurred_at,tooth_fdi,diagnosis,pulp_test,"
               "irrigant,medicament,sealer,restoration,finalized,canals,note,audited_reason,links,recorded_at,deleted_at")},
        {DentalSpecialtyExportSchema::prosthodontic, "dental.prosthodontic", "dental.prosthodontic_event.v1",
         "dental_prosthodontic.csv",
         split("resource_id,patient_id,case_id,event_kind,stage,stage_label,occurred_at,kind,teeth_fdi,material,shade,mould,"
               "impression_material,jaw_relation_method,approved,note,audited_reason,links,recorded_at,deleted_at")},
        {DentalSpecialtyExportSchema::paediatric, "dental.paediatric", "dental.paediatric_event.v1", "dental_paediatric.csv",
         split("resource_id,patient_id,event_kind,type,type_label,occurred_at,guardian_patient_id,guardian_cleared,"
               "guardian_relationship,teeth_fdi,preventive_agent,caries_risk_level,behaviour,screening_entry_id,note,"
               "audited_reason,links,recorded_at,deleted_at")},
        {DentalSpecialtyExportSchema::surgical, "dental.surgery_pathology", "dental.surgical_event.v1", "dental_surgical.csv",
         split("resource_id,patient_id,case_id,event_kind,type,type_label,occurred_at,teeth_fdi,procedure_name,anaesthesia,"
               "closure,suture_count,proceeded_without_reason,note,audited_reason,links,recorded_at,deleted_at")},
        {DentalSpecialtyExportSchema::pathology, "dental.surgery_pathology", "dental.pathology_case_event.v1",
         "dental_pathology.csv",
         split("resource_id,patient_id,case_id,event_kind,state,state_label,occurred_at,teeth_fdi,site,laboratory,"
               "accession_reference,turnaround_days,result_summary,urgent_finding,note,audited_reason,links,recorded_at,"
               "deleted_at")},
        {DentalSpecialtyExportSchema::orthodontic, "dental.orthodontic", "dental.orthodontic_event.v1",
         "dental_orthodontic.csv",
         split("resource_id,patient_id,case_id,event_kind,type,type_label,occurred_at,teeth_fdi,diagnosis,goals,"
               "mixed_dentition,appliance,review_interval_weeks,vendor_reference,auxiliary,aligner_from,aligner_to,"
               "retention,note,audited_reason,links,recorded_at,deleted_at")},
    };
    // The list is static and const, so the references to column lists handed out by columns() stay
    // valid after the call.
    return all;
}

// For example, pathology is the seventh enumerator, has the value 6 and so picks the seventh
// entry. A value outside the enum has no entry and breaks the precondition of at().
const Definition& definition(DentalSpecialtyExportSchema schema) { return definitions().at(int(schema)); }

}  // namespace

const QList<DentalSpecialtyExportSchema>& DentalSpecialtyPlainExport::schemas()
{
    // Derived from the table once, on first use, so a schema added there appears here without a
    // second list to maintain.
    static const QList<DentalSpecialtyExportSchema> all = [] {
        QList<DentalSpecialtyExportSchema> out;
        for (const Definition& d : definitions())
            out << d.schema;
        return out;
    }();
    return all;
}

std::optional<DentalSpecialtyExportSchema> DentalSpecialtyPlainExport::tryParse(const QString& moduleId,
                                                                                const QString& schemaName)
{
    // Both names have to match exactly, including case. The module alone could not decide:
    // surgical and pathology share "dental.surgery_pathology" and differ only in the schema name.
    for (const Definition& d : definitions())
        if (schemaName == QLatin1String(d.name) && moduleId == QLatin1String(d.module))
            return d.schema;
    return std::nullopt;
}

QString DentalSpecialtyPlainExport::moduleId(DentalSpecialtyExportSchema s) { return QString::fromLatin1(definition(s).module); }
QString DentalSpecialtyPlainExport::schemaName(DentalSpecialtyExportSchema s) { return QString::fromLatin1(definition(s).name); }
QString DentalSpecialtyPlainExport::fileName(DentalSpecialtyExportSchema s) { return QString::fromLatin1(definition(s).file); }
const QStringList& DentalSpecialtyPlainExport::columns(DentalSpecialtyExportSchema s) { return definition(s).columns; }

QString DentalSpecialtyPlainExport::label(const JsonValue& value)
{
    const QString text = ValueText::of(value);
    if (text.isEmpty())
        return QString();
    // Empty pieces are kept, so doubled underscores become doubled spaces. "in_progress" splits
    // into "in" and "progress", each gets an upper-case first letter, and the join gives "In
    // Progress". Letters after the first are left as they are.
    QStringList pieces = text.split(QLatin1Char('_'));
    for (QString& piece : pieces)
        if (!piece.isEmpty())
            piece[0] = piece.at(0).toUpper();
    return pieces.join(QLatin1Char(' '));
}

QString DentalSpecialtyPlainExport::joined(const JsonValue& value)
{
    // A single value is accepted in place of a list and comes out without a separator. An empty
    // list gives an empty string.
    if (!value.isArray())
        return ValueText::of(value);
    QStringList pieces;
    for (const JsonValue& element : value.toArray())
        pieces << ValueText::of(element);
    return pieces.join(QLatin1Char('|'));
}

QString DentalSpecialtyPlainExport::links(const JsonValue& value)
{
    if (!value.isArray())
        return QString();
    // A missing key and an explicit null both print the word "null", so the colon always has text
    // for both sides in those cases: a link with only the resource id "r1" becomes "null:r1".
    auto textOrNull = [](const JsonObject& o, const QString& key) {
        return o.contains(key) && !o.value(key).isNull() ? ValueText::of(o.value(key)) : QStringLiteral("null");
    };
    QStringList pieces;
    for (const JsonValue& element : value.toArray()) {
        // Elements that are not objects are dropped without leaving an empty slot between
        // separators.
        const JsonObject* link = element.objectPtr();
        if (!link)
            continue;
        pieces << textOrNull(*link, QStringLiteral("type")) + QLatin1Char(':') + textOrNull(*link, QStringLiteral("resource_id"));
    }
    return pieces.join(QLatin1Char('|'));
}

QString DentalSpecialtyPlainExport::canals(const JsonValue& value)
{
    if (!value.isArray())
        return QString();
    QStringList pieces;
    for (const JsonValue& element : value.toArray()) {
        const JsonObject* canal = element.objectPtr();
        if (!canal)
            continue;
        QStringList parts;
        // The identifier comes first and is replaced by "?" when missing or null, so the parts
        // that follow cannot be mistaken for it.
        parts << (canal->contains(QStringLiteral("canal_id")) && !canal->value(QStringLiteral("canal_id")).isNull()
                      ? ValueText::of(canal->value(QStringLiteral("canal_id")))
                      : QStringLiteral("?"));
        const JsonValue& length = canal->value(QStringLiteral("working_length_tenths_mm"));
        if (length.isInteger()) {
            // The length is a whole number of tenths, and integer arithmetic keeps the decimal
            // exact: 215 gives 21 and 5, hence "21.5mm". The sign is written separately because
            // dividing a small negative loses it: -5 has magnitude 5, whose whole part is 0, and
            // must still print "-0.5mm". A length that is not an integer is left out.
            const std::int64_t tenths = length.toInteger();
            const std::int64_t magnitude = tenths < 0 ? -tenths : tenths;
            parts << (tenths < 0 ? QStringLiteral("-") : QString()) + QString::number(magnitude / 10) + QLatin1Char('.')
                         + QString::number(magnitude % 10) + QStringLiteral("mm");
        }
        // These parts carry no names, so their fixed order is what tells them apart; an absent key
        // is skipped and the later parts move up.
        for (const char* key : {"reference_cusp", "apex_locator_reading", "master_apical_file", "obturation_technique"})
            if (canal->contains(QLatin1String(key)))
                parts << ValueText::of(canal->value(QLatin1String(key)));
        pieces << parts.join(QLatin1Char(' '));
    }
    return pieces.join(QLatin1Char('|'));
}

QList<JsonValue> DentalSpecialtyPlainExport::row(DentalSpecialtyExportSchema schema, const QString& deletedAt,
                                                 const QString& eventKind, const QString& patientId,
                                                 const JsonObject& payload, const QString& recordedAt,
                                                 const QString& resourceId)
{
    QList<JsonValue> values;
    // Each pass appends exactly one value whichever branch runs, which keeps the row aligned with
    // columns(schema).
    for (const QString& column : columns(schema)) {
        if (column == QLatin1String("resource_id"))
            values << JsonValue(resourceId);
        else if (column == QLatin1String("patient_id"))
            values << JsonValue(patientId);
        else if (column == QLatin1String("event_kind"))
            values << JsonValue(eventKind);
        else if (column == QLatin1String("recorded_at"))
            values << JsonValue(recordedAt);
        else if (column == QLatin1String("deleted_at"))
            values << JsonValue(deletedAt);
        else if (column.endsWith(QLatin1String("_label")))
            values << JsonValue(label(payload.value(column.chopped(6))));
        else if (column == QLatin1String("teeth_fdi"))
            values << JsonValue(joined(payload.value(QStringLiteral("teeth"))));
        else if (column == QLatin1String("tooth_fdi"))
            values << payload.value(QStringLiteral("tooth"));
        else if (column == QLatin1String("links"))
            values << JsonValue(links(payload.value(QStringLiteral("links"))));
        else if (column == QLatin1String("canals"))
            values << JsonValue(canals(payload.value(QStringLiteral("canals"))));
        else
            values << payload.value(column);
    }
    return values;
}
