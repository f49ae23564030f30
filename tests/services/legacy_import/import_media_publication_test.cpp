// The import's media publication: a file staged and renamed into place under a pending
// record that the owner's transaction accepts; refusals that leave nothing behind; the limit
// of pending records and the reconcile that keeps it from stopping the import for good; and a
// child process killed (SIGKILL) after each durable step, whose leftovers the next reconcile
// settles to what the crash table says.

#include "import_media_clinic.h"

#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/legacy_import/import_media_checks.h"
#include "services/media/clinical_media_content_hash.h"
#include "support/test_child_process.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>


namespace {

using import_media::Clinic;
using import_media::kPatient;
using import_media::photo;

// Must match the suite and test name of the child further down, because the kill test hands it to
// the child process runner as the test to run.
const QString kChildTest = QStringLiteral("ImportMediaPublicationKill.Child");
// The child reads this variable by a literal of the same spelling, so the two have to change
// together.
const QString kFolderVariable = QStringLiteral("HALVYRA_IMPORT_MEDIA_KILL_DIR");

// Puts unsealed bytes straight on disk, past the media store, creating the folders on the way. A
// failed open records a failure and ends only this helper, not the calling test.
void writeFile(const QString& file, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
}

// A file that cannot be opened reads as empty, so where absence matters the tests ask
// QFileInfo::exists instead.
QByteArray readWhole(const QString& file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// Gives each test its own clinic in a temporary folder. The folder is declared before the clinic
// and so destroyed after it: the clinic's destructor waits for the thread pool and unbinds the
// media store while the files are still there.
class ImportMediaPublicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clinic = std::make_unique<Clinic>(dir.path() + QStringLiteral("/clinic"));
        clinic->addPatient(kPatient, QStringLiteral("Asha Rao"));
        // Pending records are rows of device_settings whose keys start with this tenant's prefix;
        // the tests count them by it.
        prefix = ImportMediaPublication::keyPrefix(media_clinic::kTenant);
    }
    // Captures a new binding for each call. Tests that need a binding taken before a tenant
    // transition call ImportMediaPublication::prepare directly.
    ImportMediaPublication prepare(const QString& relative, const QByteArray& bytes)
    {
        return ImportMediaPublication::prepare(clinic->env(), clinic->binding(), bytes, relative);
    }

    QTemporaryDir dir;
    std::unique_ptr<Clinic> clinic;
    QString prefix;
};

TEST_F(ImportMediaPublicationTest, APublishedFileIsSealedInPlaceUnderOneRecordThatTheOwnersWriteAccepts)
{
    const QString relative = Clinic::mediaPath(QStringLiteral("d1_scan.jpg"));
    const QByteArray bytes = photo(1);
    const ImportMediaPublication publication = prepare(relative, bytes);

    const QString file = clinic->fileOf(relative);
    EXPECT_EQ(clinic->plainOf(relative), std::optional<QByteArray>(bytes));
    EXPECT_NE(readWhole(file), bytes) << "the file at rest is sealed";
    EXPECT_EQ(clinic->stagingFiles(), QStringList());
    ASSERT_EQ(clinic->recordKeys(prefix), QStringList{publication.key()});
    const QString value = clinic->device.text(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"),
                                              {publication.key()});
    // The record is a JSON array of tenant, relative path and fingerprint. The fingerprint is
    // taken over the sealed bytes on disk, not over the photo, so a file can be checked against
    // its record without opening the seal.
    EXPECT_EQ(value, QStringLiteral("[\"%1\",\"%2\",\"%3\"]")
                         .arg(media_clinic::kTenant, relative, ImportMediaChecks::fingerprint(readWhole(file))));
    EXPECT_TRUE(ImportMediaChecks::isStageId(publication.stageId()));

    // The acceptance runs as the save's version precondition, so the document row and the removal
    // of the record commit together.
    ASSERT_TRUE(clinic->fileDocument(publication, QStringLiteral("d1"), clinicalMediaContentHash(bytes)));
    EXPECT_EQ(clinic->records(prefix), 0);
    // With no record left, reconcile has nothing that points to the file.
    ImportMediaPublication::reconcile(clinic->env(), clinic->binding());
    EXPECT_EQ(clinic->plainOf(relative), std::optional<QByteArray>(bytes)) << "a filed document keeps its file";

    // With its record gone, accepting once more refuses and rolls the owner's write back.
    const auto tx = [&] {
        clinic->device.db()->transaction([&](Database& t) {
            // The update runs before the acceptance on purpose: had the transaction not been
            // rolled back, the changed tag would be found by the count below.
            t.execute(QStringLiteral("UPDATE local_documents SET search_tags = 'changed' WHERE id = 'd1'"));
            publication.accept(t);
        });
    };
    EXPECT_EQ(thrownMessage<StateError>(tx), QStringLiteral("import_media_publication_changed"));
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE search_tags = 'changed'")), 0);
}

TEST_F(ImportMediaPublicationTest, ARefusedPreparationLeavesNoRecordNoStagingFileAndNoNewFile)
{
    const QString taken = Clinic::mediaPath(QStringLiteral("taken.jpg"));
    writeFile(clinic->fileOf(taken), "a file already here");
    // A row names this path but no file is there, so the refusal can only come from the database
    // and not from the disk.
    const QString owned = Clinic::mediaPath(QStringLiteral("owned.jpg"));
    clinic->device.db()->execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, "
                                                "doc_type, created_at) VALUES ('x', ?, ?, 'owned.jpg', 'document', "
                                                "'2026-12-15T06:00:00Z')"),
                                 {kPatient, owned});
    // A dental resource names a photo deep inside its payload.
    const QString named = Clinic::mediaPath(QStringLiteral("charted.jpg"), QStringLiteral("images"));
    clinic->device.db()->execute(
        QStringLiteral("INSERT INTO clinical_resources (id, tenant_namespace, module_id, schema_name, schema_version, "
                       "scope_type, scope_id, patient_id, event_kind, payload_json, content_hash, created_at, "
                       "recorded_at, actor_user_id, actor_device_id) VALUES ('R-1', ?, 'dental.core', "
                       "'dental.image.v1', 1, 'patient', ?, ?, 'created', ?, ?, ?, ?, 'u1', 'dev-a')"),
        {media_clinic::kTenant, kPatient, kPatient,
         QStringLiteral("{\"views\":[{\"media\":{\"path\":\"%1\"}}]}").arg(named), QString(64, u'0'),
         QStringLiteral("2026-12-15T06:00:00.000000Z"), QStringLiteral("2026-12-15T06:00:00.000000Z")});

    // One refused preparation. The transition flag is switched on just for the call, and message
    // is the exact text expected.
    struct Case {
        const char* name;
        QString path;
        bool duringTenantTransition;
        QString message;
    };
    // The first four paths are refused for their shape alone, the next three because the
    // destination is taken on disk, by a document row or inside a resource's payload, and the
    // last, whose path is fine, because of the tenant binding.
    const std::vector<Case> cases = {
        {"another clinic's storage key", QStringLiteral("OTHER1/P1234/2026-12-15/documents/a.jpg"), false,
         QStringLiteral("import_media_path_unowned")},
        {"a kind the import never files", Clinic::mediaPath(QStringLiteral("a.dcm"), QStringLiteral("imaging")), false,
         QStringLiteral("import_media_path_unowned")},
        {"four segments", QStringLiteral("CLINIC7/P1234/2026-12-15/documents"), false,
         QStringLiteral("import_media_path_unowned")},
        {"a path that climbs out of its folder", QStringLiteral("CLINIC7/P1234/2026-12-15/documents/../../P99/x.jpg"),
         false, QStringLiteral("import_media_path_unowned")},
        {"a file already at the destination", taken, false,
         QStringLiteral("the destination media already exists; keep the export for review")},
        {"a document that already names the path", owned, false,
         QStringLiteral("the destination media has an existing owner; keep the export for review")},
        {"a clinical resource that names the path in its payload", named, false,
         QStringLiteral("the destination media has an existing owner; keep the export for review")},
        {"a tenant binding transition under way", Clinic::mediaPath(QStringLiteral("b.jpg")), true,
         QStringLiteral("import_media_binding_changed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured before the transition is switched on, so the last case hands over a binding
        // that was valid when it was taken.
        const LocalDbReadBinding binding = clinic->binding();
        clinic->device.service->commitPath().setTenantBindingTransitionActive(c.duringTenantTransition);
        EXPECT_EQ(thrownMessage<HalvyraError>(
                      [&] { (void)ImportMediaPublication::prepare(clinic->env(), binding, photo(2), c.path); }),
                  c.message);
        // Switched off again before the checks, so that a case leaves no transition behind.
        clinic->device.service->commitPath().setTenantBindingTransitionActive(false);
        // Checked after each case, so a leftover is reported under the case that made it.
        EXPECT_EQ(clinic->records(prefix), 0);
        EXPECT_EQ(clinic->stagingFiles(), QStringList());
    }
    EXPECT_EQ(readWhole(clinic->fileOf(taken)), "a file already here");
    // The owned path had no file before, and the refusal must not have created one.
    EXPECT_FALSE(QFileInfo::exists(clinic->fileOf(owned)));
}

TEST_F(ImportMediaPublicationTest, EightPendingRecordsStopFurtherFilesUntilReconcileSettlesThem)
{
    // A record of another clinic's namespace shares no prefix: it is neither counted nor touched.
    const QString foreign = ImportMediaPublication::keyPrefix(QStringLiteral("another-tenant"))
                            + QStringLiteral("0b7c4c1e-3d52-4d7a-9b8e-2f6a1c9d0e11");
    // The value is an empty array, which is no readable record either; the row has to survive
    // because its key is outside the prefix.
    clinic->device.db()->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, '[]')"), {foreign});

    QStringList published;
    // Dropping the returned publication settles nothing: its record stays pending until an owner
    // accepts it or reconcile runs. The loop therefore leaves one record for each file, p0.jpg to
    // p7.jpg.
    for (int i = 0; i < ImportMediaPublication::kMaxPendingRecords; ++i) {
        published << Clinic::mediaPath(QStringLiteral("p%1.jpg").arg(i));
        (void)prepare(published.last(), photo(i));
    }
    // The literal 8 also pins the limit, so changing the constant makes this line fail.
    EXPECT_EQ(clinic->records(prefix), 8);
    const QString ninth = Clinic::mediaPath(QStringLiteral("p8.jpg"));
    EXPECT_EQ(thrownMessage<StateError>([&] { (void)prepare(ninth, photo(8)); }),
              QStringLiteral("unfinished import media needs review before more files can be imported"));
    EXPECT_FALSE(QFileInfo::exists(clinic->fileOf(ninth)));

    // None of the eight got its owner: reconcile removes their files and records, and the
    // import goes on.
    ImportMediaPublication::reconcile(clinic->env(), clinic->binding());
    EXPECT_EQ(clinic->records(prefix), 0);
    for (const QString& relative : published)
        EXPECT_FALSE(QFileInfo::exists(clinic->fileOf(relative))) << relative.toStdString();
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key = ?"), {foreign}), 1);
    // The same path and bytes that were refused above now go through, which shows that the refusal
    // left nothing in the way.
    const ImportMediaPublication next = prepare(ninth, photo(8));
    EXPECT_EQ(clinic->plainOf(ninth), std::optional<QByteArray>(photo(8)));
    EXPECT_EQ(clinic->recordKeys(prefix), QStringList{next.key()});
}

TEST_F(ImportMediaPublicationTest, ReconcileNeverRemovesAFileThatIsNotItsOwnOrThatARecordNamesAndKeepsTheirRecords)
{
    // Leftovers a crash does not make: another file put at the destination after the rename,
    // a published file that a patient row came to name, a staged file whose path a document
    // row came to name, and records this build cannot read.
    const QString replaced = Clinic::mediaPath(QStringLiteral("replaced.jpg"));
    // The finished publication is taken back a step: moving the file to its staging name, which is
    // the destination plus the suffix and stage id, gives a record with an intact staged copy. The
    // write that follows then fills the destination with unrelated bytes.
    const ImportMediaPublication first = prepare(replaced, photo(3));
    ASSERT_TRUE(QFile::rename(clinic->fileOf(replaced), clinic->fileOf(replaced) + QStringLiteral(".vaskeron-")
                                                           + first.stageId()));
    writeFile(clinic->fileOf(replaced), "staff put another file here");

    const QString named = Clinic::mediaPath(QStringLiteral("named.jpg"));
    const ImportMediaPublication second = prepare(named, photo(4));
    // The patient row names the file without accepting the publication, so the file has an owner
    // while its record is still pending.
    clinic->device.db()->execute(QStringLiteral("UPDATE patients SET profile_photo_path = ? WHERE patient_number = ?"),
                                 {named, kPatient});

    const QString namedStaged = Clinic::mediaPath(QStringLiteral("named_staged.jpg"));
    // Also moved back to its staging name, but here the destination stays empty and a document row
    // names it.
    const ImportMediaPublication third = prepare(namedStaged, photo(5));
    const QString thirdStaging = clinic->fileOf(namedStaged) + QStringLiteral(".vaskeron-") + third.stageId();
    ASSERT_TRUE(QFile::rename(clinic->fileOf(namedStaged), thirdStaging));
    clinic->device.db()->execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, "
                                                "doc_type, created_at) VALUES ('y', ?, ?, 'named_staged.jpg', "
                                                "'document', '2026-12-15T06:00:00Z')"),
                                 {kPatient, namedStaged});

    const QString unreadable = Clinic::mediaPath(QStringLiteral("unreadable.jpg"));
    // All three unreadable records name this path, so a reconcile that acted on one of them would
    // have a real file to harm.
    writeFile(clinic->fileOf(unreadable), "left by something else");
    // 64 lower-case hexadecimal characters, the well-formed version that the second value spoils
    // by changing its case.
    const QString hash = QStringLiteral("ab").repeated(32);
    const QStringList malformed = {
        prefix + QStringLiteral("0b7c4c1e-3d52-4d7a-9b8e-2f6a1c9d0e11"),  // four elements
        prefix + QStringLiteral("1c8d5d2f-4e63-4e8b-8c9f-3a7b2d0e1f22"),  // an upper-case hash
        prefix + QStringLiteral("2d9e6e30-5f74-11ef-8d0a-4b8c3e1f2033"),  // a version-1 UUID
    };
    // Paired with the keys by index. The third value is well formed, so that record is unreadable
    // because of its key alone.
    const QStringList values = {
        QStringLiteral("[\"%1\",\"%2\",\"%3\",\"x\"]").arg(media_clinic::kTenant, unreadable, hash),
        QStringLiteral("[\"%1\",\"%2\",\"%3\"]").arg(media_clinic::kTenant, unreadable, hash.toUpper()),
        QStringLiteral("[\"%1\",\"%2\",\"%3\"]").arg(media_clinic::kTenant, unreadable, hash),
    };
    for (int i = 0; i < malformed.size(); ++i)
        clinic->device.db()->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, ?)"),
                                     {malformed.at(i), values.at(i)});

    ImportMediaPublication::reconcile(clinic->env(), clinic->binding());

    EXPECT_EQ(readWhole(clinic->fileOf(replaced)), "staff put another file here");
    EXPECT_EQ(clinic->plainOf(named), std::optional<QByteArray>(photo(4)));
    EXPECT_EQ(readWhole(clinic->fileOf(unreadable)), "left by something else");
    // The replaced file's intact staging copy is this import's own and goes; the staged file
    // whose path a row names is not touched.
    EXPECT_EQ(clinic->stagingFiles().size(), 1);
    EXPECT_TRUE(QFileInfo::exists(thirdStaging));
    // The intact staged file is not moved into place to complete the publication either.
    EXPECT_FALSE(QFileInfo::exists(clinic->fileOf(namedStaged)));
    // Every record stays for review: the replaced destination is not this import's, the other
    // two paths have an owner, and the rest cannot be read.
    QStringList kept = malformed;
    kept << first.key() << second.key() << third.key();
    // Sorted because recordKeys returns the keys in key order, while the list was built by case.
    kept.sort();
    EXPECT_EQ(clinic->recordKeys(prefix), kept);

    // The next reconcile finds them as they were.
    ImportMediaPublication::reconcile(clinic->env(), clinic->binding());
    // Running it again changes nothing: the same six records remain, three unreadable and three
    // whose paths are in dispute.
    EXPECT_EQ(clinic->recordKeys(prefix), kept);
    EXPECT_TRUE(QFileInfo::exists(thirdStaging));
}

TEST_F(ImportMediaPublicationTest, ATenantTransitionBetweenStagingAndRenameKeepsTheFileOutOfPlace)
{
    const QString relative = Clinic::mediaPath(QStringLiteral("rebind.jpg"));
    LocalDbCommitPath& commits = clinic->device.service->commitPath();
    // The hook runs inside prepare once the staged file is complete. Starting the transition there
    // means the binding passed the earlier checks and can only be refused by one made before the
    // rename.
    clinic->fault = [&](const QString& step) {
        if (step == QLatin1String("publication.staging_written"))
            commits.setTenantBindingTransitionActive(true);
    };
    const LocalDbReadBinding binding = clinic->binding();
    EXPECT_EQ(thrownMessage<StateError>(
                  [&] { (void)ImportMediaPublication::prepare(clinic->env(), binding, photo(5), relative); }),
              QStringLiteral("import_media_binding_changed"));
    // Cleared so that the reconciles below run without the hook and the transition is controlled
    // by the test alone.
    clinic->fault = {};
    EXPECT_FALSE(QFileInfo::exists(clinic->fileOf(relative)));
    EXPECT_EQ(clinic->stagingFiles(), QStringList());
    // Unlike a refusal made up front, this one comes after the record was inserted. The staged
    // file is removed, but the record stays for a reconcile under a current binding.
    EXPECT_EQ(clinic->records(prefix), 1);

    ImportMediaPublication::reconcile(clinic->env(), binding);
    EXPECT_EQ(clinic->records(prefix), 1) << "a stale binding settles nothing";
    commits.setTenantBindingTransitionActive(false);
    // The same binding object works again once the transition has ended, and the record, which has
    // neither a file nor an owner, is dropped.
    ImportMediaPublication::reconcile(clinic->env(), binding);
    EXPECT_EQ(clinic->records(prefix), 0);
}

TEST_F(ImportMediaPublicationTest, AnOwnerWrittenWithAnUnchangedFileRunsOnlyWhileTheFileIsTheSealedOne)
{
    const QString relative = Clinic::mediaPath(QStringLiteral("avatar.jpg"), QStringLiteral("images"));
    const ImportMediaPublication publication = prepare(relative, photo(6));
    bool ran = false;
    // The callback's assignment both marks that it ran and supplies the true that
    // withUnchangedFile passes on.
    EXPECT_TRUE(ImportMediaPublication::withUnchangedFile(publication, [&] { return ran = true; }));
    EXPECT_TRUE(ran);

    ran = false;
    // Overwriting the file breaks the match with the sealed bytes of the publication, so the call
    // throws before it runs the callback.
    writeFile(clinic->fileOf(relative), "changed under the import");
    EXPECT_EQ(thrownMessage<StateError>(
                  [&] { (void)ImportMediaPublication::withUnchangedFile(publication, [&] { return ran = true; }); }),
              QStringLiteral("import_media_content_changed"));
    // A missing file is refused with the same message as a changed one.
    QFile::remove(clinic->fileOf(relative));
    EXPECT_EQ(thrownMessage<StateError>(
                  [&] { (void)ImportMediaPublication::withUnchangedFile(publication, [&] { return ran = true; }); }),
              QStringLiteral("import_media_content_changed"));
    // Covers both refusals, since the flag was reset once before them.
    EXPECT_FALSE(ran);
}

// Shared by the child that publishes the file and the parent that looks for it afterwards.
const QString kKilledPath = Clinic::mediaPath(QStringLiteral("k1_scan.jpg"));

}  // namespace

// Runs one publication up to the step named by its role and kills its own process there. In an
// ordinary run the role is empty and the test is skipped.
TEST(ImportMediaPublicationKill, Child)
{
    const QString step = TestChildProcess::role();
    if (step.isEmpty())
        GTEST_SKIP() << "run by the kill test";
    Clinic clinic(qEnvironmentVariable("HALVYRA_IMPORT_MEDIA_KILL_DIR"));
    // Serves in two ways: as the clinic's fault hook it stops within prepare or the save, and it
    // is called by hand for the two steps that follow them.
    const auto stop = [step](const QString& at) {
        if (at == step)
            TestChildProcess::killSelf();
    };
    clinic.fault = stop;
    // The photo is 200,002 bytes, the prefix "7:" and 200,000 times the letter h. The parent
    // builds the same bytes to compare with.
    const ImportMediaPublication publication =
        ImportMediaPublication::prepare(clinic.env(), clinic.binding(), photo(7, 200'000), kKilledPath);
    stop(QStringLiteral("publication.prepared"));
    EXPECT_TRUE(clinic.fileDocument(publication, QStringLiteral("k1"), clinicalMediaContentHash(photo(7, 200'000))));
    stop(QStringLiteral("publication.accepted"));
    // Reached only if no step matched the role, for example after a step was renamed. The child
    // then ends normally, which the parent treats as a failure.
    FAIL() << "the publication passed " << step.toStdString() << " without reaching it";
}

// Runs the child once for each step, checks what the kill left behind, then reconciles and checks
// the outcome. The state is checked first so that a child killed at the wrong point is not hidden
// by a reconcile that tidies up anyway.
TEST(ImportMediaPublicationKill, APublicationKilledAfterEachStepIsSettledByTheNextReconcile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tmpl = dir.path() + QStringLiteral("/template");
    {
        // The inner scope closes the template clinic before its folder is copied for the steps.
        Clinic clinic(tmpl);
        clinic.addPatient(kPatient, QStringLiteral("Asha Rao"));
    }
    const QByteArray bytes = photo(7, 200'000);
    // Partial and intact are told apart by the fingerprint stored in the record, not by file size.
    enum class Staging { none, partial, intact };
    struct Step {
        const char* name;
        bool record;      // the pending record is there after the kill
        Staging staging;  // what the kill left under the staging name
        bool published;   // the sealed file stands at the destination
        bool filed;       // the document row was written (and its record accepted)
    };
    // The rows follow the order in which a publication proceeds. Only the last has a document, so
    // only there may the file survive the reconcile.
    const std::vector<Step> steps = {
        {"publication.record_inserted", true, Staging::none, false, false},
        {"publication.staging_half_written", true, Staging::partial, false, false},
        {"publication.staging_written", true, Staging::intact, false, false},
        {"publication.renamed", true, Staging::none, true, false},
        // Prepared, but the owner never written: as a refused owner write leaves it.
        {"publication.prepared", true, Staging::none, true, false},
        {"publication.accepted", false, Staging::none, true, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Each step works on its own copy of the template, so the leftovers of one kill cannot
        // reach the next.
        const QString folder = dir.path() + u'/' + QString::fromLatin1(s.name);
        TestChildProcess::copyFolder(tmpl, folder);
        const TestChildProcess::Result run =
            TestChildProcess::run(kChildTest, QString::fromLatin1(s.name), {{kFolderVariable, folder}});
        // A child that finished was not killed, so the checks below would mean nothing; its output
        // is shown to tell why.
        ASSERT_FALSE(run.finished) << run.output.toStdString();

        Clinic clinic(folder);
        const QString prefix = ImportMediaPublication::keyPrefix(media_clinic::kTenant);
        const QString file = clinic.fileOf(kKilledPath);
        // What the kill left.
        EXPECT_EQ(clinic.records(prefix), s.record ? 1 : 0);
        const QStringList staged = clinic.stagingFiles();
        EXPECT_EQ(staged.size(), s.staging == Staging::none ? 0 : 1);
        // The size is tested again because the expectation above does not stop the test, and
        // first() needs an element.
        if (s.staging != Staging::none && staged.size() == 1) {
            const QString value =
                clinic.device.text(QStringLiteral("SELECT value FROM device_settings WHERE key GLOB ?"), {prefix + u'*'});
            // Element 2 is the fingerprint of the sealed file, written with the record before any
            // staged bytes existed.
            const QString sealedHash = JsonReader::read(value.toUtf8()).value.toArray().at(2).toString();
            // Checks both directions: an intact staged file must match the fingerprint, and a
            // half-written one must not.
            EXPECT_EQ(ImportMediaChecks::fileFingerprint(staged.first()) == sealedHash, s.staging == Staging::intact);
        }
        EXPECT_EQ(QFileInfo::exists(file), s.published);

        // Uses a binding captured by the newly opened clinic, as an import would after a restart.
        ImportMediaPublication::reconcile(clinic.env(), clinic.binding());

        // In the first five rows reconcile removes the record; in the last the acceptance already
        // had, and it must stay so.
        EXPECT_EQ(clinic.records(prefix), 0) << "every record is settled";
        EXPECT_EQ(clinic.stagingFiles(), QStringList());
        EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = 'k1'")), s.filed ? 1 : 0);
        // After publication.renamed and publication.prepared the file is complete and sealed, yet
        // it is removed because no document names it. Only publication.accepted takes this branch
        // and keeps the file.
        if (s.filed)
            EXPECT_EQ(clinic.plainOf(kKilledPath), std::optional<QByteArray>(bytes));
        else
            EXPECT_FALSE(QFileInfo::exists(file)) << "no file is left without its document";
    }
}
