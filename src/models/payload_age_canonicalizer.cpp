/*
 * Holds one process-wide canonicalizer behind a mutex. Asking for it returns shared ownership, so
 * a caller's copy stays usable even if another thread installs a replacement meanwhile.
 */
#include "models/payload_age_canonicalizer.h"

#include "runtime/state_error.h"

#include <QMutex>

namespace {
QMutex g_mutex;
std::shared_ptr<const PayloadAgeCanonicalizer>& slot()
{
    static std::shared_ptr<const PayloadAgeCanonicalizer> canonicalizer;
    return canonicalizer;
}
}  // namespace

void PayloadAgeCanonicalizer::install(std::shared_ptr<const PayloadAgeCanonicalizer> canonicalizer)
{
    QMutexLocker lock(&g_mutex);
    slot() = std::move(canonicalizer);
}

std::shared_ptr<const PayloadAgeCanonicalizer> PayloadAgeCanonicalizer::installed()
{
    QMutexLocker lock(&g_mutex);
    // Installing null brings this error back.
    if (!slot())
        throw StateError(QStringLiteral("payload_age_contract_unavailable"));
    return slot();
}
