#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The dental specialty record kinds that a plain export flattens into tables of their own.
enum class DentalSpecialtyExportSchema { lab, implant, endodontic, prosthodontic, paediatric, surgical, pathology, orthodontic };

// One specialty event as a row of its table: readable labels beside coded values, lists folded
// into single cells. The tables are readable projections; the lossless records stay in
// "dental_resources.jsonl".
class DentalSpecialtyPlainExport {
public:
    DentalSpecialtyPlainExport() = delete;

    // Every schema, in table order.
    static const QList<DentalSpecialtyExportSchema>& schemas();
    // The schema whose module id and schema name both match; none otherwise.
    static std::optional<DentalSpecialtyExportSchema> tryParse(const QString& moduleId, const QString& schemaName);
    static QString moduleId(DentalSpecialtyExportSchema schema);
    static QString schemaName(DentalSpecialtyExportSchema schema);
    static QString fileName(DentalSpecialtyExportSchema schema);
    static const QStringList& columns(DentalSpecialtyExportSchema schema);

    // The row's values in column order (cell conversion is the caller's).
    static QList<JsonValue> row(DentalSpecialtyExportSchema schema, const QString& deletedAt, const QString& eventKind,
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
