/*
 * Turns media files into sealed Drive objects and back. Each operation works on its own copy of
 * the parts, notes the lease generation, and checks it again after the slow steps, so that no
 * result is handed over under another lease. Files are reached by path through upload and
 * download, or by object id through indexedDescriptors and then downloadObject. The object id
 * given when sealing must be given again when opening.
 */
#include "services/drive/drive_media_backup_remote.h"

#include "runtime/state_error.h"
#include "services/drive/drive_indexed_media_erasure.h"
#include "services/drive/drive_sync_cipher.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/drive/media_backup_locator.h"
#include "services/perf/clinical_stall_watch.h"
#include "services/security/drive_object_crypto.h"
#include "services/security/drive_object_rejected.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <QCryptographicHash>
#include <QRegularExpression>

// An operation already running keeps the copy it took. That copy shares ownership of the client
// and the cipher, but `access` and `authorization` are plain pointers and must outlive any
// operation that uses them.
void DriveMediaBackupRemote::configure(Parts parts)
{
    std::lock_guard lock(_mutex);
    _parts = std::move(parts);
}

DriveMediaBackupRemote::Parts DriveMediaBackupRemote::parts() const
{
    std::lock_guard lock(_mutex);
    return _parts;
}

QString DriveMediaBackupRemote::objectIdFor(const QString& relativePath)
{
    return QStringLiteral("media/") +
           QString::fromLatin1(QCryptographicHash::hash(relativePath.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The + 2 rounds the division by three up. With the present limit: 15,728,640 + 64 + 2 =
// 15,728,706, a third of it is 5,242,902, times four is 20,971,608, and with 65,536 added the
// bound is 21,037,144 bytes.
qint64 DriveMediaBackupRemote::maximumSealedBytes()
{
    // base64url of the plaintext and its tag, and 64 KiB for the envelope's other fields.
    return (kMaximumPlainBytes + 64 + 2) / 3 * 4 + 65'536;
}

QString DriveMediaBackupRemote::requireClinicCode(const Parts& p, const char* action)
{
    // A code of blanks only counts as missing. The action word goes into the error text and
    // nowhere else.
    const QString code = p.clinicCode ? p.clinicCode().trimmed() : QString();
    if (code.isEmpty())
        throw StateError(QStringLiteral("Cannot ") + QLatin1String(action) + QStringLiteral(" media without unlock code"));
    return code;
}

bool DriveMediaBackupRemote::connected() const
{
    const Parts p = parts();
    // Asks for more than the transfers do: `access` must be set and hold a credential, while
    // upload and download go without that test.
    if (!p.client || !p.cipher || !p.access || !p.authorization || !p.authorization->isAuthorized())
        return false;
    return p.access->currentAccessCredential().has_value();
}

bool DriveMediaBackupRemote::upload(const QString& relativePath, QByteArrayView plaintext)
{
    const Parts p = parts();
    if (!p.client || !p.cipher || !p.authorization)
        return false;
    // Missing parts and sizes out of bounds answer false; a missing lease or clinic code, tested
    // next, throws. Callers have to handle both.
    if (relativePath.isEmpty() || plaintext.isEmpty() || plaintext.size() > kMaximumPlainBytes)
        return false;
    const std::uint64_t lease = p.authorization->requireCurrent();
    const QString code = requireClinicCode(p, "encrypt");
    // The clinic code plays no part in the sealing here; it only forms the name the object is
    // stored under.
    const QByteArray sealed = ClinicalStallWatch::guard(QStringLiteral("media-backup-encrypt"), [&] {
        return p.cipher->seal(DriveObjectKind::media, objectIdFor(relativePath), plaintext);
    });
    p.authorization->ensureCurrent(lease);
    // Under its sealed name: Drive's listing shows neither the storage key nor the patient.
    const bool stored = p.client->uploadFile(MediaBackupLocator::sealed(relativePath, code), sealed);
    // A lease that moved during the request raises here even if Drive stored the object, so
    // success is not reported under a lease that is gone.
    p.authorization->ensureCurrent(lease);
    return stored;
}

std::optional<SecureBuffer> DriveMediaBackupRemote::download(const QString& relativePath)
{
    const Parts p = parts();
    // Without its Drive parts it is the remote of a device with no Drive account.
    if (!p.client || !p.cipher || !p.authorization)
        return std::nullopt;
    if (relativePath.isEmpty())
        return std::nullopt;
    const std::uint64_t lease = p.authorization->requireCurrent();
    const QString code = requireClinicCode(p, "decrypt");
    // A failure to fetch throws; only an absent object is "none". The sealed name first, then the
    // names earlier builds gave it (the current locator, then the older one).
    std::optional<QByteArray> sealed;
    // The first name that yields an object ends the search, even if that object is empty; an empty
    // one is then answered as none and the later names are not tried.
    for (const QString& name : {MediaBackupLocator::sealed(relativePath, code), MediaBackupLocator::current(relativePath, code),
                                MediaBackupLocator::legacy(relativePath)}) {
        sealed = p.client->downloadFile(name, maximumSealedBytes(), true);
        p.authorization->ensureCurrent(lease);
        if (sealed)
            break;
    }
    if (!sealed || sealed->isEmpty())
        return std::nullopt;
    // The content decides the cipher: a drive-v4 envelope, or an object of the older media cipher.
    SecureBuffer plain = ClinicalStallWatch::guard(QStringLiteral("media-backup-decrypt"), [&] {
        // No readable epoch means the older cipher, which needs the clinic code and the path; the
        // newer one needs the epoch and the object id.
        const std::optional<qint64> epoch = readDriveEnvelopeEpoch(*sealed);
        return epoch ? p.cipher->open(*sealed, *epoch, DriveObjectKind::media, objectIdFor(relativePath))
                     : _legacy.open(code, relativePath, *sealed);
    });
    SecureBuffer::wipe(*sealed);
    p.authorization->ensureCurrent(lease);
    // A plaintext out of bounds opened correctly: it is returned for the restore to refuse its
    // publication, not reported as a failed transfer.
    return plain;
}

QList<DriveMediaDescriptor> DriveMediaBackupRemote::indexedDescriptors(const QString& relativePath)
{
    const Parts p = parts();
    // No index is an ordinary state and gives an empty list, whereas a lease without a Drive
    // binding is refused with an exception, so the caller does not take it for "no descriptors".
    if (!p.client || !p.cipher || !p.authorization || !p.indexDescriptors)
        return {};
    const std::uint64_t lease = p.authorization->requireCurrent();
    const std::optional<ClinicalDriveBindingIdentity> binding = p.authorization->driveBindingIdentity();
    if (!binding || !p.authorizedClinicId)
        throw ClinicalTransportAuthorizationRequired();
    const QString clinicId = p.authorizedClinicId();
    p.authorization->ensureCurrent(lease);
    QList<DriveMediaDescriptor> found = p.indexDescriptors(clinicId, *binding, relativePath);
    p.authorization->ensureCurrent(lease);
    return found;
}

std::optional<SecureBuffer> DriveMediaBackupRemote::downloadObject(const QString& objectId)
{
    // The third group must start with 4 and the fourth with 8, 9, a or b; upper-case digits do not
    // match. The id becomes part of an object name, so it is tested before any request.
    static const QRegularExpression uuidV4(
        QStringLiteral("^[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89ab][a-f0-9]{3}-[a-f0-9]{12}$"));
    const Parts p = parts();
    if (!p.client || !p.cipher || !p.authorization)
        return std::nullopt;
    if (!uuidV4.match(objectId).hasMatch())
        throw DriveObjectRejected();
    const std::uint64_t lease = p.authorization->requireCurrent();
    std::optional<QByteArray> sealed =
        p.client->downloadFile(DriveIndexedMediaErasure::mediaObjectName(objectId), maximumSealedBytes(), true);
    p.authorization->ensureCurrent(lease);
    if (!sealed || sealed->isEmpty())
        return std::nullopt;
    const std::optional<qint64> epoch = readDriveEnvelopeEpoch(*sealed);
    // Objects under an opaque id have no older form, so there is no fallback to the legacy cipher
    // as in download().
    if (!epoch)
        throw DriveObjectRejected();
    // Bound to the object id itself and not to the hash of a path, so objectIdFor() would give the
    // wrong id here.
    SecureBuffer plain = p.cipher->open(*sealed, *epoch, DriveObjectKind::media, QStringLiteral("media/") + objectId);
    SecureBuffer::wipe(*sealed);
    p.authorization->ensureCurrent(lease);
    // Unlike download(), this refuses an empty or oversized plaintext itself.
    if (plain.size() == 0 || qsizetype(plain.size()) > kMaximumPlainBytes)
        throw DriveObjectRejected();
    return plain;
}
