/*
 * Checks the path rules for clinical media in two layers. The static rules run as plain cases over
 * tables of strings, with no settings or disk involved. The instance operations run in a fixture
 * that builds a manager from in-memory settings, a fixed root inside a temporary folder and a
 * hand-set clock, so storage key, date folder and resolved path are all predictable. The settings
 * object is shared with that manager, so a test changes the clinic code or tenant midway and the
 * next call already answers by the new values. The last case works on the process-wide instance
 * and clears it again.
 */
#include "services/storage_path_manager.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/clinical_data_root_resolver.h"
#include "services/patient_number.h"
#include "services/settings_reader.h"
#include "support/settable_clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

namespace {
using SPM = StoragePathManager;

// Settings held in plain members. getSetting looks at them at each call and caches nothing, so a
// test can change a value between two calls on the same manager.
class MapSettings final : public SettingsReader {
public:
    // Held apart from the map because getSetting answers "clinic_code" from here alone; an entry
    // of that name in others would never be read. An empty optional means the setting is absent,
    // which the tests tell apart from a blank string.
    std::optional<QString> clinicCode;
    std::map<QString, QString> others;
    bool fail = false;
    std::optional<QString> getSetting(const QString& key) const override
    {
        // Tested before the key is looked at, so a failing reader fails for each key, clinic_code
        // included.
        if (fail)
            throw StateError(QStringLiteral("setting_read_failed"));
        if (key == QStringLiteral("clinic_code"))
            return clinicCode;
        const auto it = others.find(key);
        // The explicit optional gives the conditional a type that std::nullopt can convert to; a
        // bare QString in the second arm would not compile.
        return it == others.end() ? std::nullopt : std::optional<QString>(it->second);
    }
};

// Hands back the string it was given without checking or creating it, so a test can name a root
// that is itself a link, or one where it never touches a file.
class FixedRoot final : public ClinicalDataRootResolver {
public:
    explicit FixedRoot(QString root) : _root(std::move(root)) {}
    QString resolveClinicalDataRoot() const override { return _root; }

private:
    QString _root;
};

TEST(PatientNumber, CanonicalAndAliases)
{
    EXPECT_EQ(PatientNumber::canonical(JsonValue()), QStringLiteral(""));
    EXPECT_EQ(PatientNumber::canonical(QStringLiteral("   ")), QStringLiteral(""));
    // The text is trimmed and upper-cased, and a P is put in front only if none leads already: "
    // p12 " gives P12, the number 12 gives P12, x9 gives PX9, while PAT-7 stays as it is. Blank
    // input stays empty and does not become a lone P.
    EXPECT_EQ(PatientNumber::canonical(QStringLiteral(" p12 ")), QStringLiteral("P12"));
    EXPECT_EQ(PatientNumber::canonical(JsonValue(12)), QStringLiteral("P12"));
    EXPECT_EQ(PatientNumber::canonical(QStringLiteral("PAT-7")), QStringLiteral("PAT-7"));
    EXPECT_EQ(PatientNumber::canonical(QStringLiteral("x9")), QStringLiteral("PX9"));
    // The canonical form comes first, then the bare digits with their leading zeros kept. The
    // second alias appears only when digits alone follow the P, so P12-ABCDEFGH and a lone P each
    // have just one.
    EXPECT_EQ(PatientNumber::identifierAliases(QStringLiteral("p0012")), QStringList({"P0012", "0012"}));
    EXPECT_EQ(PatientNumber::identifierAliases(QStringLiteral("P12-ABCDEFGH")), QStringList({"P12-ABCDEFGH"}));
    EXPECT_EQ(PatientNumber::identifierAliases(QStringLiteral("P")), QStringList({"P"}));
    EXPECT_EQ(PatientNumber::identifierAliases(QString()), QStringList({""}));
}

TEST(StoragePathManager, SanitizeComponent)
{
    // UTF-16 literals let the table hold non-Latin names, which must come through unchanged.
    // fromUtf16 reads up to the terminating null, so a name with a null inside needs its own check
    // after the loop.
    const struct {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"a/b", u"a_b"},   {u"..x", u"_x"},       {u"a__b", u"a_b"},     {u"   ", u"_"},
        {u"", u"_"},        {u"P123", u"P123"},    {u"a\\b", u"a_b"},     {u"C:x", u"C_x"},
        {u"...", u"_."},    {u"a<>:\"|?*b", u"a_b"}, {u" x.jpg ", u"x.jpg"}, {u"a/../b", u"a_b"},
        {u"डॉ शर्मा.pdf", u"डॉ शर्मा.pdf"},
    };
    for (const auto& c : cases) {
        const QString in = QString::fromUtf16(c.in);
        // Separators, reserved characters and pairs of dots each turn into an underscore, and runs
        // of underscores shrink to one. So "a/../b" passes through "a_.._b" and ends as "a_b",
        // while "..." turns its first two dots into "_" and keeps the third. Blank or empty input
        // gives "_", so a component is never empty.
        const QString out = SPM::sanitizeComponent(in);
        EXPECT_EQ(out, QString::fromUtf16(c.out)) << in.toStdString();
        // A second pass must change nothing. The ownership cases below refuse names such as
        // a__b.pdf, which sanitizing would alter, so a generated name that was not yet stable
        // could be refused by the very rules meant to accept it.
        EXPECT_EQ(SPM::sanitizeComponent(out), out) << "idempotent: " << in.toStdString();
    }
    // The first operand is made a QString so that the null is appended as a character and counts
    // towards the length.
    EXPECT_EQ(SPM::sanitizeComponent(QString(QStringLiteral("a")) + QChar(0) + u'b'), QStringLiteral("a_b"));
}

TEST(StoragePathManager, PathSafetyAndProtectedNames)
{
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"C:/x", false},   {"c:x", false},     {"C:\\x", false},   {"/x", false},     {"\\x", false},
        {"\\\\server\\share\\x", false},        {"a/../b", false},  {"a\\..\\b", false}, {"..", false},
        {"../x", false},   {"", false},        {"a/./b", true},    {"a//b", true},    {" a/b ", true},
        {"a/b/", true},    {"a/..b/c", true},  {"1:/x", true},     {"http://x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SPM::isPathSafe(QString::fromLatin1(c.path)), c.safe) << c.path;
    // Joined from pieces because fromLatin1 on a C string would stop at the null and test only
    // "a".
    EXPECT_FALSE(SPM::isPathSafe(QStringLiteral("a") + QChar(0) + QStringLiteral("/b")));

    // Only the last component decides, compared without regard to case after trimming, with
    // backslashes read as separators and a trailing slash ignored. So "clinic_web.db/" is
    // protected while "clinic_local.db/x" is not, its last component being x. The -wal, -shm and
    // -journal companions count as the database; a .bak copy does not.
    const struct {
        const char* path;
        bool isProtected;
    } names[] = {
        {"clinic_local.db", true},        {"KEY/clinic_local.db-wal", true}, {"x\\CLINIC_LOCAL.DB-SHM", true},
        {" a/clinic_local.db-journal ", true}, {"clinic_web.db/", true},   {"a/clinic_local.db.bak", false},
        {"clinic_local.db/x", false},     {"", false},                      {"  ", false},
    };
    for (const auto& n : names)
        EXPECT_EQ(SPM::isProtectedApplicationPath(QString::fromLatin1(n.path)), n.isProtected) << n.path;
    // This test ignores case and outer spaces. isManagedDocumentPathForStorageKey is stricter: in
    // its table further down the upper-case form is not managed, so the two cannot stand in for
    // each other.
    EXPECT_TRUE(SPM::isTextPayloadSentinel(QStringLiteral(" TEXT_PAYLOAD ")));
    EXPECT_FALSE(SPM::isTextPayloadSentinel(QStringLiteral("text_payload/x")));
}

TEST(StoragePathManager, OwnedPatientMediaPaths)
{
    // An owned path has exactly five parts: key, patient, date, folder and file. The path is
    // judged as written, so a leading space or backslashes fail, while the key and patient
    // arguments are trimmed and the patient is brought to canonical form. The date must exist and
    // be zero-padded: 2024-02-29 passes as a leap day, 2023-02-29, 2024-02-30, 2024-2-29 and year
    // 0000 do not. UNKNOWN_CLINIC owns nothing, even when it is itself the key asked for.
    const struct {
        const char* path;
        const char* key;
        const char* patient;
        bool owned;
    } cases[] = {
        {"KEY/P1/2024-02-29/images/p.jpg", "KEY", "P1", true},
        {"KEY/P1/2024-02-29/images/p.jpg", " KEY ", "p1", true},
        {"KEY/P1/2024-02-30/images/p.jpg", "KEY", "P1", false},
        {"KEY/P1/2023-02-29/images/p.jpg", "KEY", "P1", false},
        {"KEY/P1/0000-01-01/images/p.jpg", "KEY", "P1", false},
        {"KEY/P1/2024-2-29/images/p.jpg", "KEY", "P1", false},
        {"KEY/P1/2024-02-29/photos/p.jpg", "KEY", "P1", false},
        {" KEY/P1/2024-02-29/images/p.jpg", "KEY", "P1", false},
        {"KEY\\P1\\2024-02-29\\images\\p.jpg", "KEY", "P1", false},
        {"KEY/P1/2024-02-29/images/a__b.pdf", "KEY", "P1", false},
        {"KEY/P1/2024-02-29/images/clinic_local.db", "KEY", "P1", false},
        {"KEY/P1/2024-02-29/images", "KEY", "P1", false},
        {"KEY/P1/2024-02-29/images/x/y.jpg", "KEY", "P1", false},
        {"KEY/P2/2024-02-29/images/p.jpg", "KEY", "P1", false},
        {"OTHER/P1/2024-02-29/images/p.jpg", "KEY", "P1", false},
        {"UNKNOWN_CLINIC/P1/2024-02-29/images/p.jpg", "UNKNOWN_CLINIC", "P1", false},
        {"UNKNOWN_CLINIC/P1/2024-02-29/images/p.jpg", "", "P1", false},
        // The folder 123 matches patient P123 and the folder P123 patient 123.
        {"KEY/123/2024-01-05/documents/r.pdf", "KEY", "P123", true},
        {"KEY/P123/2024-01-05/documents/r.pdf", "KEY", "123", true},
        {"KEY/p123/2024-01-05/prescriptions/r.pdf", "KEY", "P123", true},
        {"KEY/P123/2024-01-05/imaging/scan.dcm", "KEY", "P123", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SPM::isOwnedPatientMediaPathForStorageKey(QString::fromLatin1(c.path), QString::fromLatin1(c.key),
                                                            QString::fromLatin1(c.patient)),
                  c.owned)
            << c.path << " key=" << c.key << " patient=" << c.patient;
    }
    // The general check accepts both folders; each of the narrower checks accepts only its own.
    // Swapping the two paths is what proves that the folder name decides, since the file extension
    // differs as well.
    const QString images = QStringLiteral("KEY/P1/2024-02-29/images/p.jpg");
    const QString imaging = QStringLiteral("KEY/P1/2024-02-29/imaging/p.dcm");
    EXPECT_TRUE(SPM::isOwnedDentalImagePathForStorageKey(images, u"KEY", u"P1"));
    EXPECT_FALSE(SPM::isOwnedDentalImagePathForStorageKey(imaging, u"KEY", u"P1"));
    EXPECT_TRUE(SPM::isOwnedImagingMediaPathForStorageKey(imaging, u"KEY", u"P1"));
    EXPECT_FALSE(SPM::isOwnedImagingMediaPathForStorageKey(images, u"KEY", u"P1"));

    // Profile images: the current "images" folder or the legacy profile photo.
    EXPECT_TRUE(SPM::isOwnedPatientProfileImagePathForStorageKey(images, u"KEY", u"P1"));
    // The legacy layout carries no storage key, so the owner comes from the file name: p7.jpg
    // reads as P7, which matches "7" in canonical form and does not match P8. The key argument has
    // no counterpart in the path.
    EXPECT_TRUE(SPM::isOwnedPatientProfileImagePathForStorageKey(u"patients/profile_photos/p7.jpg", u"KEY", u"7"));
    EXPECT_FALSE(SPM::isOwnedPatientProfileImagePathForStorageKey(u"patients/profile_photos/p7.jpg", u"KEY", u"P8"));
}

TEST(StoragePathManager, ExtractionFromPaths)
{
    // The whole five-part shape is checked before the first part is returned, so an unlisted
    // folder or a blank patient gives no key at all. UNKNOWN_CLINIC gives none either, which keeps
    // the fallback folder from being taken for a clinic's key.
    EXPECT_EQ(SPM::storageKeyFromManagedMediaPath(u"KEY/P1/2024-02-29/images/p.jpg"), QStringLiteral("KEY"));
    EXPECT_EQ(SPM::storageKeyFromManagedMediaPath(u"UNKNOWN_CLINIC/P1/2024-02-29/images/p.jpg"), std::nullopt);
    EXPECT_EQ(SPM::storageKeyFromManagedMediaPath(u"KEY/P1/2024-02-29/photos/p.jpg"), std::nullopt);
    EXPECT_EQ(SPM::storageKeyFromManagedMediaPath(u"KEY/ /2024-02-29/images/p.jpg"), std::nullopt);

    // The result is the canonical number, not the folder's text: folder 123 comes back as P123.
    // With a different key the answer is empty, so the caller cannot learn a patient from another
    // clinic's path.
    EXPECT_EQ(SPM::patientIdFromOwnedMediaPathForStorageKey(u"KEY/123/2024-02-29/images/p.jpg", u"KEY"),
              QStringLiteral("P123"));
    EXPECT_EQ(SPM::patientIdFromOwnedMediaPathForStorageKey(u"KEY/123/2024-02-29/images/p.jpg", u"OTHER"), std::nullopt);

    // The fields stand in the order folder, patient, key. The outer parentheses are needed because
    // the macro would otherwise split its arguments at the commas inside the braces.
    EXPECT_EQ(SPM::patientMediaIdentityFromPath(u"KEY/p9/2024-02-29/prescriptions/rx.pdf"),
              (PatientMediaIdentity{QStringLiteral("prescriptions"), QStringLiteral("P9"), QStringLiteral("KEY")}));
    EXPECT_EQ(SPM::patientMediaIdentityFromPath(u"UNKNOWN_CLINIC/p9/2024-02-29/prescriptions/rx.pdf"), std::nullopt);

    // The legacy form is matched strictly: forward slashes, lower-case .jpg, a non-empty stem that
    // sanitizing would leave alone, no outer spaces and no further folder. Only the patient number
    // is loosened, p7 being returned as P7.
    const struct {
        const char* path;
        const char* patient;  // nullptr: null
    } legacy[] = {
        {"patients/profile_photos/p7.jpg", "P7"},
        {"patients/profile_photos/p7.JPG", nullptr},
        {"patients/profile_photos/.jpg", nullptr},
        {"patients\\profile_photos\\p7.jpg", nullptr},
        {" patients/profile_photos/p7.jpg", nullptr},
        {"patients/profile_photos/a__b.jpg", nullptr},
        {"patients/profile_photos/x/p7.jpg", nullptr},
    };
    for (const auto& l : legacy) {
        EXPECT_EQ(SPM::patientIdFromLegacyProfilePhotoPath(QString::fromLatin1(l.path)),
                  l.patient ? std::optional<QString>(QString::fromLatin1(l.patient)) : std::nullopt)
            << l.path;
    }
}

TEST(StoragePathManager, DocumentPaths)
{
    // The two flags differ only for text_payload, which marks a document kept without a file: it
    // is managed for the consent and lab_result types but is never an owned file. For real files
    // the type picks the folder, prescriptions for a prescription and documents for a report. The
    // type is trimmed and compared without case, as "Consent" and " LAB_RESULT " show.
    const struct {
        const char* path;
        const char* type;
        bool managed;
        bool ownedFile;
    } cases[] = {
        {"text_payload", "Consent", true, false},
        {" text_payload ", " LAB_RESULT ", true, false},
        {"text_payload", "prescription", false, false},
        {"TEXT_PAYLOAD", "consent", false, false},
        {"KEY/P1/2024-01-05/prescriptions/rx.pdf", "prescription", true, true},
        {"KEY/P1/2024-01-05/documents/rx.pdf", "prescription", false, false},
        {"KEY/P1/2024-01-05/documents/scan.pdf", "report", true, true},
        {"KEY/P1/2024-01-05/prescriptions/scan.pdf", "report", false, false},
        {"KEY/P1/2024-01-05/documents/a__b.pdf", "report", false, false},
        {"KEY/P1/2024-13-05/documents/scan.pdf", "report", false, false},
        {"KEY/P1/2024-01-05/documents/.", "report", false, false},
        {"KEY/P2/2024-01-05/documents/scan.pdf", "report", false, false},
    };
    for (const auto& c : cases) {
        const QString path = QString::fromLatin1(c.path);
        const QString type = QString::fromLatin1(c.type);
        // Both questions are put with the same arguments, so a change that lets an owned file stop
        // being managed shows up in the same row.
        EXPECT_EQ(SPM::isManagedDocumentPathForStorageKey(path, type, u"KEY", u"P1"), c.managed) << c.path << " " << c.type;
        EXPECT_EQ(SPM::isOwnedDocumentFilePathForStorageKey(path, type, u"KEY", u"P1"), c.ownedFile) << c.path;
    }

    // Nothing in a documents/ path names a patient, so a true answer does not tie the file to P1.
    // Outer spaces and backslashes are accepted here, unlike in the five-part layout, but the file
    // name must still be unaltered by sanitizing and must not be the database.
    EXPECT_TRUE(SPM::isOwnedLegacyDocumentPath(u"documents/scan.pdf", u"P1"));
    EXPECT_TRUE(SPM::isOwnedLegacyDocumentPath(u" documents\\scan.pdf ", u"P1"));
    EXPECT_FALSE(SPM::isOwnedLegacyDocumentPath(u"documents/a__b.pdf", u"P1"));
    EXPECT_FALSE(SPM::isOwnedLegacyDocumentPath(u"documents/clinic_local.db", u"P1"));
    // In this layout the patient has a folder of its own, and that folder is compared with the
    // argument.
    EXPECT_TRUE(SPM::isOwnedLegacyDocumentPath(u"patients/prescriptions/P1/rx.pdf", u"P1"));
    EXPECT_FALSE(SPM::isOwnedLegacyDocumentPath(u"patients/prescriptions/p1/rx.pdf", u"P1"));  // exact case
    EXPECT_FALSE(SPM::isOwnedLegacyDocumentPath(u"patients/prescriptions/../rx.pdf", u"P1"));

    // Takes no patient, so a true answer says only that the path lies below patients/, not whose
    // it is. At least one component must follow, and neither an empty one nor ".." is accepted.
    EXPECT_TRUE(SPM::isOwnedLegacyPatientImagePath(u"patients/P1/photo.jpg"));
    EXPECT_TRUE(SPM::isOwnedLegacyPatientImagePath(u"patients/x"));
    EXPECT_FALSE(SPM::isOwnedLegacyPatientImagePath(u"patients"));
    EXPECT_FALSE(SPM::isOwnedLegacyPatientImagePath(u"patients//x"));
    EXPECT_FALSE(SPM::isOwnedLegacyPatientImagePath(u"patients/../x"));
}

// ---------------------------------------------------------------------------
// The instance operations, on a real file system.

class StoragePathManagerOnDisk : public ::testing::Test {
protected:
    // The assertions here are fatal: if one fails, GoogleTest skips the test body, so no test runs
    // against a half-built tree.
    void SetUp() override
    {
        ASSERT_TRUE(_base.isValid());
        _root = _base.path() + QStringLiteral("/root");
        // mkpath creates the root along with the folders the link tests write into. No Clinic_7
        // folder is made, and the tests on renamed folders rely on that: they need a stage at
        // which neither place holds the file.
        ASSERT_TRUE(QDir().mkpath(_root + QStringLiteral("/KEY/P1/2024-01-05/images")));
        // A sibling of the root, used as the target for links that lead out of it.
        ASSERT_TRUE(QDir().mkpath(_base.path() + QStringLiteral("/outside")));
        _settings = std::make_shared<MapSettings>();
        // Needs both trimming and sanitizing to become the key Clinic_7, so the raw setting can
        // never be mistaken for the key in an expectation.
        _settings->clinicCode = QStringLiteral(" Clinic:7 ");
        // Half an hour before midnight local time. In a zone west of UTC the UTC date is already
        // 13 May, so the expected folder 2024-05-12 holds there only if the local date is used.
        _clock.setLocal(2024, 5, 12, 23, 30);
        _manager = std::make_unique<SPM>(_settings, std::make_shared<FixedRoot>(_root), _clock);
    }

    // The parent folder must exist already. A failed assertion leaves only this helper, not the
    // calling test, which then goes on without the file.
    static void touch(const QString& path)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

    // symlink stores the target as text and does not require it to exist, which is how the
    // dangling link is made. encodeName turns the paths into the bytes the file system uses.
    static void link(const QString& target, const QString& linkPath)
    {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linkPath).constData()), 0);
    }

    // Folds both outcomes into one string so that a single table can hold them: "ok: " plus the
    // path on success, the bare message on refusal. Only ArgumentError is caught; another
    // exception leaves the helper and fails the test.
    QString failureOf(const QString& stored)
    {
        try {
            return QStringLiteral("ok: ") + _manager->resolveToAbsolutePath(stored);
        } catch (const ArgumentError& e) {
            return e.message();
        }
    }

    // Declared first and so destroyed last; its destructor removes the folder and whatever the
    // test left in it.
    QTemporaryDir _base;
    QString _root;
    // The same object the manager holds, so a write through this pointer reaches it at its next
    // read.
    std::shared_ptr<MapSettings> _settings;
    SettableClock _clock;
    // Declared last and so destroyed first, while the settings and the clock it was built from
    // still exist.
    std::unique_ptr<SPM> _manager;
};

TEST_F(StoragePathManagerOnDisk, StorageKeyAndNewPaths)
{
    EXPECT_EQ(_manager->currentStorageKey(), QStringLiteral("Clinic_7"));
    // The file name is sanitized as one component: "x/../y.jpg" becomes "x_y.jpg", so slashes in a
    // name cannot add folders. The patient part keeps the case it was given, p1, and the ownership
    // check evens that out.
    EXPECT_EQ(_manager->generateRelativePath(QStringLiteral("x/../y.jpg"), QStringLiteral("p1"), QStringLiteral("images")),
              QStringLiteral("Clinic_7/p1/2024-05-12/images/x_y.jpg"));
    // Round trip: what the manager generates must be owned under the same settings, or new files
    // would be unreachable as soon as they are written.
    EXPECT_TRUE(_manager->isOwnedPatientMediaPath(
        _manager->generateRelativePath(QStringLiteral("a.jpg"), QStringLiteral("P1"), QStringLiteral("images")), u"P1"));
    EXPECT_TRUE(_manager->isOwnedDentalImagePath(u"Clinic_7/P1/2024-05-12/images/a.jpg", u"1"));
    EXPECT_TRUE(_manager->isManagedDocumentPath(u"Clinic_7/P1/2024-05-12/prescriptions/a.pdf", u"prescription", u"P1"));
    // text_payload counts as a managed document but has no file behind it, so the file check says
    // no even for consent.
    EXPECT_FALSE(_manager->isOwnedDocumentFilePath(u"text_payload", u"consent", u"P1"));

    // Without a clinic code files land under UNKNOWN_CLINIC, which nobody owns.
    _settings->clinicCode = QStringLiteral("  ");
    // A code that is blank after trimming and a code that is absent lead to the same fallback key,
    // so both states are tried.
    EXPECT_EQ(_manager->currentStorageKey(), QStringLiteral("UNKNOWN_CLINIC"));
    const QString orphan = _manager->generateRelativePath(QStringLiteral("a.jpg"), QStringLiteral("P1"), QStringLiteral("images"));
    EXPECT_EQ(orphan, QStringLiteral("UNKNOWN_CLINIC/P1/2024-05-12/images/a.jpg"));
    EXPECT_FALSE(_manager->isOwnedPatientMediaPath(orphan, u"P1"));
    _settings->clinicCode.reset();
    EXPECT_EQ(_manager->currentStorageKey(), QStringLiteral("UNKNOWN_CLINIC"));

    // A failing settings read passes on; it is never taken as "no clinic code".
    _settings->fail = true;
    EXPECT_THROW(_manager->currentStorageKey(), StateError);
}

// A bound clinic's storage key stays the clinic code's (rows, seals and peers carry it), but its
// folder on disk, and the path shown outside the database, are named by the clinic's id; a file
// filed before the folder was renamed is still found where it was.
TEST_F(StoragePathManagerOnDisk, TheClinicIdNamesTheFolderOfTheCodeNamedKeys)
{
    const QString tenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    // Unbound: the key's own folder, nothing renamed.
    EXPECT_EQ(_manager->storageFolderKey(), QStringLiteral("Clinic_7"));
    EXPECT_TRUE(_manager->codeNamedStorageKeys().isEmpty());
    EXPECT_EQ(_manager->folderFormOf(QStringLiteral("Clinic_7/P1/2024-01-05/images/a.jpg")),
              QStringLiteral("Clinic_7/P1/2024-01-05/images/a.jpg"));

    // The two settings work together: the tenant names the folder and the JSON list names the keys
    // it replaces. OLD-1 is in the list without being the current key, so files of an earlier code
    // map to the same folder.
    _settings->others[QStringLiteral("local_data_tenant_namespace")] = tenant;
    _settings->others[QStringLiteral("clinical_media_storage_keys_v1")] = QStringLiteral("[\"Clinic_7\",\"OLD-1\"]");
    EXPECT_EQ(_manager->currentStorageKey(), QStringLiteral("Clinic_7"));
    EXPECT_EQ(_manager->storageFolderKey(), tenant);
    EXPECT_EQ(_manager->codeNamedStorageKeys(), QStringList({"Clinic_7", "OLD-1"}));
    const QString fresh = _manager->generateRelativePath(QStringLiteral("a.jpg"), QStringLiteral("P1"), QStringLiteral("images"));
    EXPECT_EQ(fresh, QStringLiteral("Clinic_7/P1/2024-05-12/images/a.jpg"));
    EXPECT_TRUE(_manager->isOwnedPatientMediaPath(fresh, u"P1"));

    const struct {
        QString stored;
        QString folder;
    } cases[] = {
        {fresh, tenant + QStringLiteral("/P1/2024-05-12/images/a.jpg")},
        {QStringLiteral("OLD-1/P2/2024-01-05/documents/b.pdf"), tenant + QStringLiteral("/P2/2024-01-05/documents/b.pdf")},
        // Only the first folder is a storage key; a longer name or a key further in is not.
        {QStringLiteral("Clinic_7x/P1/a.jpg"), QStringLiteral("Clinic_7x/P1/a.jpg")},
        {QStringLiteral("patients/Clinic_7/a.jpg"), QStringLiteral("patients/Clinic_7/a.jpg")},
        {QStringLiteral("Clinic_7"), QStringLiteral("Clinic_7")},
        {QStringLiteral("text_payload"), QStringLiteral("text_payload")},
    };
    // The replacement needs an exact match of the first component and something after it.
    // "Clinic_7/P1/..." has both; "Clinic_7x/..." fails the match, and "Clinic_7" alone has
    // nothing following, so each comes back unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(_manager->folderFormOf(c.stored), c.folder) << c.stored.toStdString();
    // Two keys share one folder, so the way back has to settle on one; the current key is
    // expected. Paths outside the tenant's folder pass through as they are.
    EXPECT_EQ(_manager->storedFormOf(tenant + QStringLiteral("/P1/2024-05-12/images/a.jpg")), fresh);
    EXPECT_EQ(_manager->storedFormOf(QStringLiteral("patients/x.jpg")), QStringLiteral("patients/x.jpg"));

    // A new file goes to the clinic id's folder; a file in the key's own folder (filed before the
    // move, or restored since) is the one read, also while the clinic id's folder holds another.
    const QString moved = _root + u'/' + tenant + QStringLiteral("/P1/2024-01-05/images/a.jpg");
    const QString before = _root + QStringLiteral("/Clinic_7/P1/2024-01-05/images/a.jpg");
    const QString stored = QStringLiteral("Clinic_7/P1/2024-01-05/images/a.jpg");
    // From here the same stored path is asked for after each change on disk, so the order of steps
    // matters. With the file in neither place the answer is the clinic id's folder, which is where
    // a new file will be written.
    EXPECT_EQ(failureOf(stored), QStringLiteral("ok: ") + moved);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(before).absolutePath()));
    touch(before);
    EXPECT_EQ(failureOf(stored), QStringLiteral("ok: ") + before);
    // Backslashes must be turned into slashes before the key is matched; otherwise this spelling
    // would miss the key and the lookup in both folders.
    EXPECT_EQ(failureOf(QStringLiteral("Clinic_7\\P1\\2024-01-05\\images\\a.jpg")), QStringLiteral("ok: ") + before);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(moved).absolutePath()));
    touch(moved);
    // Both files exist now, and the key's own folder still wins.
    EXPECT_EQ(failureOf(stored), QStringLiteral("ok: ") + before);
    ASSERT_TRUE(QFile::remove(before));
    // With the key folder's copy gone the answer falls back to the other folder, so the choice is
    // made at each call and not remembered.
    EXPECT_EQ(failureOf(stored), QStringLiteral("ok: ") + moved);
    // The renaming never lets a path out of the root.
    EXPECT_EQ(failureOf(QStringLiteral("Clinic_7/../../outside/x")), QStringLiteral("Unsafe path rejected: Clinic_7/../../outside/x"));
}

// A file under a code-named key may stand in two folders at once (a restore's copy in the key's
// own, the older one in the clinic id's): both are named, the one read first.
TEST_F(StoragePathManagerOnDisk, BothPlacesOfACodeNamedPathAreNamed)
{
    const QString tenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    const QString stored = QStringLiteral("Clinic_7/P1/2024-01-05/images/a.jpg");
    const QString keyFolder = _root + u'/' + stored;
    const QString idFolder = _root + u'/' + tenant + QStringLiteral("/P1/2024-01-05/images/a.jpg");
    // Unbound: one folder only.
    EXPECT_EQ(_manager->placesOnDiskOf(stored), QStringList{keyFolder});
    _settings->others[QStringLiteral("local_data_tenant_namespace")] = tenant;
    _settings->others[QStringLiteral("clinical_media_storage_keys_v1")] = QStringLiteral("[\"Clinic_7\"]");
    // Neither file exists yet and both places are still listed, the clinic id's first. That is the
    // order resolveToAbsolutePath follows, so the first entry is the path it would return.
    EXPECT_EQ(_manager->placesOnDiskOf(stored), (QStringList{idFolder, keyFolder}));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(keyFolder).absolutePath()));
    touch(keyFolder);
    // Once the file stands in the key's folder the order flips, but the second place stays in the
    // list. A caller that acts on a file's copies must go through the whole list, not just its
    // head.
    EXPECT_EQ(_manager->placesOnDiskOf(stored), (QStringList{keyFolder, idFolder}));
    // A path of no storage key has one place; an unsafe one is refused.
    EXPECT_EQ(_manager->placesOnDiskOf(QStringLiteral("patients/x.jpg")), QStringList{_root + QStringLiteral("/patients/x.jpg")});
    EXPECT_THROW(_manager->placesOnDiskOf(QStringLiteral("Clinic_7/../../outside/x")), ArgumentError);
}

TEST_F(StoragePathManagerOnDisk, ResolvesUnderTheRootAndRefusesTheRest)
{
    // This message does not quote the path, unlike the one for unsafe paths, so one constant
    // serves each protected row.
    const QString protectedPath = QStringLiteral("Protected application path rejected.");
    // Expected values carry the prefix failureOf adds. Single dots and empty parts drop out, so
    // "./KEY//P1/./x" ends as "/KEY/P1/x" and "." is the root itself, whereas an empty string
    // stays empty and does not turn into the root. Refusals quote the path exactly as stored,
    // backslashes included. "httpfiles/a.jpg" shows that a name merely starting with http is an
    // ordinary folder.
    const struct {
        QString stored;
        QString expected;
    } cases[] = {
        {QStringLiteral("KEY/P1/2024-01-05/images/a.jpg"), QStringLiteral("ok: ") + _root + "/KEY/P1/2024-01-05/images/a.jpg"},
        {QStringLiteral("KEY\\P1\\2024-01-05\\images\\a.jpg"), QStringLiteral("ok: ") + _root + "/KEY/P1/2024-01-05/images/a.jpg"},
        {QStringLiteral("./KEY//P1/./x"), QStringLiteral("ok: ") + _root + "/KEY/P1/x"},
        {QStringLiteral("."), QStringLiteral("ok: ") + _root},
        {QStringLiteral("./././."), QStringLiteral("ok: ") + _root},
        {QStringLiteral("httpfiles/a.jpg"), QStringLiteral("ok: ") + _root + "/httpfiles/a.jpg"},
        {QStringLiteral(""), QStringLiteral("ok: ")},
        {QStringLiteral("../outside/x"), QStringLiteral("Unsafe path rejected: ../outside/x")},
        {QStringLiteral("KEY/../../outside/x"), QStringLiteral("Unsafe path rejected: KEY/../../outside/x")},
        {QStringLiteral("KEY\\..\\..\\outside"), QStringLiteral("Unsafe path rejected: KEY\\..\\..\\outside")},
        {QStringLiteral("/etc/passwd"), QStringLiteral("Unsafe path rejected: /etc/passwd")},
        {QStringLiteral("\\etc\\passwd"), QStringLiteral("Unsafe path rejected: \\etc\\passwd")},
        {QStringLiteral("C:\\Windows\\x"), QStringLiteral("Unsafe path rejected: C:\\Windows\\x")},
        {QStringLiteral("d:x"), QStringLiteral("Unsafe path rejected: d:x")},
        {QStringLiteral("\\\\server\\share\\x"), QStringLiteral("Unsafe path rejected: \\\\server\\share\\x")},
        {QStringLiteral("clinic_local.db"), protectedPath},
        {QStringLiteral("KEY/clinic_local.db-wal"), protectedPath},
        {QStringLiteral("KEY\\CLINIC_LOCAL.DB-JOURNAL"), protectedPath},
        {QStringLiteral("clinic_web.db"), protectedPath},
        // A remote address is refused, never handed back to be fetched.
        {QStringLiteral("http://tracker.example/p.jpg"), QStringLiteral("Unsafe path rejected: http://tracker.example/p.jpg")},
        {QStringLiteral("HTTPS://tracker.example/p.jpg"), QStringLiteral("Unsafe path rejected: HTTPS://tracker.example/p.jpg")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf(c.stored), c.expected) << c.stored.toStdString();
    // Only the first 22 characters, the length of the fixed prefix, are compared, since the rest
    // of the message would repeat a path with a null in it.
    EXPECT_EQ(failureOf(QStringLiteral("KEY/a") + QChar(0) + QStringLiteral("b")).left(22),
              QStringLiteral("Unsafe path rejected: "));
}

TEST_F(StoragePathManagerOnDisk, SymbolicLinksCannotLeaveTheRootOrReachTheDatabase)
{
    // The paths below hold no ".." and pass the check on the text; they are refused only once the
    // links are followed, hence a different message.
    const QString traversal = QStringLiteral("Path traversal blocked: resolved path escapes app directory");
    // The targets are made as real files so that links to them resolve. missing.jpg is left out,
    // which makes the link named new.jpg the dangling one.
    touch(_root + QStringLiteral("/clinic_local.db"));
    touch(_base.path() + QStringLiteral("/outside/secret.txt"));
    // A folder link that leaves the root, a file link to outside, a file link to the
    // database, a dangling link (creating through it would write outside), and a
    // link to a sibling folder whose name differs from the root's only in case.
    link(_base.path() + QStringLiteral("/outside"), _root + QStringLiteral("/KEY/P1/2024-01-05/escape"));
    link(_base.path() + QStringLiteral("/outside/secret.txt"), _root + QStringLiteral("/KEY/P1/2024-01-05/images/s.jpg"));
    link(_root + QStringLiteral("/clinic_local.db"), _root + QStringLiteral("/KEY/P1/2024-01-05/images/db.jpg"));
    link(_base.path() + QStringLiteral("/outside/missing.jpg"), _root + QStringLiteral("/KEY/P1/2024-01-05/images/new.jpg"));
    // This case needs a file system that tells ROOT from root. Where case is ignored, both names
    // mean one folder, the link stays inside the root and the refusal expected below does not
    // come.
    ASSERT_TRUE(QDir().mkpath(_base.path() + QStringLiteral("/ROOT")));
    link(_base.path() + QStringLiteral("/ROOT"), _root + QStringLiteral("/KEY/case"));
    // A link that stays inside the root is fine.
    link(_root + QStringLiteral("/KEY/P1"), _root + QStringLiteral("/KEY/alias"));

    EXPECT_EQ(failureOf(QStringLiteral("KEY/P1/2024-01-05/escape/secret.txt")), traversal);
    // The file does not exist, so resolving it alone would say nothing. The refusal has to come
    // from its nearest existing parent, the link that leads outside.
    EXPECT_EQ(failureOf(QStringLiteral("KEY/P1/2024-01-05/escape/not-yet-there.txt")), traversal);
    EXPECT_EQ(failureOf(QStringLiteral("KEY/P1/2024-01-05/images/s.jpg")), traversal);
    // The target lies inside the root, so the containment check has no objection; it is the name
    // of the link's target, not db.jpg, that makes the path protected.
    EXPECT_EQ(failureOf(QStringLiteral("KEY/P1/2024-01-05/images/db.jpg")),
              QStringLiteral("Protected application path rejected."));
    EXPECT_EQ(failureOf(QStringLiteral("KEY/P1/2024-01-05/images/new.jpg")), traversal);
    EXPECT_EQ(failureOf(QStringLiteral("KEY/case/x")), traversal);
    // The answer keeps the link's own name and not the folder it resolves to: links are followed
    // for the check only.
    EXPECT_EQ(failureOf(QStringLiteral("KEY/alias/2024-01-05/images/a.jpg")),
              QStringLiteral("ok: ") + _root + QStringLiteral("/KEY/alias/2024-01-05/images/a.jpg"));
}

TEST_F(StoragePathManagerOnDisk, RootReachedThroughALink)
{
    // The data root itself may sit behind a link (a moved profile folder).
    const QString linkedRoot = _base.path() + QStringLiteral("/linked-root");
    link(_root, linkedRoot);
    // A second manager is needed because the fixture's own was built with the direct root.
    SPM manager(_settings, std::make_shared<FixedRoot>(linkedRoot), _clock);
    // Root and path must both be resolved before they are compared. A resolved path under /root
    // set against the unresolved /linked-root would look like an escape, and each file would be
    // refused. The returned path still uses the root's given spelling.
    EXPECT_EQ(manager.resolveToAbsolutePath(QStringLiteral("KEY/P1/2024-01-05/images/a.jpg")),
              linkedRoot + QStringLiteral("/KEY/P1/2024-01-05/images/a.jpg"));
}

TEST(StoragePathManagerInstance, FailsUntilInstalled)
{
    // Clears whatever an earlier test in the same process may have installed, so the throw does
    // not depend on test order.
    SPM::install(nullptr);
    EXPECT_THROW(SPM::instance(), StateError);
    SettableClock clock;
    auto manager = std::make_shared<SPM>(std::make_shared<MapSettings>(), std::make_shared<FixedRoot>(QStringLiteral("/tmp")), clock);
    SPM::install(manager);
    // Compares addresses: the installed object itself must come back, not a copy of it.
    EXPECT_EQ(&SPM::instance(), manager.get());
    // Cleared before the local clock goes out of scope, and so that later tests start without an
    // instance.
    SPM::install(nullptr);
}
}  // namespace
