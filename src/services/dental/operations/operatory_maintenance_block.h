#pragma once

#include "runtime/json_value.h"

#include <QString>

// A dated maintenance window of an operatory: storage dates "yyyy-MM-dd" (the end not before
// the start) and a forward minute window applied to each day.
class OperatoryMaintenanceBlock {
public:
    // FormatError "dental_operatory_maintenance_block_dates_invalid", then
    // "dental_operatory_maintenance_block_minutes_invalid".
    OperatoryMaintenanceBlock(QString startDate, QString endDate, std::int64_t startMinute, std::int64_t endMinute);
    // A map of exactly "end_date", "end_minute", "start_date", "start_minute" (texts and
    // integers): "dental_operatory_maintenance_block_fields_invalid", "_field_invalid",
    // "_types_invalid", then the constructor's codes.
    static OperatoryMaintenanceBlock fromJson(const JsonValue& value);

    JsonObject toJson() const;
    QString canonicalJson() const;

    const QString& startDate() const { return _startDate; }
    const QString& endDate() const { return _endDate; }
    int startMinute() const { return _startMinute; }
    int endMinute() const { return _endMinute; }
    bool operator==(const OperatoryMaintenanceBlock& other) const { return canonicalJson() == other.canonicalJson(); }

private:
    QString _startDate;
    QString _endDate;
    int _startMinute;
    int _endMinute;
};
