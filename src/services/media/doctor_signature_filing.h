#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Database;
class DoctorProfile;
class LocalDbService;

// The doctor's own signature image, kept the way the clinic keeps a provider's signature: a
// sealed media file under the provider-signature path of the clinic's doctor (its name a digest
// of the clinic's storage key, the provider, and the image's SHA-256), named by the complete
// provider profile of a filing intent in the provider signature filing journal. The full backup
// carries the file because the journal vouches for it, and a restore moves the journal with it.
//
// The clinic has one doctor profile, so one provider ("clinic-doctor") and one filing record
// ("clinic-doctor-signature"); filing again replaces the record's intent (and its file),
// removing records the filing's abandonment, after which nothing vouches for the old file and it
// is deleted. Every call runs off the UI thread and may throw.
class DoctorSignatureFiling {
public:
    static const QString kProviderId;       // "clinic-doctor"
    static const QString kResourceId;       // "clinic-doctor-signature"
    static const QString kProfileRecordId;  // "clinic-doctor-profile", the record the filing corrects
    // The picture kept: at most this size (larger ones are scaled down), always a PNG.
    static constexpr int kMaximumWidth = 1200;
    static constexpr int kMaximumHeight = 480;
    // What a picked file may weigh before it is read.
    static constexpr qint64 kMaximumSourceBytes = 15 * 1024 * 1024;

    struct Dependencies {
        // The open clinic database (null: closed).
        std::function<std::shared_ptr<Database>()> database;
        // The clinic's current media storage key and the bound tenant namespace; each throws
        // while the device is not bound to a clinic.
        std::function<QString()> storageKey;
        std::function<QString()> tenantNamespace;
        std::function<QString(const QString& relativePath)> toLocalPath;
    };

    explicit DoctorSignatureFiling(Dependencies dependencies);
    // Over the clinic database service: its database, the storage key its paths use, the bound
    // tenant namespace (as the full backup reads it) and its path resolution.
    static Dependencies overLocalDb(LocalDbService& db);

    // The picture in a file the doctor chose (PNG, JPEG, BMP or WebP), turned upright, scaled to
    // fit the bounds and made a PNG. StateError "doctor_signature_unreadable" when it is no
    // picture, "doctor_signature_too_large" for a file over kMaximumSourceBytes.
    static QByteArray pngFromFile(const QString& file);
    static QByteArray pngFromImage(QImage image);

    // Files the picture as the doctor's signature. The profile must name the doctor and their
    // registration number (StateError "doctor_signature_needs_registration"); its other fields
    // go into the provider profile as the filing carries it. Answers the signature's path.
    QString file(const QByteArray& png, const DoctorProfile& profile) const;
    // The picture filed (none when nothing is filed or the filing was given up). A journal row
    // or file that does not read back passes its failure on.
    std::optional<QImage> current() const;
    // The path of the file filed, none when nothing is.
    std::optional<QString> currentPath() const;
    // Gives the filing up and deletes its file; nothing when nothing is filed.
    void remove() const;

private:
    std::shared_ptr<Database> open() const;

    Dependencies _deps;
};
