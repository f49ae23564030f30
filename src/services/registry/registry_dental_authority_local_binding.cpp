/*
 * Turns stored settings into a pair of clinic and registry tenant ids: fromSettings() reads and
 * trims them, then checked() throws unless both match the lower-case UUID pattern.
 */
#include "services/registry/registry_dental_authority_local_binding.h"

#include "services/registry/registry_session_invalid.h"

#include <QRegularExpression>

bool RegistryDentalAuthorityLocalBinding::isCanonicalLowerUuid(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

RegistryDentalAuthorityLocalBinding RegistryDentalAuthorityLocalBinding::checked(QString registryTenantId, QString clinicId)
{
    if (!isCanonicalLowerUuid(clinicId) || !isCanonicalLowerUuid(registryTenantId))
        throw RegistrySessionInvalid(QStringLiteral("dental_authority_binding"));
    // The fields are initialised clinic first, the reverse of the parameter order; both are
    // QString, so a swap would still compile.
    return RegistryDentalAuthorityLocalBinding{std::move(clinicId), std::move(registryTenantId)};
}

std::optional<RegistryDentalAuthorityLocalBinding> RegistryDentalAuthorityLocalBinding::fromSettings(
    const std::function<std::optional<QString>(const QString& key)>& setting)
{
    const auto read = [&](const char* key) { return setting(QLatin1String(key)).value_or(QString()).trimmed(); };
    const QString clinic = read("local_data_tenant_namespace");
    QString tenant = read("license_id");
    // A license_id that is absent or blank falls back to registry_tenant_id; a malformed one does
    // not, and makes checked() throw.
    if (tenant.isEmpty())
        tenant = read("registry_tenant_id");
    if (clinic.isEmpty() || tenant.isEmpty())
        return std::nullopt;
    return checked(tenant, clinic);
}
