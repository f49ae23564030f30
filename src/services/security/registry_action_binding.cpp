/*
 * Copies the digest view into owned bytes and then checks their length, so a snapshot() passes the
 * check again.
 */
#include "services/security/registry_action_binding.h"

#include "runtime/format_error.h"

RegistryActionBinding::RegistryActionBinding(RegistryActionPurpose purpose, QByteArrayView serverArgumentDigest)
    : _purpose(purpose), _digest(serverArgumentDigest.toByteArray())
{
    if (_digest.size() != 32)
        throw FormatError(QStringLiteral("invalid registry argument digest"));
}
