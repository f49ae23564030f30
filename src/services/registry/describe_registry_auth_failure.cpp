/*
 * Takes a HalvyraError's message() or another exception's what() and reduces it to one bounded
 * line.
 */
#include "services/registry/describe_registry_auth_failure.h"

#include "runtime/halvyra_error.h"


QString describeRegistryAuthFailure(const std::exception& failure)
{
    const auto* known = dynamic_cast<const HalvyraError*>(&failure);
    const QString raw = known ? known->message() : QString::fromUtf8(failure.what());
    QString text = raw.simplified();
    if (text.isEmpty())
        text = HalvyraError::typeNameOf(failure);
    // The ellipsis counts: 201 characters become 199 plus one, 200 in all.
    if (text.size() > 200)
        text = text.left(199) + QChar(0x2026);
    return text;
}
