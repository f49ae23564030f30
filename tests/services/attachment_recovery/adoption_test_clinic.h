#pragma once

// A clinic device for attachment adoption: the media recovery device (encrypted database, the
// program's schema and media recovery composition, a Drive media backup folder), the program's
// adoption composition over it, a staff roster with a signed-in doctor who has a PIN, the
// privileged action guard's rig (presence key, registry session of an administrator of this
// clinic), and a transport lease bound to the session's Google account. The watchdog is a
// timer the test fires by hand.

#include "app/local_db_composition.h"
#include "runtime/secure_random.h"
#include "services/attachment_recovery/media_recovery_adoption_command.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_media_recovery_staging.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/privileged_guard_rig.h"
#include "services/storage_path_manager.h"
#include "support/media_clinic_device.h"
#include "support/wait_until.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDirIterator>
#include <QImage>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace adoptiontest {

inline const QString kDoctorPin = QStringLiteral("482916");
inline const QString kSubject = QStringLiteral("109876543210");

inline RegistrySession clinicSession(std::int64_t keyEpoch = 2)
{
    RegistrySession s = guardtest::adminSession();
    s.clinicId = media_clinic::kTenant;
    s.keyEpoch = keyEpoch;
    return s;
}

// The clinic's epoch key with its commitment (Drive objects are sealed only under a key whose
// commitment holds).
inline ActiveEpochKey epochKey()
{
    const QByteArray key(32, '\x42');
    return ActiveEpochKey(media_clinic::kTenant, 1, key, epochKeyCommitment(key, PointyCastleProtocolV2Crypto()));
}

inline QByteArray jpeg(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

struct Clinic {
    explicit Clinic(const QString& folder)
        : remote(std::make_shared<FolderMediaBackupRemote>(folder + QStringLiteral("/drive"), epochKey())),
          device(folder + QStringLiteral("/device"), QStringLiteral("d1d1d1d1-0000-4000-8000-000000000001"), clock, peers,
                 remote),
          rig([this] { return session; })
    {
        // As the program does once its database is open: the sealed media store works over it.
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*device.service));
        rig.arm();
        ClinicUserStore::Backend backend;
        backend.getSetting = [this](const QString& key) { return device.service->getSetting(key); };
        backend.saveSetting = [this](const QString& key, const QString& value) { device.service->saveSetting(key, value); };
        backend.bus = &device.bus;
        users = std::make_unique<ClinicUserStore>(backend, *clock);
        // A clinic opened again from its folder (another process) keeps its doctor.
        const QList<ClinicUser> roster = users->list();
        const auto known = std::find_if(roster.cbegin(), roster.cend(),
                                        [](const ClinicUser& u) { return u.name == QLatin1String("Dr Meera Iyer"); });
        doctor = known != roster.cend() ? *known
                                        : *users->save(std::nullopt, QStringLiteral("Dr Meera Iyer"), kDoctorPin, ClinicRole::doctor);
        signIn();
        lease();
        staging = std::make_shared<LocalDbMediaRecoveryStaging>(*device.service);
        services = LocalDbComposition::installAttachmentRecovery(*device.service, *device.recovery, *staging,
                                                                 device.authorization, [this] { return rig.lifecycle; });
        services.users = users.get();
        services.guard = &rig.guard;
        services.watchdogTimer = [shot = watchdog] { return std::make_unique<ManualTimer>(shot); };
    }
    ~Clinic()
    {
        QCoreApplication::processEvents();
        ClinicalMediaStore::bind(nullptr);
    }

    void signIn() { ASSERT_TRUE(users->signIn(doctor.id, kDoctorPin)); }
    void lease()
    {
        device.authorization.activateStrict(std::chrono::seconds(300), session.authorizationRevision,
                                            ClinicalDriveBindingIdentity{guardtest::kIssuer, kSubject,
                                                                         session.googleBindingGeneration});
    }
    std::unique_ptr<MediaRecoveryAdoptionCommand> command()
    {
        return std::make_unique<MediaRecoveryAdoptionCommand>(rig.lifecycle, services);
    }

    LocalDbService& db() { return *device.service; }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return device.count(sql, args); }

    // A patient whose profile photo path names a managed file without a recorded hash (an
    // original file is put there), and the path.
    QString patientWithUnhashedPhoto(const QString& name, QString* path, const QString& extension = QStringLiteral(".jpg"))
    {
        const QString number = db().patients().createPatient(
            SyncStoredRow{{QStringLiteral("patient_name"), name}, {QStringLiteral("mobile_number"), QStringLiteral("9876543210")}});
        *path = db().storagePaths().generateRelativePath(QStringLiteral("photo") + extension, number, QStringLiteral("images"));
        writeOriginal(*path, jpeg(40, 30, Qt::darkGray));
        db().patients().upsertPatient(SyncStoredRow{{QStringLiteral("patient_number"), number},
                                                    {QStringLiteral("patient_name"), name},
                                                    {QStringLiteral("profile_photo_path"), *path}});
        return number;
    }
    // A document of the patient whose file path names a managed file without a recorded hash.
    QString unhashedDocument(const QString& patient, const QString& path, const QString& fileName)
    {
        const QString id = SecureRandom::uuidV4();
        if (!QFileInfo::exists(device.fileOf(path)))
            writeOriginal(path, jpeg(40, 30, Qt::darkGreen));
        EXPECT_TRUE(db().localDocuments().saveLocalDocument(QStringLiteral("report"), fileName, path, id, patient,
                                                             QStringLiteral("scan")));
        return id;
    }
    void writeOriginal(const QString& path, const QByteArray& bytes)
    {
        ClinicalMediaStore::writeFile(device.fileOf(path), path, bytes);
        originals.insert(path, ClinicalMediaStore::readFile(device.fileOf(path), path)->toByteArray());
    }
    // The Drive copy of a path in the local index (and its object on the Drive folder).
    DriveMediaDescriptor index(const QString& path, const QByteArray& plaintext)
    {
        DriveMediaDescriptor d{SecureRandom::uuidV4(), path, clinicalMediaContentHash(plaintext), plaintext.size()};
        remote->plantObject(d.objectId, plaintext);
        device.db()->execute(
            QStringLiteral("INSERT INTO drive_media_index (clinic_id, google_issuer, google_subject, binding_generation, "
                           "relative_path, content_hash, byte_length, object_id) VALUES (?, ?, ?, 1, ?, ?, ?, ?)"),
            {media_clinic::kTenant, guardtest::kIssuer, kSubject, d.relativePath, d.contentHash, d.byteLength, d.objectId});
        return d;
    }
    // Every media file under the data root (relative paths).
    QStringList mediaFiles()
    {
        QStringList out;
        const QString root = device.root() + u'/';
        QDirIterator it(device.root(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (file.contains(QLatin1String("/images/")) || file.contains(QLatin1String("/documents/")))
                out.append(file.mid(root.size()));
        }
        out.sort();
        return out;
    }
    bool originalsUntouched()
    {
        for (auto it = originals.cbegin(); it != originals.cend(); ++it) {
            const auto now = ClinicalMediaStore::readFile(device.fileOf(it.key()), it.key());
            if (!now || now->toByteArray() != it.value())
                return false;
        }
        return true;
    }
    qint64 stagingRecords()
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key GLOB "
                                    "'media_recovery_adoption_staging_v1:*'"));
    }
    qint64 adoptionLogs()
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM access_log WHERE action = 'adopt_recovered_media'"));
    }
    void deliverEvents()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(guardtest::kNow);
    std::shared_ptr<media_clinic::Peers> peers =
        std::make_shared<media_clinic::Peers>(QSet<QString>{QStringLiteral("d1d1d1d1-0000-4000-8000-000000000001")});
    std::shared_ptr<FolderMediaBackupRemote> remote;
    media_clinic::Device device;
    RegistrySession session = clinicSession();
    guardtest::Rig rig;
    std::unique_ptr<ClinicUserStore> users;
    ClinicUser doctor;
    std::shared_ptr<LocalDbMediaRecoveryStaging> staging;
    std::shared_ptr<ManualShot> watchdog = std::make_shared<ManualShot>();
    MediaRecoveryAdoptionCommand::Services services;
    QMap<QString, QByteArray> originals;
};

}  // namespace adoptiontest
