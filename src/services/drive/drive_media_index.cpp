#include "services/drive/drive_media_index.h"

#include "runtime/state_error.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

namespace {
void requireCurrent(const std::function<bool()>& isCurrent)
{
    if (!isCurrent || !isCurrent())
        throw StateError(QStringLiteral("drive_media_index_stale"));
}
}  // namespace

DriveMediaDescriptorPage DriveMediaIndex::descriptorPage(Database& db, const std::optional<QString>& afterObjectId,
                                                         const QString& clinicId, const std::function<bool()>& isCurrent,
                                                         const ClinicalDriveBindingIdentity& binding)
{
    requireCurrent(isCurrent);
    const auto rows = db.query(
        QStringLiteral("SELECT object_id, relative_path, content_hash, byte_length FROM drive_media_index "
                       "WHERE clinic_id = ? AND google_issuer = ? AND google_subject = ? AND binding_generation = ? "
                       "AND object_id > ? ORDER BY object_id ASC LIMIT ?"),
        {clinicId, binding.issuer, binding.subject, qint64(binding.bindingGeneration), afterObjectId.value_or(QString()),
         qint64(kPageSize + 1)});
    requireCurrent(isCurrent);
    DriveMediaDescriptorPage page;
    for (qsizetype i = 0; i < rows.size() && i < kPageSize; ++i) {
        DriveMediaDescriptor d;
        d.objectId = rows[i].at(0).toText();
        d.relativePath = rows[i].at(1).toText();
        d.contentHash = rows[i].at(2).toText();
        d.byteLength = rows[i].at(3).toInteger();
        (void)encodeDriveMediaDescriptor(d);  // refuses a row that is no valid descriptor
        page.descriptors.append(d);
    }
    if (rows.size() > kPageSize)
        page.nextCursor = page.descriptors.last().objectId;
    return page;
}
