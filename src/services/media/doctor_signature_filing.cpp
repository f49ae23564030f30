/*
 * Turns a picked picture into a bounded PNG and keeps it as one filed signature per tenant, held
 * as a media file plus rows in two database tables. The bytes made by pngFromFile or pngFromImage
 * are handed to file, which writes the media file first and then the intent row naming it.
 * currentPath, current and remove find that row again through liveIntent, which leaves out an
 * intent whose digest stands in the abandonments table. The object keeps nothing but its
 * Dependencies, so each call asks anew for the database, the storage key and the tenant.
 */
#include "services/media/doctor_signature_filing.h"

#include "models/doctor_profile.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/dental/provider_profile.h"
#include "services/dental/provider_profile_write_request.h"
#include "services/dental/provider_signature_filing_intent.h"
#include "services/dental/provider_signature_filing_journal.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/provider_signature_path.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

const QString DoctorSignatureFiling::kProviderId = QStringLiteral("clinic-doctor");
const QString DoctorSignatureFiling::kResourceId = QStringLiteral("clinic-doctor-signature");
const QString DoctorSignatureFiling::kProfileRecordId = QStringLiteral("clinic-doctor-profile");

namespace {

constexpr qint64 kMaximumFileBytes = 4'194'304;  // what a provider signature file may weigh

// Blank text counts as absent: "   " gives none, while " A1 " gives "A1".
std::optional<QString> present(const QString& text)
{
    const QString trimmed = TextUtils::trim(text);
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

// The intent of the one filing record, or none; an abandoned one counts as none.
std::optional<ProviderSignatureFilingIntent> liveIntent(Database& db, const QString& storageKey, const QString& tenant)
{
    std::optional<ProviderSignatureFilingIntent> intent =
        ProviderSignatureFilingJournal(db).read(DoctorSignatureFiling::kResourceId, storageKey, tenant);
    if (!intent)
        return std::nullopt;
    // An abandonment holds the digest of the intent it gives up, not just its resource. One left
    // over from an earlier intent therefore does not hide a newer intent with another digest.
    const SqlValue abandoned =
        db.queryValue(QStringLiteral("SELECT intent_digest FROM provider_signature_filing_abandonments "
                                     "WHERE tenant_namespace = ? AND resource_id = ?"),
                      {tenant, DoctorSignatureFiling::kResourceId});
    if (abandoned.type() == SqlValue::Type::Text && abandoned.text() == intent->digest())
        return std::nullopt;
    return intent;
}

}  // namespace

DoctorSignatureFiling::DoctorSignatureFiling(Dependencies dependencies) : _deps(std::move(dependencies)) {}

// The functions hold db by reference, so it must outlive every DoctorSignatureFiling built over
// them. They ask it at the time of each call, so a database opened later is found without building
// a new object.
DoctorSignatureFiling::Dependencies DoctorSignatureFiling::overLocalDb(LocalDbService& db)
{
    Dependencies deps;
    deps.database = [&db] { return db.database(); };
    deps.storageKey = [&db] { return db.storagePaths().currentStorageKey(); };
    deps.tenantNamespace = [&db] {
        // A missing setting and a blank one are treated alike. Throwing here keeps rows from being
        // filed under an empty tenant namespace.
        const QString tenant = TextUtils::trim(db.getSetting(TenantBindingRecord::kTenantNamespace).value_or(QString()));
        if (tenant.isEmpty())
            throw StateError(QStringLiteral("doctor_signature_storage_unavailable"));
        return tenant;
    };
    deps.toLocalPath = [&db](const QString& relative) { return db.toLocalPath(relative); };
    return deps;
}

QByteArray DoctorSignatureFiling::pngFromFile(const QString& file)
{
    const QFileInfo info(file);
    if (!info.isFile())
        throw StateError(QStringLiteral("doctor_signature_unreadable"));
    if (info.size() > kMaximumSourceBytes)
        throw StateError(QStringLiteral("doctor_signature_too_large"));
    QImageReader reader(file);
    reader.setAutoTransform(true);
    // A picture's own size is checked before it is decoded: a small file can claim a huge canvas.
    const QSize size = reader.size();
    // The limit is 67,108,864 pixels: 8192 x 8192 just passes, 10,000 x 7,000 is refused. The
    // product is taken in 64 bits so that large claimed sides cannot overflow it. A size the
    // reader cannot tell is let through, and a failed read then ends in pngFromImage as
    // unreadable.
    if (size.isValid() && qint64(size.width()) * size.height() > 64LL * 1024 * 1024)
        throw StateError(QStringLiteral("doctor_signature_too_large"));
    return pngFromImage(reader.read());
}

QByteArray DoctorSignatureFiling::pngFromImage(QImage image)
{
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        throw StateError(QStringLiteral("doctor_signature_unreadable"));
    // Both sides shrink by the same factor, the one the tighter bound asks for: 2400 x 480 becomes
    // 1200 x 240, and 600 x 960 becomes 300 x 480. Smaller pictures are not enlarged.
    if (image.width() > kMaximumWidth || image.height() > kMaximumHeight)
        image = image.scaled(kMaximumWidth, kMaximumHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Transparency is kept where the source has an alpha channel; without one the opaque format is
    // enough.
    image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || png.isEmpty())
        throw StateError(QStringLiteral("doctor_signature_unreadable"));
    return png;
}

// An unset function and a null database end in the same error. The shared pointer returned keeps
// the database alive for as long as the caller works with it.
std::shared_ptr<Database> DoctorSignatureFiling::open() const
{
    std::shared_ptr<Database> db = _deps.database ? _deps.database() : nullptr;
    if (!db)
        throw StateError(QStringLiteral("doctor_signature_database_closed"));
    return db;
}

QString DoctorSignatureFiling::file(const QByteArray& png, const DoctorProfile& profile) const
{
    const std::optional<QString> name = present(profile.doctorName());
    const std::optional<QString> registration = present(profile.registrationNumber());
    if (!name || !registration)
        throw StateError(QStringLiteral("doctor_signature_needs_registration"));
    // The same byte limit is used when current reads the file, so a picture accepted here is not
    // too heavy to read back. Output of pngFromImage has at most 1200 x 480 x 4 = 2,304,000 bytes
    // of pixels. The trial decode also refuses bytes that are no PNG, since callers may pass any
    // byte array.
    if (png.isEmpty() || png.size() > kMaximumFileBytes || QImage::fromData(png, "PNG").isNull())
        throw StateError(QStringLiteral("doctor_signature_unreadable"));
    // Database, storage key and tenant are all fetched before anything is written, so a closed
    // database or an unbound device fails without leaving a file behind.
    const std::shared_ptr<Database> db = open();
    const QString storageKey = _deps.storageKey();
    const QString tenant = _deps.tenantNamespace();
    const std::optional<QString> path =
        ProviderSignaturePath::build(kProviderId, storageKey, clinicalMediaContentHash(png), QStringLiteral("png"));
    if (!path)
        throw StateError(QStringLiteral("doctor_signature_storage_unavailable"));

    // The provider profile the filing carries, checked by the provider profile's own rules (a
    // name or registration that breaks them is refused with their code).
    const ProviderProfile provider(true, *name, kProviderId, registration, present(profile.registrationCouncil()),
                                   present(profile.specialization()), *path);
    const ProviderProfileWriteRequest request(kProfileRecordId, QStringLiteral("corrected"), provider, {kProfileRecordId},
                                              kResourceId, tenant);
    JsonObject document;
    document.insert(QStringLiteral("correction_id"), JsonValue(*request.correctionOfId()));
    document.insert(QStringLiteral("event_kind"), JsonValue(request.eventKind()));
    document.insert(QStringLiteral("provider_profile"), JsonValue(provider.toJson()));
    JsonArray references;
    for (const QString& id : request.referenceIds())
        references.append(JsonValue(id));
    document.insert(QStringLiteral("reference_ids"), JsonValue(std::move(references)));
    document.insert(QStringLiteral("resource_id"), JsonValue(request.resourceId()));
    document.insert(QStringLiteral("tenant_namespace"), JsonValue(request.tenantNamespace()));
    document.insert(QStringLiteral("version"), JsonValue(std::int64_t(1)));
    // Read back as the backup and the restore read it, so a row they would refuse is never written.
    const ProviderSignatureFilingIntent intent = ProviderSignatureFilingIntent::decode(
        ProtocolV2CanonicalJson::instance().encode(JsonValue(std::move(document))), storageKey);

    // The file first, then the record that names it: a file without a record is never
    // published, a record without its file never written.
    ClinicalMediaStore::writeFile(_deps.toLocalPath(*path), *path, png);
    // Filled inside the transaction and used only after it. If the transaction fails, the old row
    // stays in force and its file is still there.
    std::optional<QString> replaced;
    db->transaction([&](Database& tx) {
        // A row that no longer reads (an earlier storage key) is replaced all the same.
        std::optional<ProviderSignatureFilingIntent> before;
        // With an unreadable row the path of its file is unknown, so before stays empty and no old
        // file is deleted.
        try {
            before = liveIntent(tx, storageKey, tenant);
        } catch (const FormatError&) {
        }
        // Filing the same picture under the same key gives the same path. That file has just been
        // written again, so it must not be marked for deletion.
        if (before && before->profile().signatureMediaReference != *path)
            replaced = before->profile().signatureMediaReference;
        tx.execute(QStringLiteral("INSERT INTO provider_signature_filing_intents "
                                  "(tenant_namespace, resource_id, intent_json, intent_digest) VALUES (?, ?, ?, ?) "
                                  "ON CONFLICT (tenant_namespace, resource_id) DO UPDATE SET "
                                  "intent_json = excluded.intent_json, intent_digest = excluded.intent_digest"),
                   {tenant, kResourceId, QString::fromUtf8(intent.text()), intent.digest()});
        // Filing content that was given up earlier can yield the digest the abandonment holds. If
        // that row stayed, liveIntent would go on hiding the new filing.
        tx.execute(QStringLiteral("DELETE FROM provider_signature_filing_abandonments "
                                  "WHERE tenant_namespace = ? AND resource_id = ?"),
                   {tenant, kResourceId});
    });
    if (replaced)
        QFile::remove(_deps.toLocalPath(*replaced));
    return *path;
}

std::optional<QString> DoctorSignatureFiling::currentPath() const
{
    const std::shared_ptr<Database> db = open();
    const std::optional<ProviderSignatureFilingIntent> intent = liveIntent(*db, _deps.storageKey(), _deps.tenantNamespace());
    // An intent whose profile names no media file counts as nothing filed.
    if (!intent || !intent->profile().signatureMediaReference)
        return std::nullopt;
    return intent->profile().signatureMediaReference;
}

std::optional<QImage> DoctorSignatureFiling::current() const
{
    const std::optional<QString> path = currentPath();
    // No path means nothing is filed, which is a normal answer. From here on a path is on record,
    // so a missing file or one that does not decode is an error and not an empty result.
    if (!path)
        return std::nullopt;
    const std::optional<SecureBuffer> bytes = ClinicalMediaStore::readFile(_deps.toLocalPath(*path), *path, kMaximumFileBytes);
    if (!bytes)
        throw StateError(QStringLiteral("doctor_signature_file_missing"));
    QImage image = QImage::fromData(bytes->view(), "PNG");
    if (image.isNull())
        throw FormatError(QStringLiteral("doctor_signature_unreadable"));
    return image;
}

void DoctorSignatureFiling::remove() const
{
    const std::shared_ptr<Database> db = open();
    const QString storageKey = _deps.storageKey();
    const QString tenant = _deps.tenantNamespace();
    // Carries the path out of the transaction, so the file is deleted only once the abandonment is
    // committed. With nothing filed it stays empty and no file is touched.
    std::optional<QString> given;
    db->transaction([&](Database& tx) {
        const std::optional<ProviderSignatureFilingIntent> intent = liveIntent(tx, storageKey, tenant);
        if (!intent)
            return;
        given = intent->profile().signatureMediaReference;
        // The intent row itself stays; its digest recorded here is what makes liveIntent pass over
        // it. The upsert keeps one abandonment per tenant and resource.
        tx.execute(QStringLiteral("INSERT INTO provider_signature_filing_abandonments "
                                  "(tenant_namespace, resource_id, intent_digest) VALUES (?, ?, ?) "
                                  "ON CONFLICT (tenant_namespace, resource_id) DO UPDATE SET "
                                  "intent_digest = excluded.intent_digest"),
                   {tenant, kResourceId, intent->digest()});
    });
    if (given)
        QFile::remove(_deps.toLocalPath(*given));
}
