#pragma once

#include <QString>

// The role of a member of the clinic's staff on this device, in this order.
enum class ClinicRole { doctor, assistant };

namespace ClinicRoles {
// "doctor", "assistant".
QString wireName(ClinicRole role);
// The role whose wire name equals the trimmed text; anything else is `assistant`.
ClinicRole fromWire(const QString& text);
}  // namespace ClinicRoles

// The guarded actions of a gated device.
enum class ClinicCapability { changeRetentionPolicy, deletePatientRecord, exportPatientRecord, manageUsers, viewFinancialTotals };
