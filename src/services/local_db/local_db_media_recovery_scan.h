#pragma once

#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"
#include "services/media/sync_media_recovery_candidate.h"

#include <QList>
#include <QString>
#include <optional>

class Database;
class LocalDbService;

// The start-up scan of the media recovery queue: every media file that a live record references
// (patient photos, documents, and every media field of the clinical-resource schemas) and that
// is missing here or holds other content than the record expects. Never yields the text-payload
// sentinel or a database file name, in any letter case.
class LocalDbMediaRecoveryScan {
public:
    explicit LocalDbMediaRecoveryScan(LocalDbService& service) : _service(service) {}

    QList<SyncMediaRecoveryCandidate> loadCandidates(Database& db,
                                                     const QList<ClinicalResourceSchemaMediaFields>& schemas) const;
    // False for the sentinel, unsafe paths and database files; without a hash, whether no file
    // is there; with one, whether no readable copy with that hash is there.
    bool mediaPathNeedsRecovery(const QString& path, const std::optional<QString>& expectedContentHash) const;

    // The media reference fields of the process's clinical-resource schemas.
    static QList<ClinicalResourceSchemaMediaFields> processMediaSchemas();

private:
    LocalDbService& _service;
};
