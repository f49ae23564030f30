/*
 * Checks, reads and writes one maintenance window; fromJson tests keys and types and leaves the
 * date and minute ranges to the constructor.
 */
#include "services/dental/operations/operatory_maintenance_block.h"

#include "runtime/format_error.h"
#include "services/dental/operations/dental_operations_value.h"
#include "utils/clinic_date_utils.h"

OperatoryMaintenanceBlock::OperatoryMaintenanceBlock(QString startDate, QString endDate, std::int64_t startMinute,
                                                     std::int64_t endMinute)
    : _startDate(std::move(startDate)), _endDate(std::move(endDate))
{
    // The dates are compared as text, which matches calendar order because isStorageDate has
    // accepted both by then. Equal dates are allowed and give a window of one day.
    if (!ClinicDateUtils::isStorageDate(_startDate) || !ClinicDateUtils::isStorageDate(_endDate) || _endDate < _startDate)
        throw FormatError(QStringLiteral("dental_operatory_maintenance_block_dates_invalid"));
    // The end may be 1440, the end of the day, so 0 to 1440 covers a full day. A window from 1380
    // to 60 is refused: it cannot run past midnight.
    if (startMinute < 0 || startMinute > 1439 || endMinute < 1 || endMinute > 1440 || endMinute <= startMinute)
        throw FormatError(QStringLiteral("dental_operatory_maintenance_block_minutes_invalid"));
    // Narrowed only after the range check on the 64-bit values; otherwise 4294967297 could turn
    // into 1 and pass.
    _startMinute = int(startMinute);
    _endMinute = int(endMinute);
}

OperatoryMaintenanceBlock OperatoryMaintenanceBlock::fromJson(const JsonValue& value)
{
    const JsonObject* o = value.objectPtr();
    if (!o || o->size() != 4)
        throw FormatError(QStringLiteral("dental_operatory_maintenance_block_fields_invalid"));
    // The lookups below use positions in this list, so reordering it would swap fields.
    static const QStringList keys{QStringLiteral("end_date"), QStringLiteral("end_minute"), QStringLiteral("start_date"),
                                  QStringLiteral("start_minute")};
    // The count is already 4, so four known, distinct keys leave none missing.
    for (const auto& [key, v] : *o)
        if (!keys.contains(key))
            throw FormatError(QStringLiteral("dental_operatory_maintenance_block_field_invalid"));
    const JsonValue& endDate = o->value(keys[0]);
    const JsonValue& endMinute = o->value(keys[1]);
    const JsonValue& startDate = o->value(keys[2]);
    const JsonValue& startMinute = o->value(keys[3]);
    if (!endDate.isString() || !startDate.isString() || !endMinute.isInteger() || !startMinute.isInteger())
        throw FormatError(QStringLiteral("dental_operatory_maintenance_block_types_invalid"));
    return OperatoryMaintenanceBlock(startDate.toString(), endDate.toString(), startMinute.toInteger(), endMinute.toInteger());
}

JsonObject OperatoryMaintenanceBlock::toJson() const
{
    return JsonObject{{"end_date", _endDate}, {"end_minute", _endMinute}, {"start_date", _startDate},
                      {"start_minute", _startMinute}};
}

// The constructor of Operatory uses this text to find duplicate blocks.
QString OperatoryMaintenanceBlock::canonicalJson() const
{
    return DentalOperationsValue::canonicalJson(toJson());
}
