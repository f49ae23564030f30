/*
 * Derives a fingerprint from a namespace by its shape, and builds a reader's accepted list through
 * that same function, so both sides agree on each value.
 */
#include "services/backup/clinic_backup_fingerprint.h"

#include "runtime/secure_random.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"

namespace {
bool isLowerHex64(const QString& s)
{
    if (s.size() != 64)
        return false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}
}  // namespace

QString ClinicBackupFingerprint::fromNamespace(const QString& tenantNamespace)
{
    // Surrounding whitespace is dropped first, so it never changes the fingerprint.
    const QString ns = tenantNamespace.trimmed();
    if (isLowerHex64(ns))
        return ns;
    // An upper-case UUID is refused rather than folded to lower case.
    if (SecureRandom::isCanonicalUuid(ns) && ns == ns.toLower())
        return ProtocolV2Framing::hexLower(
            CryptoPrimitives::sha256(QByteArrayLiteral("halvyra-backup-clinic-fingerprint-v1:") + ns.toUtf8()));
    return QString();
}

QStringList ClinicBackupFingerprint::acceptedFor(const QString& primaryNamespace, const QStringList& aliases)
{
    QStringList out;
    const auto add = [&](const QString& ns) {
        const QString fp = fromNamespace(ns);
        // An alias that repeats the primary namespace adds nothing, and the primary's fingerprint,
        // when it has one, stays first.
        if (!fp.isEmpty() && !out.contains(fp))
            out << fp;
    };
    add(primaryNamespace);
    for (const QString& alias : aliases)
        add(alias);
    return out;
}
