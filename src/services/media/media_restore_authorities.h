#pragma once

#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"
#include "services/media/media_restore_authority.h"
#include "services/media/media_store_context.h"

#include <QList>
#include <QString>
#include <optional>

class Database;

// One live record that names a media path, as the owner query reads it.
struct MediaOwnerRow {
    QString ownerType;   // "patient", "document" or "clinical_resource"
    QString ownerId;
    QString ownerField;
    std::optional<QString> patientId;
    std::optional<QString> contentHash;
    std::optional<QString> eventId;
    std::optional<qint64> isTombstone;
    std::optional<QString> ownerNamespace;
};

// Who owns a media path right now and whether a file that arrived from outside the normal
// filing path (a Drive restore, a peer's file, an adoption) may be put there: the media restore
// authority of the path. Every use re-reads the owners inside the caller's transaction and
// compares them with the capture, so nothing is published for an owner that changed, was
// deleted or erased, or moved to another database in between.
class MediaRestoreAuthorities {
public:
    explicit MediaRestoreAuthorities(MediaStoreContext context);

    // None for every failure: no binding or lifecycle, a path whose patient cannot be told, no
    // live owner, an owner without current sync state, owners that disagree, an erased patient.
    std::optional<MediaRestoreAuthority> captureMediaRestoreAuthority(const QString& relativePath) const;

    // Every live record that names the path (patient photos, documents, and one arm per media
    // field of the clinical-resource schemas), ordered by type, id and field.
    static QList<MediaOwnerRow> acceptedMediaOwners(Database& executor, const QString& path,
                                                    const QList<ClinicalResourceSchemaMediaFields>& schemas);
    // The text a set of owner rows is compared by.
    static QString signatureOf(const QList<MediaOwnerRow>& rows);

private:
    std::optional<MediaRestoreAuthority> captureProviderSignature(const QString& relativePath,
                                                                  const MediaStoreContext::Snapshot& snapshot,
                                                                  const QStringList& storageKeys) const;

    MediaStoreContext _context;
};
