#pragma once

#include "runtime/secure_buffer.h"
#include "services/backup/clinic_backup_report.h"
#include "services/backup/clinic_full_backup_exporter.h"

#include <QString>
#include <atomic>
#include <functional>
#include <optional>

class ClinicalCanonicalDatabaseExportAuthorization;
class LocalDbService;

// The backups of the clinic database service: the passphrase export (".hvdb"), the full
// export (".hvbackup") and the check of either kind of file. Every export first redeems
// the caller's backup authorization; the full export then pins the open database and its
// binding, and the device's authorised and administrator standing once the sensitive caches
// have been cleared, and stops at its next step when any of them moves
// ("backup_authority_changed"). One full export runs at a time.
class LocalDbClinicBackup {
public:
    static const QString kNotAvailable;  // "Backups are not available on this platform."
    // The check's answer for a full backup of another clinic that passes (ok, with this message).
    static const QString kOtherClinic;

    explicit LocalDbClinicBackup(LocalDbService& service) : _service(service) {}

    ClinicBackupReport exportClinicTo(const QString& destination,
                                      ClinicalCanonicalDatabaseExportAuthorization& authorization,
                                      const QString& passphrase);
    // ClinicRestoreInProgressException while a full export or a restore runs; the
    // authorization's refusal; PrivilegedActionDenied "backup_authority_changed".
    ClinicFullBackupExportReport exportFullClinicTo(const QString& destination,
                                                    ClinicalCanonicalDatabaseExportAuthorization& authorization,
                                                    const QString& passphrase,
                                                    std::function<void(ClinicFullBackupExporter::Inputs&)> adjust = {});
    // A full archive's own failures are thrown (their codes), and so is a media set that is not
    // exactly what its database refers to ("media_manifest_required_media_missing",
    // "clinic_backup_v2_media_set"); StateError "backup_verification_clinic_changed" when the
    // live database was rebound meanwhile.
    ClinicBackupReport verifyClinicBackup(const QString& path, bool fullArchive, const QString& passphrase);
    static bool isFullClinicBackup(const QString& path);

    // Removes what an interrupted export or check left in the data root; returns the count.
    int removeLeftovers();
    bool isFullExportRunning() const { return _fullExportRunning.load(); }

    // The plaintext of one media file for the archive (with ".partial" for a provider
    // signature whose final file is not there yet).
    ClinicBackupV2Source::ChunkSource fullBackupMediaStream(const QString& relativePath,
                                                             const std::function<void()>& checkCurrent);

private:
    struct Identity {
        SecureBuffer key;
        QString path;
        QString root;
    };
    std::optional<Identity> _liveIdentity();

    LocalDbService& _service;
    std::atomic<bool> _fullExportRunning{false};
};
