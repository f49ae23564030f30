#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The dental speciality record kinds that a plain export flattens into tables of their own.
enum class DentalSpecialityExportSchema { lab, implant, endodontic, prosthodontic, paediatric, surgical, pathology, orthodontic };

// One speciality event as a row of its table: readable labels beside coded values, lists folded
// into single cells. The tables are readable projections; the lossless records stay in
// "dental_resources.jsonl".
class DentalSpecialityPlainExport {
public:
    DentalSpecialityPlainExport() = delete;

    // Every schema, in table order.
    static const QList<DentalSpecialityExportSchema>& schemas();
    // The schema whose module id and schema name both match; none otherwise.
    static std::optional<DentalSpecialityExportSchema> tryParse(const QString& moduleId, const QString& schemaName);
    static QString moduleId(DentalSpecialityExportSchema schema);
    static QString schemaName(DentalSpecialityExportSchema schema);
    static QString fileName(DentalSpecialityExportSchema schema);
    static const QStringList& columns(DentalSpecialityExportSchema schema);

    // The row's values in column order (cell conversion is the caller's).
    static QList<JsonValue> row(DentalSpecialityExportSchema schema, const QString& deletedAt, const QString& eventKind,
                                const QString& patientId, const JsonObject& payload, const QString& recordedAt,
                                const QString& resourceId);

    // "a_b" -> "A B"; empty for null.
    static QString label(const JsonValue& value);
    // A list's text forms joined with "|"; anything else its text form.
    static QString joined(const JsonValue& value);
    // "type:resource_id" of each object of a list, joined with "|".
    static QString links(const JsonValue& value);
    // "id 21.5mm cusp ..." of each canal object, joined with "|".
    static QString canals(const JsonValue& value);
};
