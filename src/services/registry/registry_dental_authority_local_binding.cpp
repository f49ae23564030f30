#include "services/registry/registry_dental_authority_local_binding.h"

#include "runtime/argument_error.h"

#include <QRegularExpression>

bool RegistryDentalAuthorityLocalBinding::isCanonicalLowerUuid(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

RegistryDentalAuthorityLocalBinding RegistryDentalAuthorityLocalBinding::checked(QString clinicId, QString registryTenantId)
{
    if (!isCanonicalLowerUuid(clinicId))
        throw ArgumentError(QStringLiteral("clinicId"), QStringLiteral("Must be a canonical lower-case UUID."));
    if (!isCanonicalLowerUuid(registryTenantId))
        throw ArgumentError(QStringLiteral("registryTenantId"), QStringLiteral("Must be a canonical lower-case UUID."));
    return RegistryDentalAuthorityLocalBinding{std::move(clinicId), std::move(registryTenantId)};
}
