/*
 * Maps roles to the words kept in the roster; matching is case-sensitive, so "Doctor" reads back
 * as assistant.
 */
#include "services/clinic_users/clinic_role.h"

#include "runtime/text_utils.h"

QString ClinicRoles::wireName(ClinicRole role)
{
    return role == ClinicRole::doctor ? QStringLiteral("doctor") : QStringLiteral("assistant");
}

ClinicRole ClinicRoles::fromWire(const QString& text)
{
    return TextUtils::trim(text) == QLatin1String("doctor") ? ClinicRole::doctor : ClinicRole::assistant;
}
