/*
 * Exercises patient photos at two levels: files written to and read from a data root, and the
 * database writes that attach such a file to a patient. The first fixture builds a path manager
 * over a temporary root with a fixed clinic code, and the store tests go through it to disk. The
 * second fixture adds the record entries, wired through callbacks that read the fixture's own
 * flags, so a test can take away the binding or lifecycle between calls. A save normally follows a
 * store call, because it takes the relative path and content hash which that call returned. The
 * refusal tests compare error codes and then check that row, outbox, publications and events were
 * left alone.
 */
#include "services/patients/patient_photo_store.h"
#include "services/patients/patient_photo_records.h"

#include "patient_store_fixture.h"
#include "services/clinical_data_root_resolver.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/media_test_environment.h"
#include "services/settings_reader.h"
#include "services/storage_path_manager.h"
#include "services/media/local_media_publication.h"
#include "runtime/halvyra_error.h"
#include "support/thrown_message.h"

#include <QDir>
#include <QFile>

namespace {

using namespace patienttest;

// Answers only the clinic code. Any other key gives nullopt, so code that reads a further setting
// sees it as unset.
class ClinicCode final : public SettingsReader {
public:
    std::optional<QString> getSetting(const QString& key) const override
    {
        return key == QStringLiteral("clinic_code") ? std::optional<QString>(QStringLiteral("CLINIC7")) : std::nullopt;
    }
};

class Root final : public ClinicalDataRootResolver {
public:
    explicit Root(QString root) : _root(std::move(root)) {}
    QString resolveClinicalDataRoot() const override { return _root; }

private:
    QString _root;
};

class PatientPhotoStoreTest : public PatientStoreTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first because the lines below use the directory path and
        // dereference the clock.
        PatientStoreTest::SetUp();
        root = dir.path() + QStringLiteral("/root");
        QDir().mkpath(root);
        paths = std::make_unique<StoragePathManager>(std::make_shared<ClinicCode>(), std::make_shared<Root>(root), *clock);
    }
    // Turns a path relative to the data root, the form the store returns, into one that can be
    // opened on disk.
    QString fileOf(const QString& relative) const { return root + u'/' + relative; }

    MediaStoreBinding media;
    QString root;
    std::unique_ptr<StoragePathManager> paths;
};

TEST_F(PatientPhotoStoreTest, APhotoIsSealedUnderThePatientsImagesFolderAndRecordedAsVerified)
{
    const QString number = device->register_(QStringLiteral("अनन्या शर्मा"), QStringLiteral("9812012345"));
    // The explicit length counts four leading bytes and 22 characters of text, 26 in all. Change
    // it together with the literal: a larger number would read past the text, a smaller one would
    // cut it.
    const QByteArray photo = QByteArray("\xFF\xD8\xFF\xE0 a jpeg of the patient", 26);
    PatientPhotoStore store(*paths);

    const auto stored = store.store(number, PatientPhotoStore::registrationFileName(number), photo);
    // The registration name is the chart number plus .jpg, and the number also appears as a folder
    // of its own higher up in the path, which the next check looks for.
    EXPECT_TRUE(stored.relativePath.endsWith(QStringLiteral("/images/") + number + QStringLiteral(".jpg"))) << stored.relativePath.toStdString();
    EXPECT_TRUE(stored.relativePath.contains(u'/' + number + u'/'));
    // The hash is taken over the photo as handed in, not over the sealed bytes that end up on
    // disk.
    EXPECT_EQ(stored.contentHash, clinicalMediaContentHash(photo));
    QFile file(fileOf(stored.relativePath));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    EXPECT_TRUE(ClinicalMediaStore::looksEncrypted(onDisk)) << "the photo is sealed at rest";
    EXPECT_FALSE(onDisk.contains("a jpeg of the patient"));

    // Recording it keeps every other field of the patient (the write merges).
    ASSERT_TRUE(records().upsertPatient(PatientPhotoStore::photoFields(number, stored)));
    const auto row = records().reader().getPatient(number);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value(QStringLiteral("profile_photo_path")).toString(), stored.relativePath);
    EXPECT_EQ(row->value(QStringLiteral("patient_name")).toString(), QStringLiteral("अनन्या शर्मा"));
    // The ten digits given at registration come back with 91 in front: 9812012345 is stored as
    // 919812012345.
    EXPECT_EQ(row->value(QStringLiteral("mobile_number")).toString(), QStringLiteral("919812012345"));

    EXPECT_EQ(store.load(number, stored.relativePath), photo);
    // A later photo gets a file of its own; the first stays readable under its own path.
    const auto second = store.store(number, PatientPhotoStore::replacementFileName(), QByteArray("second"));
    EXPECT_NE(second.relativePath, stored.relativePath);
    // Section -1 is the last path component, so only the file name is tested for the prefix, not
    // the folders.
    EXPECT_TRUE(second.relativePath.section(u'/', -1).startsWith(QStringLiteral("avatar_")));
    EXPECT_EQ(store.load(number, second.relativePath), QByteArray("second"));
}

TEST_F(PatientPhotoStoreTest, LoadFallsBackToTheOlderLocationAndNeverLeavesIt)
{
    PatientPhotoStore store(*paths);
    const QString legacy = QStringLiteral("patients/profile_photos/P7.jpg");
    QDir().mkpath(fileOf(QStringLiteral("patients/profile_photos")));
    // Written straight to the older location, patients/profile_photos/<number>.jpg, without going
    // through the store, so that only the fallback can find it.
    ClinicalMediaStore::writeFile(fileOf(legacy), legacy, QByteArray("legacy photo"));

    EXPECT_EQ(store.load(QStringLiteral("P7"), QString()), QByteArray("legacy photo"));
    EXPECT_EQ(store.load(QStringLiteral("P7"), QStringLiteral("CLINIC7/P7/2024-05-01/images/missing.jpg")), QByteArray("legacy photo"))
        << "a stored path whose file is gone falls back";
    // A patient with no file in either place gives nullopt, not an exception and not an empty
    // photo.
    EXPECT_EQ(store.load(QStringLiteral("P8"), QString()), std::nullopt);

    // A chart number is one path component: it cannot climb out of the profile photos folder.
    QFile outside(root + QStringLiteral("/secret.jpg"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("not a photo of this patient");
    outside.close();
    // Joined as plain text, the number would give patients/profile_photos/../../secret.jpg, which
    // is the secret.jpg just written in the root. The result must therefore be nullopt although
    // that file exists.
    EXPECT_EQ(store.load(QStringLiteral("../../secret"), QString()), std::nullopt);
    EXPECT_EQ(store.load(QStringLiteral("P7"), QStringLiteral("../secret.jpg")), QByteArray("legacy photo"))
        << "an unsafe stored path is refused by the path rule, then the older location is tried";
}

TEST_F(PatientPhotoStoreTest, AStoreThatCannotWriteFailsInsteadOfReportingAPath)
{
    PatientPhotoStore store(*paths);
    media.env->open = false;  // the clinic database is closed: no media mutation is admitted
    // Pins only that the call throws, whatever the type, so a caller can't receive a path for a
    // photo that was not written.
    EXPECT_ANY_THROW(store.store(QStringLiteral("P1"), PatientPhotoStore::replacementFileName(), QByteArray("x")));
}


// The photo entries over the device's records: the binding and the lifecycle are the test's to
// turn stale, the media storage key is the clinic's.
class PatientPhotoRecordsTest : public PatientPhotoStoreTest {
protected:
    void SetUp() override
    {
        PatientPhotoStoreTest::SetUp();
        // Filled in through a non-const pointer first, because the member it is then assigned to
        // points to a const lifecycle.
        auto life = std::make_shared<LocalMutationLifecycle>();
        life->eventStore = device->store;
        life->acceptedTenantNamespaces = {kTenant};
        lifecycle = life;
        PatientPhotoRecords::Dependencies deps;
        deps.records = device->records.get();
        // The callbacks capture the fixture and read its flags when they are called, not when they
        // are made. A test can therefore change the outcome after the records object has been
        // built.
        deps.captureBinding = [this]() -> std::optional<LocalWriteBinding> {
            if (!bindingAvailable)
                return std::nullopt;
            LocalWriteBinding b;
            b.database = device->db;
            // Both checks look at the flag anew each time, so a binding that was already handed
            // out turns stale as soon as the flag is cleared.
            b.isCurrent = [this] { return bindingCurrent; };
            b.isCurrentInTransaction = [this](Database&) { return bindingCurrent; };
            return b;
        };
        deps.lifecycle = [this] { return lifecycle; };
        // Only the current storage key is accepted, so a path that begins with another clinic's
        // key counts as unowned.
        deps.acceptedMediaStorageKeys = [this] { return QStringList{paths->currentStorageKey()}; };
        deps.toLocalPath = [this](const QString& relative) { return fileOf(relative); };
        deps.toRelativePath = device->context.toRelativePath;
        deps.runLocalBatch = device->context.runLocalBatch;
        deps.bus = &device->bus;
        photos = std::make_unique<PatientPhotoRecords>(std::move(deps));
        updates = std::make_shared<QStringList>();
        // The handler holds its own share of the list instead of capturing the fixture, so the
        // list lives as long as the handler does.
        auto list = updates;
        subscription = device->bus.on(QStringLiteral("patient_updated"), [list](const JsonObject& payload) {
            list->append(payload.value(QStringLiteral("patient_id")).toString());
        });
    }
    // Returns the patient numbers announced since the previous call and empties the list. Tests
    // call it once after registering to discard those announcements, so that later checks see only
    // the step under test.
    QStringList patientUpdates()
    {
        // Several rounds, so that events posted while an earlier round is handled are delivered
        // too.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        return std::exchange(*updates, {});
    }
    // Carries only the number and the photo path; a save with it must leave the other fields, such
    // as the name, as they were.
    SyncStoredRow photoRow(const QString& number, const QString& relative)
    {
        return SyncStoredRow{{QStringLiteral("patient_number"), number}, {QStringLiteral("profile_photo_path"), relative}};
    }
    // Tells two cases apart: nullopt means there is no such patient, an empty string means the
    // patient has no photo path.
    std::optional<QString> storedPath(const QString& number)
    {
        const auto row = records().reader().getPatient(number);
        return row ? std::optional(row->value(QStringLiteral("profile_photo_path")).toString()) : std::nullopt;
    }

    bool bindingAvailable = true;
    bool bindingCurrent = true;
    std::shared_ptr<const LocalMutationLifecycle> lifecycle;
    std::unique_ptr<PatientPhotoRecords> photos;
    std::shared_ptr<QStringList> updates;
    AppEventSubscription subscription;
};

TEST_F(PatientPhotoRecordsTest, AVerifiedPhotoIsWrittenWithItsPublicationAndOneEvent)
{
    const QString number = device->register_(QStringLiteral("Ram Kumar"), QStringLiteral("9876543210"));
    patientUpdates();
    const QByteArray photo("\xFF\xD8\xFF\xE0 the patient", 16);
    const auto stored = PatientPhotoStore(*paths).store(number, PatientPhotoStore::registrationFileName(number), photo);
    // Taken after registration and after the file is stored, so the difference checked below comes
    // from the save alone.
    const qint64 outboxBefore = device->outbox();

    // The caller may name the file by its absolute path: it is stored relative to the data root.
    EXPECT_TRUE(photos->savePatientWithVerifiedPhoto(photoRow(number, fileOf(stored.relativePath)), stored.contentHash));
    const auto row = records().reader().getPatient(number);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value(QStringLiteral("profile_photo_path")).toString(), stored.relativePath);
    EXPECT_EQ(row->value(QStringLiteral("profile_photo_content_hash")).toString(), stored.contentHash);
    EXPECT_EQ(row->value(QStringLiteral("patient_name")).toString(), QStringLiteral("Ram Kumar"));
    EXPECT_EQ(device->outbox(), outboxBefore + 1);
    // The publication ties together two hashes: the content hash of the plain photo and this one
    // of the sealed file on disk. Both have to match for the path.
    const auto sealed = LocalMediaPublication::captureSealedHash(fileOf(stored.relativePath));
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(LocalMediaPublication::matches(db(), stored.relativePath, stored.contentHash, *sealed));
    EXPECT_EQ(patientUpdates(), QStringList{number});
}

TEST_F(PatientPhotoRecordsTest, ARefusedPhotoWritesNeitherThePatientNorThePublication)
{
    const QString number = device->register_(QStringLiteral("Ram Kumar"));
    const QString other = device->register_(QStringLiteral("Sita Devi"));
    const QByteArray photo("photo bytes");
    const auto stored = PatientPhotoStore(*paths).store(number, PatientPhotoStore::replacementFileName(), photo);
    const QString hash = stored.contentHash;
    // The same bytes as the first photo, so the content hash fits and only the folder's owner can
    // be the reason for the refusal.
    const auto ofOther = PatientPhotoStore(*paths).store(other, PatientPhotoStore::replacementFileName(), photo);
    const QString documents = paths->generateRelativePath(QStringLiteral("scan.jpg"), number, QStringLiteral("documents"));
    // The file really exists in the patient's own documents folder, so the refusal is about the
    // folder and not about a missing file.
    ClinicalMediaStore::writeFile(fileOf(documents), documents, photo);
    QString foreignKey = stored.relativePath;
    // Replaces everything before the first slash, the storage key, and leaves the rest of the path
    // intact.
    foreignKey.replace(0, foreignKey.indexOf(u'/'), QStringLiteral("OTHERCLINIC"));
    patientUpdates();
    const qint64 outboxBefore = device->outbox();

    struct Case {
        const char* name;
        // May be left empty; the loop tests it before calling, since calling an empty
        // std::function throws.
        std::function<void()> arrange;
        SyncStoredRow row;
        QString hash;
        PatientPhotoRecords::VerifiedPhotoOptions options;
        QString expected;
    };
    const auto never = [](Database&) { return false; };
    int guardCalls = 0;
    // Agrees on the first call and declines from the second on. The counter is shared and is not
    // reset between cases, so only one case can use this guard.
    const auto onceThenNever = [&guardCalls](Database&) { return ++guardCalls == 1; };
    std::vector<Case> cases;
    cases.push_back({"upper-case hash", {}, photoRow(number, stored.relativePath), hash.toUpper(), {}, "patient_photo_hash_invalid"});
    cases.push_back({"short hash", {}, photoRow(number, stored.relativePath), hash.left(63), {}, "patient_photo_hash_invalid"});
    cases.push_back({"another patient's photo", {}, photoRow(number, ofOther.relativePath), hash, {}, "patient_photo_path_unowned"});
    cases.push_back({"documents folder", {}, photoRow(number, documents), hash, {}, "patient_photo_path_unowned"});
    cases.push_back({"unknown storage key", {}, photoRow(number, foreignKey), hash, {}, "patient_photo_path_unowned"});
    cases.push_back({"no binding", [this] { bindingAvailable = false; }, photoRow(number, stored.relativePath), hash, {},
                     "patient_photo_authority_unavailable"});
    cases.push_back({"no lifecycle", [this] { lifecycle = nullptr; }, photoRow(number, stored.relativePath), hash, {},
                     "patient_photo_authority_unavailable"});
    cases.push_back({"stale binding", [this] { bindingCurrent = false; }, photoRow(number, stored.relativePath), hash, {},
                     "patient_photo_authority_changed"});
    // A well-formed hash of different bytes: it passes the format check and fails only when
    // compared with the file.
    cases.push_back({"other content", {}, photoRow(number, stored.relativePath), clinicalMediaContentHash("another picture"), {},
                     "patient_photo_content_changed"});
    cases.push_back({"version changed", {}, photoRow(number, stored.relativePath), hash, {never, {}},
                     "patient_photo_version_changed"});
    cases.push_back({"authorization lost during the write", {}, photoRow(number, stored.relativePath), hash,
                     {{}, onceThenNever}, "patient_photo_authorization_changed"});
    // A guard that declines from the start makes the save return false without an error, while the
    // case above, which agrees first and declines later, must throw.
    cases.push_back({"guard declines", {}, photoRow(number, stored.relativePath), hash, {{}, never}, "<false>"});
    const auto savedLifecycle = lifecycle;
    for (const Case& c : cases) {
        // Each case starts from a working binding and lifecycle, so what one case switched off
        // does not reach the next.
        bindingAvailable = true;
        bindingCurrent = true;
        lifecycle = savedLifecycle;
        if (c.arrange)
            c.arrange();
        // A false return is turned into an error with the text <false>, so that refusals by
        // exception and by return value can be compared with one expected string.
        const QString outcome = thrownMessage<HalvyraError>([&] {
            if (!photos->savePatientWithVerifiedPhoto(c.row, c.hash, c.options))
                throw HalvyraError(QStringLiteral("<false>"));
        });
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_EQ(storedPath(number), QString()) << c.name;
    }
    // A file gone from disk.
    lifecycle = savedLifecycle;
    bindingAvailable = bindingCurrent = true;
    // Comes after the table because most of its cases name this file and need it on disk to reach
    // their own refusal.
    QFile::remove(fileOf(stored.relativePath));
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { photos->savePatientWithVerifiedPhoto(photoRow(number, stored.relativePath), hash); }),
              QStringLiteral("patient_photo_unavailable"));
    // The baseline was taken before the first case, so one stray write in any of them would show
    // here.
    EXPECT_EQ(device->outbox(), outboxBefore);
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT COUNT(*) FROM clinical_media_local_publications")).toInteger(), 0);
    EXPECT_TRUE(patientUpdates().isEmpty());
}

TEST_F(PatientPhotoRecordsTest, APhotoIsAssociatedOnlyWithTheOnePatientWhoHasNone)
{
    const QString number = device->register_(QStringLiteral("Ram Kumar"));
    patientUpdates();
    // The test puts no file at this path: the association works from the path alone, unlike the
    // verified save, which has to read the photo.
    const QString first = paths->generateRelativePath(QStringLiteral("imported.jpg"), number, QStringLiteral("images"));
    EXPECT_TRUE(photos->associatePatientPhotoIfMissing(number, first));
    EXPECT_EQ(storedPath(number), first);
    EXPECT_EQ(patientUpdates(), QStringList{number});

    // Already has one: nothing written, nothing announced.
    const QString second = paths->generateRelativePath(QStringLiteral("later.jpg"), number, QStringLiteral("images"));
    // True here means that the patient has a photo, not that this call wrote one; the stored path
    // stays the first.
    EXPECT_TRUE(photos->associatePatientPhotoIfMissing(number, second));
    EXPECT_EQ(storedPath(number), first);
    EXPECT_TRUE(patientUpdates().isEmpty());

    // Two rows under the number's aliases: the owner is not known.
    device->insertRaw(QStringLiteral("P77"), QStringLiteral("Tagged"));
    device->insertRaw(QStringLiteral("77"), QStringLiteral("Legacy"));
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { photos->associatePatientPhotoIfMissing(QStringLiteral("P77"), first); }),
              QStringLiteral("patient_photo_owner_ambiguous"));
    // No binding: nothing to do.
    bindingAvailable = false;
    // A missing binding gives false here, where the verified save throws
    // patient_photo_authority_unavailable. A caller has to handle the two entries differently.
    EXPECT_FALSE(photos->associatePatientPhotoIfMissing(number, second));
    bindingAvailable = true;
    bindingCurrent = false;
    // The patient already has a photo and nothing would be written, yet a stale binding is still
    // an error.
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { photos->associatePatientPhotoIfMissing(number, second); }),
              QStringLiteral("patient_photo_authority_changed"));
}

}  // namespace
