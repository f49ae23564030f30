/*
 * Holds the known statuses in a function-local static, built on the first call, so later calls
 * return a reference to the same list.
 */
#include "services/registry/registry_enrollment_result.h"

const QStringList& RegistryEnrollmentResult::statuses()
{
    static const QStringList list{QStringLiteral("pending"),  QStringLiteral("envelopePending"), QStringLiteral("authorized"),
                                  QStringLiteral("draining"), QStringLiteral("denied"),          QStringLiteral("revoked"),
                                  QStringLiteral("snapshotRequired")};
    return list;
}
