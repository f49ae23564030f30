/*
 * Collects what a certificate is filled from (setup) and files the finished PDF (file). Setup
 * tolerates absent dependencies by leaving blanks, while file throws without the staff roster, the
 * document store or the storage paths. Filing writes the page first and records it second, under a
 * name no existing file has, and takes the page away again when the record is not made.
 */
#include "services/certificates/certificate_filing.h"

#include "models/clinic_identity.h"
#include "services/clinic_users/clinic_actor.h"
#include "services/clinic_users/clinic_user_store.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/storage_path_manager.h"
#include "utils/clinic_date_time.h"

#include <QFile>

namespace {

// A missing getter, an unset key and a value of blanks all give an empty text.
QString setting(const CertificateFiling::Dependencies& deps, const char* key)
{
    const std::optional<QString> value = deps.getSetting ? deps.getSetting(QString::fromLatin1(key)) : std::nullopt;
    return value ? TextUtils::trim(*value) : QString();
}

}  // namespace

CertificateFiling::CertificateFiling(Dependencies dependencies) : _deps(std::move(dependencies))
{
    // The system clock is not owned here, so the shared pointer gets a deleter that does nothing.
    if (!_deps.clock)
        _deps.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    if (!_deps.writeSealed)
        _deps.writeSealed = [](const QString& file, const QString& relative, QByteArrayView bytes) {
            ClinicalMediaStore::writeFile(file, relative, bytes);
        };
}

QString CertificateFiling::documentName(const CertificateTemplate& certificate, const CertificateIdentity& identity)
{
    return certificate.title + QStringLiteral(" - ") + identity.date;
}

CertificateFiling::Setup CertificateFiling::setup(const QString& patientNumber, const QString& patientName) const
{
    Setup out;
    const DoctorProfile profile = _deps.doctorProfile ? _deps.doctorProfile() : DoctorProfile();
    out.canPrescribe = profile.canPrescribe();
    out.identity.patientName = patientName;
    out.identity.patientNumber = patientNumber;
    const ClinicIdentity clinic =
        ClinicIdentity::from(profile, setting(_deps, "clinic_name"), setting(_deps, "clinic_phone"));
    out.identity.doctorName = clinic.doctorName;
    out.identity.registration = clinic.registrationNumber;
    out.identity.clinicName = clinic.name;
    out.identity.clinicPhone = clinic.phone;
    out.identity.clinicNameHindi = clinic.nameHindi;
    out.identity.clinicLines = clinic.contactLines();
    out.identity.qualification = clinic.qualification;
    out.identity.council = clinic.council;
    // The date is fixed here as text, and file() reuses it for the document's name and
    // description, so filing the same identity after midnight still carries the day of setup.
    out.identity.date = ClinicDateTime::now(*_deps.clock).date().toString(QStringLiteral("dd/MM/yyyy"));
    if (_deps.staff)
        if (const std::optional<ClinicActor> actor = ClinicActor::current(*_deps.staff))
            out.identity.signedIn = actor->describe();
    // Without a roster this is false, in line with file(), which then throws.
    out.signerMaySign = _deps.staff && ClinicActor::maySign(*_deps.staff);
    try {
        if (_deps.doctorSignature)
            out.identity.signature = _deps.doctorSignature().value_or(QImage());
    } catch (const std::exception&) {
        // A signature that cannot be read leaves the space to sign by hand.
        out.identity.signature = QImage();
    }
    return out;
}

CertificateFiling::Filed CertificateFiling::file(const QByteArray& pdf, const CertificateTemplate& certificate,
                                                 const CertificateIdentity& identity) const
{
    // A certificate is signed: on a device that asks who is using it, by a signed-in doctor only.
    if (!_deps.staff)
        throw StateError(QStringLiteral("staff_roster_unavailable"));
    (void)ClinicActor::requireSigningDoctor(*_deps.staff);
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    const StoragePathManager* paths = _deps.storagePaths ? _deps.storagePaths() : nullptr;
    // Both are required before a name is chosen, so no page is written when there is no store to
    // record it in.
    if (!documents || !paths)
        throw StateError(QStringLiteral("Local database is unavailable."));
    Filed filed;
    // A file of this device already under the name (two issues in one millisecond) is never
    // overwritten: the stem moves on to the next millisecond.
    std::int64_t ms = _deps.clock->now().millis();
    QString absolute;
    // If 1000 is taken the next try is 1001. The path is built anew each time because it depends
    // on the name, and the document id below uses the number finally reached.
    for (;; ++ms) {
        filed.fileName = QStringLiteral("CERT-") + QString::number(ms) + u'-' + certificate.id + QStringLiteral(".pdf");
        filed.relativePath = paths->generateRelativePath(filed.fileName, identity.patientNumber, QStringLiteral("documents"));
        absolute = paths->resolveToAbsolutePath(filed.relativePath);
        if (!QFile::exists(absolute))
            break;
    }
    // Two devices issuing in the same millisecond must not replace each other's record.
    filed.documentId = QStringLiteral("CERT-") + QString::number(ms) + u'-'
                     + ByteCodecs::hexEncode(SecureRandom::bytes(6));
    // Taken over the PDF bytes as given, not over the written file, and passed on as the hash the
    // document store is to expect.
    filed.contentHash = clinicalMediaContentHash(pdf);
    bool written = false;
    try {
        _deps.writeSealed(absolute, filed.relativePath, pdf);
        written = true;
        LocalDocumentSaveOptions options;
        options.expectedMediaContentHash = filed.contentHash;
        filed.recorded = documents->saveLocalDocument(QStringLiteral("certificate"), documentName(certificate, identity),
                                                      filed.relativePath, filed.documentId, identity.patientNumber,
                                                      certificate.title + u' ' + identity.date, options);
    } catch (...) {
        // The flag covers a finished write, the existence test one that failed halfway. The loop
        // found the name free, so a file there now is taken to be this attempt's page.
        if (written || QFile::exists(absolute))
            QFile::remove(absolute);
        throw;
    }
    // A false result is not an exception: the caller gets the names back with recorded false and
    // must check it before using the path.
    if (!filed.recorded)
        QFile::remove(absolute);  // no record names it: the page is printed from memory
    return filed;
}
