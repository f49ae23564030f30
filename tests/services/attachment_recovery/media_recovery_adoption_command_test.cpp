/*
 * Exercises attachment adoption end to end on a simulated clinic device: a Drive copy is listed,
 * previewed and confirmed, and becomes a new sealed file that its owner row points at. The fixture
 * supplies a patient with an unhashed photo and a matching index row; a test then takes a command
 * from the clinic, usually runs prepare and confirm, and reads the result back from the database,
 * the media files, the staging journal and the access log. The table tests rebuild the clinic in a
 * folder of its own for each case. Changes announced on the bus count only once the event loop has
 * run, so tests pump it before they look.
 */
#include "services/attachment_recovery/adoption_test_clinic.h"
#include "services/attachment_recovery/media_recovery_adoption_denied.h"
#include "services/sensitive_memory_cache_registry.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace adoptiontest;

namespace {

// Accepts a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b, as in /recovered-1b4e28ba-2fa1-41d2-883f-0016d3cca427.jpg. The pattern starts at the last
// slash, so it says nothing about the folder.
const QRegularExpression kRecoveredName(
    QStringLiteral("/recovered-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.jpg$"));

// The member order matters, because the initialisers run in it: the clinic needs the folder, the
// patient initialiser needs the clinic and fills photoPath, and the candidate needs both photoPath
// and the copy's bytes. The copy is 320x240 while the original is 40x30, so a mix-up of the two
// files shows in their content.
struct Fixture : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<Clinic> clinic = std::make_unique<Clinic>(dir.path());
    QString photoPath;
    QString patient = clinic->patientWithUnhashedPhoto(QStringLiteral("Anil Kumar"), &photoPath);
    QByteArray copy = jpeg(320, 240, Qt::darkCyan);
    DriveMediaDescriptor candidate = clinic->index(photoPath, copy);

    void TearDown() override
    {
        // The old clinic has to go before a new one is built. Its destructor unbinds the
        // process-wide media store, so assigning a new clinic over a living one would run that
        // destructor last and clear the new clinic's binding. The table tests therefore call
        // TearDown themselves; the later call by the framework is harmless.
        clinic.reset();
        QThreadPool::globalInstance()->waitForDone();
    }
    QString photoOf(const QString& number)
    {
        return clinic->device.text(QStringLiteral("SELECT profile_photo_path FROM patients WHERE patient_number = ?"),
                                   {number});
    }
    // Nothing of an adoption was written: the owner row, the media files, the journal, the log.
    void expectNothingWritten(const QStringList& filesBefore)
    {
        // Holds only for the fixture's own patient. The caller takes filesBefore after the set-up
        // and before the confirm, since whole path lists are compared and a file replaced under
        // another name would also fail.
        EXPECT_EQ(photoOf(patient), photoPath);
        EXPECT_EQ(clinic->mediaFiles(), filesBefore);
        EXPECT_EQ(clinic->stagingRecords(), 0);
        EXPECT_EQ(clinic->adoptionLogs(), 0);
        EXPECT_TRUE(clinic->originalsUntouched());
    }
};

}  // namespace

TEST_F(Fixture, ListsOnlyCopiesOfAttachmentsWithOneOwnerAndNoRecordedHash)
{
    // A photo saved with its hash, and a file two documents name.
    QString hashedPath;
    clinic->device.registerWithPhoto(QStringLiteral("Farida Begum"), jpeg(50, 50, Qt::red), &hashedPath);
    clinic->index(hashedPath, jpeg(60, 60, Qt::red));
    const QString shared = clinic->db().storagePaths().generateRelativePath(QStringLiteral("shared.jpg"), patient,
                                                                            QStringLiteral("documents"));
    clinic->unhashedDocument(patient, shared, QStringLiteral("shared.jpg"));
    // The second call finds the file already there and adds only a row, so two documents name one
    // path.
    clinic->unhashedDocument(patient, shared, QStringLiteral("shared copy.jpg"));
    clinic->index(shared, jpeg(70, 70, Qt::blue));

    auto command = clinic->command();
    const DriveMediaDescriptorPage page = command->candidatePage();
    // Three index rows exist. The hashed photo drops out for its recorded hash and the shared file
    // for its two owners, which leaves the fixture's photo.
    ASSERT_EQ(page.descriptors.size(), 1);
    EXPECT_EQ(page.descriptors.first(), candidate);
    EXPECT_FALSE(page.nextCursor);
    EXPECT_EQ(command->retainedStagingCount(), 0);
}

TEST_F(Fixture, PagesHoldTwentyIndexRowsAndContinueAfterTheLastEvenWhenFewAreKept)
{
    // No owner row names these paths. With the fixture's row they make 21 index rows: twenty for
    // the first page and one for the second.
    for (int i = 0; i < 20; ++i)
        clinic->index(photoPath + QStringLiteral("-gone-%1.jpg").arg(i), jpeg(10, 10, Qt::black));
    auto command = clinic->command();
    const DriveMediaDescriptorPage first = command->candidatePage();
    // The cursor follows the rows read, not the rows kept. If it depended on the kept ones, a page
    // of unowned copies would end the list early and hide the candidates after it.
    ASSERT_TRUE(first.nextCursor);
    const DriveMediaDescriptorPage second = command->candidatePage(first.nextCursor);
    EXPECT_FALSE(second.nextCursor);
    // The sum is checked rather than each page, so the test does not depend on which page the
    // owned row falls on.
    EXPECT_EQ(first.descriptors.size() + second.descriptors.size(), 1);  // only the owned path is kept
}

TEST_F(Fixture, AnAdoptedPhotoIsANewSealedFileTheOwnerRowPointsAtWithItsEventAndOutboxRow)
{
    auto command = clinic->command();
    const std::shared_ptr<MediaRecoveryPreview> preview = command->prepare(candidate);
    ASSERT_TRUE(command->isCurrentPreview(preview));
    const QString eventBefore = clinic->device.text(
        QStringLiteral("SELECT last_event_id FROM sync_entity_state WHERE entity_type = 'patient' AND entity_id = ?"),
        {patient});

    EXPECT_EQ(command->confirm(preview), MediaRecoveryConfirmation::saved);

    const QString target = photoOf(patient);
    EXPECT_NE(target, photoPath);
    EXPECT_TRUE(kRecoveredName.match(target).hasMatch()) << target.toStdString();
    // Compares the first two path segments, so the new file must stay in the same folders as the
    // one it replaces.
    EXPECT_EQ(target.section(u'/', 0, 1), photoPath.section(u'/', 0, 1));
    EXPECT_EQ(clinic->device.text(QStringLiteral("SELECT profile_photo_content_hash FROM patients WHERE patient_number = ?"),
                                  {patient}),
              candidate.contentHash);
    // Read straight from disk, because the store's own readFile would hand back the opened content
    // and could not show that the file is sealed.
    QFile sealed(clinic->device.fileOf(target));
    ASSERT_TRUE(sealed.open(QIODevice::ReadOnly));
    EXPECT_TRUE(ClinicalMediaStore::looksEncrypted(sealed.readAll()));
    EXPECT_EQ(ClinicalMediaStore::readFile(clinic->device.fileOf(target), target)->toByteArray(), copy);
    const QString eventAfter = clinic->device.text(
        QStringLiteral("SELECT last_event_id FROM sync_entity_state WHERE entity_type = 'patient' AND entity_id = ?"),
        {patient});
    EXPECT_NE(eventAfter, eventBefore);
    // The outbox row is looked up by the owner's new event id, which proves that the queued upsert
    // belongs to this save and not to the patient's creation.
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE id = ? AND action = 'upsert'"),
                            {eventAfter}),
              1);
    EXPECT_EQ(clinic->adoptionLogs(), 1);
    EXPECT_EQ(clinic->stagingRecords(), 0);
    EXPECT_TRUE(clinic->originalsUntouched());
    // A confirm uses the preview up, so its bytes can no longer be read, even after a success.
    EXPECT_FALSE(preview->isValid());
    EXPECT_FALSE(preview->withBytes([](QByteArrayView) {}));
    // The owner now carries a hash: the copy is no longer a candidate.
    clinic->deliverEvents();
    EXPECT_TRUE(command->candidatePage().descriptors.isEmpty());
}

TEST_F(Fixture, AnAdoptedDocumentKeepsItsIdAndGetsANewCurrentVersion)
{
    const QString path = clinic->db().storagePaths().generateRelativePath(QStringLiteral("report.jpg"), patient,
                                                                          QStringLiteral("documents"));
    const QString id = clinic->unhashedDocument(patient, path, QStringLiteral("Blood report.jpg"));
    const QByteArray scan = jpeg(200, 280, Qt::white);
    const DriveMediaDescriptor d = clinic->index(path, scan);
    auto command = clinic->command();
    EXPECT_EQ(command->confirm(command->prepare(d)), MediaRecoveryConfirmation::saved);
    const SqlRow row = clinic->device.db()
                           ->query(QStringLiteral("SELECT file_path, media_content_hash, file_name, doc_type, search_tags "
                                                  "FROM local_documents WHERE id = ?"),
                                   {id})
                           .first();
    EXPECT_NE(row.at(0).toText(), path);
    EXPECT_TRUE(row.at(0).toText().contains(QStringLiteral("/documents/recovered-")));
    EXPECT_EQ(row.at(1).toText(), d.contentHash);
    // The name, type and tag given by unhashedDocument must survive, as the adoption changes only
    // the path and the hash.
    EXPECT_EQ(row.at(2).toText(), QStringLiteral("Blood report.jpg"));
    EXPECT_EQ(row.at(3).toText(), QStringLiteral("report"));
    EXPECT_EQ(row.at(4).toText(), QStringLiteral("scan"));
    // One row means the document was pointed at the new file, not inserted a second time.
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM local_documents")), 1);
    EXPECT_TRUE(clinic->originalsUntouched());
}

// What a confirm comes to when something refuses, and what it leaves.
TEST_F(Fixture, ConfirmOutcomes)
{
    struct Case {
        const char* name;
        std::function<void(Clinic&, MediaRecoveryAdoptionCommand&)> before;
        MediaRecoveryConfirmation expected;
        bool ownerChanged;  // the row was committed before the refusal
    };
    const std::vector<Case> cases{
        {"presence cancelled",
         [](Clinic& c, MediaRecoveryAdoptionCommand&) {
             c.rig.presenceAnswer = MethodReply::error("user_presence_cancelled");
         },
         MediaRecoveryConfirmation::notStarted, false},
        {"staging journal full",
         [](Clinic& c, MediaRecoveryAdoptionCommand&) {
             // Plants eight records under distinct keys, the prefix plus 64 times one letter, from
             // a to h. That fills the journal, so the confirm must stop before it writes a file.
             for (int i = 0; i < 8; ++i)
                 c.device.db()->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, '[]')"),
                                        {LocalDbMediaRecoveryStaging::kKeyPrefix + QString(64, QChar(u'a' + i))});
         },
         MediaRecoveryConfirmation::notStarted, false},
        {"the save is refused after the file was written",
         [](Clinic& c, MediaRecoveryAdoptionCommand&) {
             // Aborting the access log insert fails the save when the media file already exists.
             // The owner row must roll back with it. A temporary trigger belongs to its
             // connection, so it does not outlast this clinic's database.
             c.device.db()->execute(QStringLiteral("CREATE TEMP TRIGGER refuse_log BEFORE INSERT ON access_log BEGIN "
                                                   "SELECT RAISE(ABORT, 'refused'); END"));
         },
         MediaRecoveryConfirmation::unconfirmed, false},
        {"the commit leaves no outbox row",
         [](Clinic& c, MediaRecoveryAdoptionCommand&) {
             // Here the commit succeeds but its outbox row is gone at once, so the check
             // afterwards cannot confirm the save. The owner row, the log entry and the new file
             // stay.
             c.device.db()->execute(QStringLiteral("CREATE TEMP TRIGGER drop_outbox AFTER INSERT ON drive_outbox BEGIN "
                                                   "DELETE FROM drive_outbox WHERE id = NEW.id; END"));
         },
         MediaRecoveryConfirmation::unconfirmed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // A clinic opened on a used folder would find the earlier data, so each case gets its own,
        // such as presence-cancelled.
        clinic = std::make_unique<Clinic>(dir.path() + u'/' + QString::fromLatin1(c.name).replace(u' ', u'-'));
        patient = clinic->patientWithUnhashedPhoto(QStringLiteral("Anil Kumar"), &photoPath);
        candidate = clinic->index(photoPath, copy);
        auto command = clinic->command();
        const auto preview = command->prepare(candidate);
        const QStringList before = clinic->mediaFiles();
        // The obstacle is set up after the preview, so that prepare succeeds and the refusal comes
        // from the confirm.
        c.before(*clinic, *command);
        EXPECT_EQ(command->confirm(preview), c.expected);
        EXPECT_EQ(photoOf(patient) != photoPath, c.ownerChanged);
        EXPECT_EQ(clinic->adoptionLogs(), c.ownerChanged ? 1 : 0);
        // A file written without a committed owner is removed again once its content is proved.
        EXPECT_EQ(clinic->mediaFiles().size(), before.size() + (c.ownerChanged ? 1 : 0));
        // The full-journal case is left out because its eight planted records are still there.
        if (c.expected == MediaRecoveryConfirmation::notStarted && QByteArray(c.name) != "staging journal full") {
            EXPECT_EQ(clinic->stagingRecords(), 0);
        }
        EXPECT_TRUE(clinic->originalsUntouched());
        EXPECT_FALSE(preview->isValid());
    }
}

TEST_F(Fixture, AConfirmWhileAnotherStagingRunsDoesNotStart)
{
    auto command = clinic->command();
    const auto preview = command->prepare(candidate);
    const QStringList before = clinic->mediaFiles();
    // Starts as saved, so the test fails if the callback never runs.
    MediaRecoveryConfirmation result = MediaRecoveryConfirmation::saved;
    // The confirm runs inside a staging already held on the same staging object, so it meets a
    // busy journal and must refuse, not wait.
    clinic->staging->withMediaRecoveryAdoptionStaging(*clinic->db().captureReadBinding(),
                                                      [&] { result = command->confirm(preview); });
    EXPECT_EQ(result, MediaRecoveryConfirmation::notStarted);
    expectNothingWritten(before);
}

TEST_F(Fixture, AnExtensionTheJournalRefusesGivesNotStarted)
{
    QString longPath;
    // The extension is a dot and seventeen letters. Prepare accepts it, and the refusal comes only
    // at the confirm, before any file or record remains.
    const QString other =
        clinic->patientWithUnhashedPhoto(QStringLiteral("Ravi Shankar"), &longPath, QStringLiteral(".abcdefghijklmnopq"));
    const DriveMediaDescriptor d = clinic->index(longPath, jpeg(30, 30, Qt::yellow));
    auto command = clinic->command();
    const QStringList before = clinic->mediaFiles();
    EXPECT_EQ(command->confirm(command->prepare(d)), MediaRecoveryConfirmation::notStarted);
    EXPECT_EQ(photoOf(other), longPath);
    EXPECT_EQ(clinic->mediaFiles(), before);
    EXPECT_EQ(clinic->stagingRecords(), 0);
}

// Every change that closes the review: the preview is dropped and wiped, and a confirm of it
// answers notStarted and writes nothing.
TEST_F(Fixture, InvalidationTable)
{
    struct Case {
        const char* name;
        std::function<void(Clinic&)> change;
    };
    const std::vector<Case> cases{
        {"sign out", [](Clinic& c) { c.users->signOut(); }},
        {"the same doctor signs in again",
         [](Clinic& c) {
             // The same doctor is current again afterwards, so comparing doctor ids alone would
             // miss this change. The preview must end with the sign-in it was made under.
             c.users->signOut();
             c.signIn();
         }},
        {"roster change",
         [](Clinic& c) { c.users->save(std::nullopt, QStringLiteral("Suresh"), QStringLiteral("135790"), ClinicRole::assistant); }},
        {"sensitive caches cleared", [](Clinic&) { SensitiveMemoryCacheRegistry::clearAll(); }},
        {"registry generation change",
         [](Clinic& c) {
             // Raises the key epoch from 2 to 3. The refresh makes the lifecycle read the changed
             // session.
             c.session = clinicSession(3);
             c.rig.lifecycle->refresh();
         }},
        {"Drive account change", [](Clinic& c) { c.device.bus.emit(QStringLiteral("drive_account_changed")); }},
        {"an edit event naming the owner without its leading P",
         [](Clinic& c) {
             // Sends the number without its first character and in lower case, so P12 would arrive
             // as 12. The owner must still be recognised. The clinic has one patient, so LIMIT 1
             // finds the right one.
             const QString number = c.device.text(QStringLiteral("SELECT patient_number FROM patients LIMIT 1"));
             c.device.bus.emit(QStringLiteral("patient_updated"),
                               JsonObject{{QStringLiteral("patient_id"), number.mid(1).toLower()}});
         }},
        {"lease revoked, seen by the watchdog",
         [](Clinic& c) {
             c.device.authorization.revoke();
             ASSERT_TRUE(c.watchdog->fire);
             EXPECT_EQ(c.watchdog->delay, std::chrono::milliseconds(1000));
             // Called through a copy, since the callback may arm the timer again or drop it and so
             // replace the function while it runs.
             auto fire = c.watchdog->fire;
             fire();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        clinic = std::make_unique<Clinic>(dir.path() + u'/' + QString::fromLatin1(c.name).replace(u' ', u'-'));
        patient = clinic->patientWithUnhashedPhoto(QStringLiteral("Anil Kumar"), &photoPath);
        candidate = clinic->index(photoPath, copy);
        auto command = clinic->command();
        // Left in the queue, these events would be delivered after the change below and could
        // close the preview for the wrong reason.
        clinic->deliverEvents();  // the set-up's own change events
        const auto preview = command->prepare(candidate);
        ASSERT_TRUE(command->isCurrentPreview(preview));
        const QStringList before = clinic->mediaFiles();
        c.change(*clinic);
        clinic->deliverEvents();
        EXPECT_FALSE(preview->isValid());
        EXPECT_FALSE(command->isCurrentPreview(preview));
        // The sign-in and the lease are restored before the confirm, so notStarted can only come
        // from the closed preview and not from a missing doctor or lease.
        if (clinic->users->current() == std::nullopt)
            clinic->signIn();
        clinic->lease();
        EXPECT_EQ(command->confirm(preview), MediaRecoveryConfirmation::notStarted);
        expectNothingWritten(before);
    }
}

TEST_F(Fixture, AnEditEventOfAnotherPatientLeavesThePreviewAlone)
{
    auto command = clinic->command();
    clinic->deliverEvents();
    const auto preview = command->prepare(candidate);
    clinic->device.bus.emit(QStringLiteral("patient_updated"), JsonObject{{QStringLiteral("patient_id"), QStringLiteral("P999")}});
    clinic->device.bus.emit(QStringLiteral("document_added"), JsonObject{{QStringLiteral("id"), QStringLiteral("other")}});
    clinic->deliverEvents();
    EXPECT_TRUE(command->isCurrentPreview(preview));
    // The watchdog keeps looking while the lease holds.
    auto fire = clinic->watchdog->fire;
    // The timer must still be armed, and firing it under a valid lease must not close the preview.
    ASSERT_TRUE(fire);
    fire();
    EXPECT_TRUE(command->isCurrentPreview(preview));
}

TEST_F(Fixture, EveryRefusalOfTheListAndThePreviewIsTheOneDenial)
{
    struct Case {
        const char* name;
        std::function<void(Clinic&)> change;
    };
    const std::vector<Case> cases{
        {"no lease", [](Clinic& c) { c.device.authorization.revoke(); }},
        {"nobody signed in", [](Clinic& c) { c.users->signOut(); }},
        {"not an administrator", [](Clinic& c) { c.session.isAdmin = false; }},
        {"another clinic", [](Clinic& c) { c.session.clinicId = guardtest::kClinic; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        clinic = std::make_unique<Clinic>(dir.path() + u'/' + QString::fromLatin1(c.name).replace(u' ', u'-'));
        patient = clinic->patientWithUnhashedPhoto(QStringLiteral("Anil Kumar"), &photoPath);
        candidate = clinic->index(photoPath, copy);
        // The change comes before the command is made, so the command has never seen a permitted
        // state. Both the list and the preview must then throw the same type, whatever the reason.
        c.change(*clinic);
        auto command = clinic->command();
        EXPECT_THROW(command->candidatePage(), MediaRecoveryAdoptionDenied);
        EXPECT_THROW(command->prepare(candidate), MediaRecoveryAdoptionDenied);
    }
}

// What a crash between the staged write and the commit leaves (the journal record and the new
// file): the next list load's retry removes the file once its content is proved, keeps one whose
// content differs, and never touches the original.
TEST_F(Fixture, TheRetryOfAListLoadRemovesAProvedOrphanAndKeepsADifferentOne)
{
    const LocalDbReadBinding binding = *clinic->db().captureReadBinding();
    // Plants a journal record and its file by hand. The record carries the hash of the recorded
    // bytes while the file holds the written ones, so passing different bytes gives a file whose
    // content cannot be proved.
    const auto leave = [&](const QString& name, const QByteArray& recorded, const QByteArray& written) {
        const QString path = clinic->db().storagePaths().generateRelativePath(name, patient, QStringLiteral("images"));
        clinic->device.db()->execute(
            QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, ?)"),
            {LocalDbMediaRecoveryStaging::recoveryStagingKey(path),
             QStringLiteral("[\"%1\",\"%2\",\"%3\"]").arg(binding.tenantNamespace(), path, clinicalMediaContentHash(recorded))});
        ClinicalMediaStore::writeFile(clinic->device.fileOf(path), path, written);
        return path;
    };
    const QString proved = leave(QStringLiteral("recovered-1b4e28ba-2fa1-41d2-883f-0016d3cca427.jpg"), copy, copy);
    const QString different =
        leave(QStringLiteral("recovered-6fa459ea-ee8a-4ca4-894e-db77e160355e.jpg"), copy, jpeg(20, 20, Qt::magenta));

    auto command = clinic->command();
    // No candidatePage call is needed: making the command and asking for the count is enough for
    // the retry to have run. The count covers what could not be removed, here the file with other
    // content, and its journal record stays too.
    EXPECT_EQ(command->retainedStagingCount(), 1);
    EXPECT_FALSE(QFileInfo::exists(clinic->device.fileOf(proved)));
    EXPECT_TRUE(QFileInfo::exists(clinic->device.fileOf(different)));
    EXPECT_EQ(clinic->stagingRecords(), 1);
    EXPECT_EQ(photoOf(patient), photoPath);
    EXPECT_TRUE(clinic->originalsUntouched());
}

// The save's own change event cancels the command on the UI thread at any moment after the
// commit, also while the read-back checks what was written: the save is still confirmed.
TEST_F(Fixture, ASaveIsConfirmedWhenItsOwnChangeEventArrivesDuringTheReadBack)
{
    auto command = clinic->command();
    MediaRecoveryAdoptionCommand* raw = command.get();
    bool cancelled = false;
    const std::function<RegistrySession()> plain = clinic->rig.source;
    // Stands in for the registry source. It cancels once, at the first read that finds the owner
    // row changed; the flag is set before the cancel so that a nested read cannot cancel again.
    clinic->rig.source = [&, plain] {
        // The read-back's registry refresh, once the owner row holds the adopted copy.
        if (!cancelled && photoOf(patient) != photoPath) {
            cancelled = true;
            raw->cancel();
        }
        return plain();
    };
    EXPECT_EQ(command->confirm(command->prepare(candidate)), MediaRecoveryConfirmation::saved);
    // Proves that the cancel really happened; without it the test would pass even if the hook
    // never met the changed row.
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(clinic->adoptionLogs(), 1);
    // The hook refers to locals of this test, while the clinic lives on until TearDown, so the
    // plain source goes back before they are destroyed.
    clinic->rig.source = plain;
}
