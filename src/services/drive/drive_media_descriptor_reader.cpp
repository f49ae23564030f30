/*
 * Turns sealed Drive files into checked media descriptors, throwing when a file fails a check.
 * Files arrive from the clinic-wide listing in discover or singly through readObservedFile; either
 * way the object id comes from the file's name and goes to read, which downloads, opens and
 * decodes. The lease generation is taken at the start and compared again after the slow steps, so
 * nothing obtained under a lapsed lease is handed on.
 */
#include "services/drive/drive_media_descriptor_reader.h"

#include "runtime/format_error.h"
#include "runtime/secure_buffer.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/drive_sync_cipher.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/security/drive_object_crypto.h"
#include "services/security/drive_object_rejected.h"
#include "services/transport/clinical_transport_authorization.h"
#include "utils/identifier_validators.h"

#include <QRegularExpression>

namespace {
// Group 1 is the object id that readObservedFile passes to read:
// "media_descriptors/v1/0a1b2c3d-1111-4222-8333-444455556666.json" gives
// "0a1b2c3d-1111-4222-8333-444455556666".
const QRegularExpression& descriptorName()
{
    static const QRegularExpression re(QStringLiteral(
        "^media_descriptors/v1/([a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89ab][a-f0-9]{3}-[a-f0-9]{12})\\.json$"));
    return re;
}

bool isObjectId(const QString& id)
{
    static const QRegularExpression re(
        QStringLiteral("^[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89ab][a-f0-9]{3}-[a-f0-9]{12}$"));
    return re.match(id).hasMatch();
}

bool isDriveFileId(const QString& id)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,256}$"));
    return re.match(id).hasMatch();
}

void requireClinic(const QString& clinicId)
{
    if (!IdentifierValidators::isCanonicalLowercaseUuid(clinicId))
        throw DriveObjectRejected();
}
}  // namespace

DriveMediaDescriptorReader::DriveMediaDescriptorReader(const DriveSyncCipher& cipher, GoogleDriveBackupService& client,
                                                       ClinicalTransportAuthorization& lease)
    : _cipher(cipher), _client(client), _lease(lease)
{
}

QString DriveMediaDescriptorReader::descriptorLabel(const QString& objectId)
{
    return QStringLiteral("media-descriptor/") + objectId;
}

void DriveMediaDescriptorReader::discover(const QString& clinicId,
                                          const std::function<void(const DriveMediaDescriptor&)>& visitor)
{
    requireClinic(clinicId);
    const std::uint64_t generation = _lease.requireCurrent();
    const GoogleDriveBackupService::Properties filter{{QStringLiteral("kind"), QString::fromLatin1(kKind)},
                                                      {QStringLiteral("clinic_id"), clinicId}};
    _client.clearLastError();
    _client.visitAppDataFiles(filter, [&](const QList<GoogleDriveAppDataFile>& page) {
        for (const GoogleDriveAppDataFile& file : page) {
            _lease.ensureCurrent(generation);
            const DriveMediaDescriptor d = readObservedFile(clinicId, file);
            // Checked on both sides of the visitor: before it, so that it does not act on a
            // descriptor whose lease ended during the download, and after it, because the
            // visitor's own work can outlast the lease.
            _lease.ensureCurrent(generation);
            visitor(d);
            _lease.ensureCurrent(generation);
        }
    });
    // With no matching files the checks in the loop do not run, so this one covers an empty
    // listing.
    _lease.ensureCurrent(generation);
}

DriveMediaDescriptor DriveMediaDescriptorReader::readObservedFile(const QString& clinicId,
                                                                  const GoogleDriveAppDataFile& file)
{
    requireClinic(clinicId);
    const std::optional<QString> logical = DriveObjectNames::logicalNameFromDriveName(file.name);
    const QRegularExpressionMatch m = logical ? descriptorName().match(*logical) : QRegularExpressionMatch();
    // The properties are compared here even though discover already filters by them, because a
    // file handed straight to readObservedFile has not passed that filter. A name with no logical
    // form leaves an empty match and is refused too.
    if (!m.hasMatch() || file.property(QStringLiteral("kind")) != QLatin1String(kKind) ||
        file.property(QStringLiteral("clinic_id")) != clinicId)
        throw DriveObjectRejected();
    return read(file.id, m.captured(1));
}

DriveMediaDescriptor DriveMediaDescriptorReader::read(const QString& driveFileId, const QString& objectId)
{
    if (!isDriveFileId(driveFileId) || !isObjectId(objectId))
        throw DriveObjectRejected();
    const std::uint64_t generation = _lease.requireCurrent();
    std::optional<QByteArray> sealed = _client.downloadFileById(driveFileId, kMaximumObjectBytes);
    _lease.ensureCurrent(generation);
    if (!sealed || sealed->isEmpty() || sealed->size() > kMaximumObjectBytes)
        throw DriveObjectRejected();
    // Declared after the downloaded bytes, so it is destroyed before them and wipes them on return
    // and on every throw below.
    struct Wipe {
        QByteArray& bytes;
        ~Wipe() { SecureBuffer::wipe(bytes); }
    } wipeSealed{*sealed};
    // The epoch is read from the envelope before anything is decrypted, since open needs it to be
    // told which epoch to use.
    const std::optional<qint64> epoch = readDriveEnvelopeEpoch(*sealed);
    if (!epoch)
        throw DriveObjectRejected();
    SecureBuffer plain;
    try {
        // The label is built from the id in the file's name, not from the content. Only
        // FormatError becomes a rejection; other failures keep their own type, so callers can tell
        // them apart.
        plain = _cipher.open(*sealed, *epoch, DriveObjectKind::mediaDescriptor, descriptorLabel(objectId));
    } catch (const FormatError&) {
        throw DriveObjectRejected();
    }
    _lease.ensureCurrent(generation);
    DriveMediaDescriptor d;
    try {
        d = decodeDriveMediaDescriptor(plain.view());
    } catch (const FormatError&) {
        throw DriveObjectRejected();
    }
    plain.clear();
    // The id inside the descriptor must equal the one in the name, as the index later stores the
    // row under the inner id.
    if (d.objectId != objectId)
        throw DriveObjectRejected();
    _lease.ensureCurrent(generation);
    return d;
}
