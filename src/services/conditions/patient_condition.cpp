/*
 * Converts a problem-list entry to its stored JSON and back. Reading is stricter than writing: the
 * writer puts out the fields as they are, while the reader refuses an entry without a usable id,
 * patient, label or time and tidies several of the others.
 */
#include "services/conditions/patient_condition.h"

#include "runtime/json_writer.h"
#include "services/conditions/condition_tags.h"
#include "services/patient_number.h"
#include "utils/clinic_date_utils.h"

JsonObject PatientCondition::toJson() const
{
    return JsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("patient_id"), patientId},
        {QStringLiteral("label"), label},
        {QStringLiteral("tag"), tag},
        {QStringLiteral("onset"), onset},
        {QStringLiteral("status"), ConditionStatusWire::of(status)},
        {QStringLiteral("recorded_at"), recordedAt.toUtc().toIsoString()},
        {QStringLiteral("recorded_by"), recordedBy},
    };
}

QByteArray PatientCondition::toJsonText() const
{
    return JsonWriter::write(JsonValue(toJson()));
}

std::optional<PatientCondition> PatientCondition::tryFromJson(const JsonValue& value)
{
    const JsonObject* map = value.objectPtr();
    if (!map)
        return std::nullopt;
    const JsonValue& idValue = map->value(QStringLiteral("id"));
    if (!idValue.isString() || idValue.toString().trimmed().isEmpty())
        return std::nullopt;
    const QString patient = PatientNumber::canonical(map->value(QStringLiteral("patient_id")));
    if (patient.isEmpty())
        return std::nullopt;
    // A missing key and a value of another type both read as empty. That refuses the entry for the
    // label or the time, but merely leaves onset or recordedBy empty.
    auto text = [map](const char* key) {
        const JsonValue& v = map->value(QString::fromLatin1(key));
        return v.isString() ? v.toString() : QString();
    };
    const QString label = text("label").trimmed();
    if (label.isEmpty())
        return std::nullopt;
    const std::optional<ClinicDateTime> recorded = ClinicDateUtils::parseIso8601(text("recorded_at"));
    if (!recorded || !recorded->isValid())
        return std::nullopt;
    PatientCondition out;
    out.id = idValue.toString().trimmed();
    out.patientId = patient;
    out.label = label;
    const QString tag = text("tag").trimmed();
    out.tag = ConditionTags::normalise(tag).isEmpty() ? QString() : tag;
    out.onset = text("onset");
    out.status = ConditionStatusWire::fromWire(text("status"));
    // A time with an offset is brought to UTC: 15:30 at +05:30 is held as 10:00.
    out.recordedAt = recorded->toUtc();
    out.recordedBy = text("recorded_by");
    return out;
}
