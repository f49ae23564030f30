#pragma once

#include "services/backup/clinic_restore_media_candidate.h"

class ClinicBackupV2Staging;
class Database;
class LocalDbService;

// The store's side of a full archive's media: the candidates a restored working copy needs
// (each re-staged in its final on-disk form), and, once the restored database is open, the
// proof that every installed file is the staged one, recorded as this device's publication.
class LocalDbFullRestoreMedia {
public:
    LocalDbFullRestoreMedia() = delete;

    static constexpr qint64 kMaxMediaBytes = qint64(1) << 40;

    // The media the working copy (after its merges) refers to, in path order; the staging
    // must outlive the stream.
    static ClinicRestoreMediaCandidates candidates(ClinicBackupV2Staging& staging, Database& workingCopy);
    // Records a publication row for each installed file (a file kept unsealed clears its row);
    // answers how many files were proved. The staging's verification codes propagate.
    static int recordPublications(ClinicBackupV2Staging& staging, LocalDbService& service, Database& live);
};
