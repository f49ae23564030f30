/*
 * Keeps two process-wide codec slots behind one read-write lock: the install calls fill them and
 * the forwarding calls use them. A forwarding call copies its slot under the read lock and runs
 * the copy after release, so a slow codec does not hold up an install and a codec may call back
 * into this class.
 */
#include "services/sync/sync_payload_dependencies.h"

#include "runtime/unsupported_error.h"

#include <QReadWriteLock>

namespace {
QReadWriteLock g_lock;
SyncPayloadDependencies::OptOutCanonicalizer g_optOut;
SyncPayloadDependencies::OpaqueExtensionsDecoder g_extensions;

[[noreturn]] void unavailable() { throw UnsupportedError(QStringLiteral("sync_payload_codec_unavailable")); }
} // namespace

void SyncPayloadDependencies::installOptOutCanonicalizer(OptOutCanonicalizer canonicalizer)
{
    QWriteLocker lock(&g_lock);
    g_optOut = std::move(canonicalizer);
}

void SyncPayloadDependencies::installOpaqueExtensionsDecoder(OpaqueExtensionsDecoder decoder)
{
    QWriteLocker lock(&g_lock);
    g_extensions = std::move(decoder);
}

QString SyncPayloadDependencies::canonicalizeOptOut(const QString& text)
{
    OptOutCanonicalizer f;
    {
        QReadLocker lock(&g_lock);
        f = g_optOut;
    }
    // An empty slot is refused here, because calling an empty std::function would throw
    // std::bad_function_call instead.
    if (!f)
        unavailable();
    return f(text);
}

JsonObject SyncPayloadDependencies::decodeOpaqueExtensions(const std::optional<QString>& text)
{
    OpaqueExtensionsDecoder f;
    {
        QReadLocker lock(&g_lock);
        f = g_extensions;
    }
    if (!f)
        unavailable();
    return f(text);
}
