/*
 * Holds a primary namespace and a list of further ones, and matches stored namespaces against both
 * by exact comparison.
 */
#include "utils/validated_tenant_identity.h"

ValidatedTenantIdentity::ValidatedTenantIdentity(QString primaryNamespace, QStringList furtherFingerprints)
    : _primaryNamespace(std::move(primaryNamespace))
{
    for (QString& fingerprint : furtherFingerprints) {
        // Keeps the first of any repeats, in order. The primary is not compared here, so
        // allFingerprints checks for it again.
        if (!_furtherFingerprints.contains(fingerprint))
            _furtherFingerprints.append(std::move(fingerprint));
    }
}

QStringList ValidatedTenantIdentity::allFingerprints() const
{
    QStringList all{_primaryNamespace};
    for (const QString& fingerprint : _furtherFingerprints) {
        if (!all.contains(fingerprint))
            all.append(fingerprint);
    }
    return all;
}

bool ValidatedTenantIdentity::matches(const QString& storedNamespace) const
{
    return storedNamespace == _primaryNamespace || _furtherFingerprints.contains(storedNamespace);
}
