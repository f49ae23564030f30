/*
 * Checks, reads and writes one dated leave or exception; ProviderSchedule compares its canonical
 * text to find duplicates.
 */
#include "services/dental/operations/provider_schedule_date_event.h"

#include "runtime/format_error.h"
#include "services/dental/operations/dental_operations_value.h"
#include "utils/clinic_date_utils.h"

ProviderScheduleDateEvent::ProviderScheduleDateEvent(QString kind, QString startDate, QString endDate)
    : _kind(std::move(kind)), _startDate(std::move(startDate)), _endDate(std::move(endDate))
{
    // The match is exact, so "Leave" is refused. A bad kind is reported before bad dates.
    if (_kind != u"leave" && _kind != u"exception")
        throw FormatError(QStringLiteral("dental_provider_schedule_date_event_kind_invalid"));
    // Comparing the texts gives calendar order once both are valid storage dates; an event of one
    // day has equal dates.
    if (!ClinicDateUtils::isStorageDate(_startDate) || !ClinicDateUtils::isStorageDate(_endDate) || _endDate < _startDate)
        throw FormatError(QStringLiteral("dental_provider_schedule_date_event_dates_invalid"));
}

ProviderScheduleDateEvent ProviderScheduleDateEvent::fromJson(const JsonValue& value)
{
    const JsonObject* o = value.objectPtr();
    if (!o || o->size() != 3)
        throw FormatError(QStringLiteral("dental_provider_schedule_date_event_fields_invalid"));
    static const QStringList keys{QStringLiteral("end_date"), QStringLiteral("kind"), QStringLiteral("start_date")};
    for (const auto& [key, v] : *o)
        if (!keys.contains(key))
            throw FormatError(QStringLiteral("dental_provider_schedule_date_event_field_invalid"));
    // A separate pass, so that an unknown key is reported ahead of a wrong type, whichever of the
    // two comes first in the map.
    for (const auto& [key, v] : *o)
        if (!v.isString())
            throw FormatError(QStringLiteral("dental_provider_schedule_date_event_types_invalid"));
    // The keys are listed alphabetically but the constructor takes kind, start and end, hence the
    // positions 1, 2, 0. All three are QString, so a wrong position would still compile.
    return ProviderScheduleDateEvent(o->value(keys[1]).toString(), o->value(keys[2]).toString(), o->value(keys[0]).toString());
}

JsonObject ProviderScheduleDateEvent::toJson() const
{
    return JsonObject{{"end_date", _endDate}, {"kind", _kind}, {"start_date", _startDate}};
}

QString ProviderScheduleDateEvent::canonicalJson() const
{
    return DentalOperationsValue::canonicalJson(toJson());
}
