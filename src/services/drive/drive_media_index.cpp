/*
 * Reads and writes the rows of drive_media_index, keeping each object id tied to one clinic,
 * binding, path and content. Reads select by clinic and binding and rebuild descriptors through
 * fromRow, which validates every row it returns. Writes validate the descriptor first, then do
 * their work in a transaction. The caller's check surrounds the database work, so a result is not
 * returned after the caller's state has gone stale.
 */
#include "services/drive/drive_media_index.h"

#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "services/security/drive_object_rejected.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"
#include "utils/identifier_validators.h"

namespace {
// A missing check counts as stale, so a caller that passes an empty function gets the StateError
// instead of unchecked access.
void requireCurrent(const std::function<bool()>& isCurrent)
{
    if (!isCurrent || !isCurrent())
        throw StateError(QStringLiteral("drive_media_index_stale"));
}

// Throws DriveObjectRejected for a descriptor that breaks any rule; its encoding is wiped at once.
void validate(const DriveMediaDescriptor& d)
{
    // Encoding is used purely as the rule check: the encoder throws for an invalid descriptor, and
    // its output is not needed.
    QByteArray encoded = encodeDriveMediaDescriptor(d);
    SecureBuffer::wipe(encoded);
}

bool isText(const SqlValue& v)
{
    return v.type() == SqlValue::Type::Text;
}

bool isInteger(const SqlValue& v)
{
    return v.type() == SqlValue::Type::Integer;
}

// Expects the column order of kColumns. Types are tested before conversion because an ordinary
// SQLite column can hold a value of another type than declared. The rebuilt descriptor then passes
// the same validation as an imported one.
DriveMediaDescriptor fromRow(const SqlRow& row)
{
    DriveMediaDescriptor d;
    if (!isText(row.at(0)) || !isText(row.at(1)) || !isText(row.at(2)) || !isInteger(row.at(3)))
        throw DriveObjectRejected();
    d.objectId = row.at(0).toText();
    d.relativePath = row.at(1).toText();
    d.contentHash = row.at(2).toText();
    d.byteLength = row.at(3).toInteger();
    validate(d);
    return d;
}

// Run before a row is written, so stored rows carry a well-formed binding. The subject must be 1
// to 255 characters long with no space at either end: "1234" passes, "1234 " does not. The reads
// and forgetDeletedDescriptor use the binding just as values to match.
void requireBinding(const QString& clinicId, const ClinicalDriveBindingIdentity& binding)
{
    const bool clinic = IdentifierValidators::isCanonicalLowercaseUuid(clinicId);
    const bool issuer = binding.issuer == QLatin1String(DriveMediaIndex::kGoogleIssuer);
    const bool subject = !binding.subject.isEmpty() && binding.subject.size() <= 255 &&
                         binding.subject.trimmed() == binding.subject;
    if (!clinic || !issuer || !subject || binding.bindingGeneration <= 0)
        throw DriveObjectRejected();
}

// fromRow reads these by position, so a change of order here must be made there as well.
const QString kColumns = QStringLiteral("object_id, relative_path, content_hash, byte_length");
}  // namespace

// Pages by object id and not by row offset, so rows added or removed between two calls do not
// shift the rows that follow the cursor.
DriveMediaDescriptorPage DriveMediaIndex::descriptorPage(Database& db, const std::optional<QString>& afterObjectId,
                                                         const QString& clinicId, const std::function<bool()>& isCurrent,
                                                         const ClinicalDriveBindingIdentity& binding)
{
    requireCurrent(isCurrent);
    // One row more than a page is requested to learn whether another page exists. With 21 rows
    // found, 20 are returned and the cursor is the 20th id; the next call asks for ids above it
    // and begins with the 21st row. With exactly 20 found there is no cursor.
    const auto rows = db.query(
        QStringLiteral("SELECT ") + kColumns +
            QStringLiteral(" FROM drive_media_index "
                           "WHERE clinic_id = ? AND google_issuer = ? AND google_subject = ? AND binding_generation = ? "
                           "AND object_id > ? ORDER BY object_id ASC LIMIT ?"),
        {clinicId, binding.issuer, binding.subject, qint64(binding.bindingGeneration), afterObjectId.value_or(QString()),
         qint64(kPageSize + 1)});
    requireCurrent(isCurrent);
    DriveMediaDescriptorPage page;
    // The extra row is not decoded here. An invalid row within the page fails the whole call
    // instead of being skipped.
    for (qsizetype i = 0; i < rows.size() && i < kPageSize; ++i)
        page.descriptors.append(fromRow(rows[i]));
    if (rows.size() > kPageSize)
        page.nextCursor = page.descriptors.last().objectId;
    return page;
}

// One path can have several rows, since the table's key also includes the content hash and object
// id. The result is not paged, and one invalid row fails the call.
QList<DriveMediaDescriptor> DriveMediaIndex::descriptorsForPath(Database& db, const QString& clinicId,
                                                                const std::function<bool()>& isCurrent,
                                                                const ClinicalDriveBindingIdentity& binding,
                                                                const QString& relativePath)
{
    requireCurrent(isCurrent);
    const auto rows = db.query(
        QStringLiteral("SELECT ") + kColumns +
            QStringLiteral(" FROM drive_media_index "
                           "WHERE clinic_id = ? AND google_issuer = ? AND google_subject = ? AND binding_generation = ? "
                           "AND relative_path = ? ORDER BY object_id ASC"),
        {clinicId, binding.issuer, binding.subject, qint64(binding.bindingGeneration), relativePath});
    requireCurrent(isCurrent);
    QList<DriveMediaDescriptor> out;
    out.reserve(rows.size());
    for (const SqlRow& row : rows)
        out.append(fromRow(row));
    return out;
}

void DriveMediaIndex::importAuthenticatedDescriptor(Database& db, const QString& clinicId,
                                                    const DriveMediaDescriptor& descriptor,
                                                    const std::function<bool()>& isCurrent,
                                                    const ClinicalDriveBindingIdentity& binding)
{
    // The arguments are checked before the currency check and the transaction, so a bad descriptor
    // or binding is refused without touching the database.
    requireBinding(clinicId, binding);
    validate(descriptor);
    requireCurrent(isCurrent);
    // The lookup and the insert share a transaction, so the decision to insert rests on the same
    // state the insert is made in.
    db.transaction([&](Database& tx) {
        // Looks up by object id alone because that column is unique across clinics and bindings. A
        // row held by another clinic is therefore found and refused below, not missed and left to
        // fail on the constraint.
        const auto rows = tx.query(
            QStringLiteral("SELECT clinic_id, google_issuer, google_subject, binding_generation, relative_path, "
                           "content_hash, byte_length FROM drive_media_index WHERE object_id = ?"),
            {descriptor.objectId});
        if (rows.isEmpty()) {
            tx.execute(QStringLiteral("INSERT INTO drive_media_index (clinic_id, google_issuer, google_subject, "
                                      "binding_generation, relative_path, content_hash, byte_length, object_id) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                       {clinicId, binding.issuer, binding.subject, qint64(binding.bindingGeneration),
                        descriptor.relativePath, descriptor.contentHash, descriptor.byteLength, descriptor.objectId});
            return;
        }
        const SqlRow& r = rows.first();
        // All seven remaining columns must match in type and value. If the stored byte length is
        // 5000 and the same object id arrives with 5001, the import is refused and the row is left
        // as it was.
        const bool same = isText(r.at(0)) && r.at(0).toText() == clinicId && isText(r.at(1)) &&
                          r.at(1).toText() == binding.issuer && isText(r.at(2)) && r.at(2).toText() == binding.subject &&
                          isInteger(r.at(3)) && r.at(3).toInteger() == binding.bindingGeneration && isText(r.at(4)) &&
                          r.at(4).toText() == descriptor.relativePath && isText(r.at(5)) &&
                          r.at(5).toText() == descriptor.contentHash && isInteger(r.at(6)) &&
                          r.at(6).toInteger() == descriptor.byteLength;
        if (!same)
            throw DriveObjectRejected();
    });
    // A failure here does not undo the insert made above. Importing the same descriptor again is
    // harmless, as it then matches the stored row.
    requireCurrent(isCurrent);
}

void DriveMediaIndex::forgetDeletedDescriptor(Database& db, const QString& clinicId,
                                              const DriveMediaDescriptor& descriptor,
                                              const std::function<bool()>& isCurrent,
                                              const ClinicalDriveBindingIdentity& binding)
{
    validate(descriptor);
    requireCurrent(isCurrent);
    db.transaction([&](Database& tx) {
        // Every identifying value is in the condition, so a row whose path, hash, length or
        // binding differs from the descriptor is not deleted.
        const SqlResult result = tx.execute(
            QStringLiteral("DELETE FROM drive_media_index WHERE clinic_id = ? AND google_issuer = ? AND "
                           "google_subject = ? AND binding_generation = ? AND relative_path = ? AND object_id = ? AND "
                           "content_hash = ? AND byte_length = ?"),
            {clinicId, binding.issuer, binding.subject, qint64(binding.bindingGeneration), descriptor.relativePath,
             descriptor.objectId, descriptor.contentHash, descriptor.byteLength});
        // Zero changes means no row matched, so forgetting the same descriptor twice throws the
        // second time. More than one is ruled out by the unique object id.
        if (result.changes != 1)
            throw DriveObjectRejected();
    });
    requireCurrent(isCurrent);
}
