/*
 * Runs document saves, appends, edits, deletes and reads against an opened clinic database and
 * checks the traces each leaves: the document row, the outbox event, the tombstone setting, the
 * queued upload, the media file and the bus notice. The fixture binds the process-wide media store
 * to the database service for each test and collects notices under a mutex, and tests drain those
 * notices with takeEvents. Refusals are matched by exception type and exact message, then by
 * counts showing that nothing was written. Later tests ask the service which media paths a live
 * record vouches for and how paths convert between their relative and local forms.
 */
#include "media_test_environment.h"

#include "models/doctor_profile.h"
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/clinical_resources/clinical_resource_test_support.h"
#include "services/local_db/local_db_test_fixture.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/local_write_binding_changed.h"
#include "services/media/local_document_store.h"
#include "services/media/local_media_publication.h"
#include "services/media/media_path_conversions.h"
#include "services/media/patient_erasure_barrier_exception.h"
#include "services/storage_path_manager.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "support/thrown_message.h"

#include <QCoreApplication>

namespace {

using Outcome = LocalDocumentAppendOutcome;
// SetUp binds this namespace together with the code CLINIC1, so it is also the folder name that
// replaces CLINIC1 under the data root when a relative path becomes a local one.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kDocPath = QStringLiteral("CLINIC1/P12/2026-12-15/documents/scan.jpg");

// A value that holds no string reads as "<null>", so a test can expect SQL NULL without a separate
// check. A number would read the same way, so use this for text columns only.
QString text(const SyncStoredRow& row, const char* column)
{
    const QString* t = row.value(QLatin1String(column)).json().stringPtr();
    return t ? *t : QStringLiteral("<null>");
}

// A clinic device with the real clinic schema, bound to a tenant and a clinic code, with one
// live patient P12 and the media store bound to the database service.
class LocalDocumentTest : public local_db_service_test::LocalDbFixture {
protected:
    // The order matters. The schema steps are chosen before openService runs them, and the tenant
    // binding is written before anything converts a path, because conversion of CLINIC1 paths
    // depends on it. The media store is bound last, over the opened service.
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
        TenantBindingRecord record;
        record.clinicCode = QStringLiteral("CLINIC1");
        record.tenantNamespace = kTenant;
        service->tenantBindingRecords().write(record);
        // Written outside the event store, before the device id starts the sync-state set-up: a
        // bare row written while it stages would refuse it.
        db().execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name) VALUES ('P12', 'Asha')"));
        service->getDeviceId();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        // The handlers record "type:id", for example "document_added:D1", so one string comparison
        // checks both which notice came and for which document. They dereference the id without a
        // check, so a notice whose payload has no string id would break the test.
        for (const char* type : {"document_added", "document_deleted"})
            subscriptions.push_back(bus.on(QLatin1String(type), [this, type](const JsonObject& payload) {
                std::lock_guard lock(eventsMutex);
                events.append(QLatin1String(type) + u':' + *payload.value(QStringLiteral("id")).stringPtr());
            }));
    }
    // The media environment refers to *service and the handlers capture this, so the binding and
    // the subscriptions are dropped before the base fixture is taken down. Left in place, the
    // static media store would carry a stale environment into the next test.
    void TearDown() override
    {
        ClinicalMediaStore::bind(nullptr);
        subscriptions.clear();
        LocalDbFixture::TearDown();
    }

    Database& db() { return *service->database(); }
    LocalDocumentStore& docs() { return service->localDocuments(); }
    qint64 scalar(const QString& sql, const QList<SqlValue>& args = {}) { return db().queryValue(sql, args).toInteger(); }
    // The action is a LIKE pattern: the default '%' counts document events of every action, while
    // "upsert" or "delete" counts just that one. Events of other entity types, such as patients,
    // are left out by the entity_type filter.
    qint64 outbox(const QString& action = QStringLiteral("%"))
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'document' AND action LIKE ?"),
                      {action});
    }
    qint64 rows() { return scalar(QStringLiteral("SELECT COUNT(*) FROM local_documents")); }
    // A missing key and a NULL value both come back as no value, which lets the tests write
    // EXPECT_FALSE(setting(...)) for "no tombstone".
    std::optional<QString> setting(const QString& key)
    {
        const SqlValue v = db().queryValue(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"), {key});
        return v.isNull() ? std::nullopt : std::optional<QString>(v.toText());
    }
    // Notices may arrive through the event loop, so it is pumped a few times before the list is
    // read. The list is emptied by the exchange, so each call reports just what came since the
    // last one, and a test that wants to see no notice from a later step must first drain the
    // earlier ones.
    QStringList takeEvents()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        std::lock_guard lock(eventsMutex);
        return std::exchange(events, {});
    }
    QString sealMedia(const QString& relative, const QByteArray& bytes)
    {
        const QString local = service->toLocalPath(relative);
        ClinicalMediaStore::writeFile(local, relative, bytes);
        return local;
    }
    // The patient is passed as " p12 " on purpose, so every save through this helper also
    // exercises the trimming and upper-casing to P12. The content argument overwrites any
    // fileContent set in options; the other options pass through as given.
    bool saveText(const QString& id, const QString& content = QStringLiteral("{\"rx\":1}"),
                  LocalDocumentStore::SaveOptions options = {})
    {
        options.fileContent = content;
        return docs().saveLocalDocument(QStringLiteral("digital_prescription_v2"), QStringLiteral("Rx"),
                                        LocalDocumentStore::kTextPayload, id, QStringLiteral(" p12 "),
                                        QStringLiteral("prescription"), options);
    }

    std::mutex eventsMutex;
    QStringList events;
    std::vector<AppEventSubscription> subscriptions;
};

TEST_F(LocalDocumentTest, ASaveWritesTheCanonicalRowWithItsEventAndRevivesADeletedDocument)
{
    // The tombstone is planted before the first save, so its absence afterwards shows that a save
    // clears one even when the document never had a row on this device.
    db().execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES ('tombstone_document_D1', "
                                "'2026-01-01T00:00:00.000Z')"));
    ASSERT_TRUE(saveText(QStringLiteral("  D1 ")));
    auto row = docs().getDocumentById(QStringLiteral("D1"));
    ASSERT_TRUE(row);
    EXPECT_EQ(text(*row, "patient_id"), QStringLiteral("P12"));
    EXPECT_EQ(text(*row, "file_path"), QStringLiteral("text_payload"));
    EXPECT_EQ(text(*row, "media_content_hash"), QStringLiteral("<null>"));
    EXPECT_EQ(text(*row, "created_at"), clock->now().toIsoString());
    EXPECT_EQ(outbox(QStringLiteral("upsert")), 1);
    EXPECT_FALSE(setting(QStringLiteral("tombstone_document_D1")));
    EXPECT_EQ(takeEvents(), QStringList{QStringLiteral("document_added:D1")});

    docs().deleteLocalDocument(QStringLiteral("D1"));
    EXPECT_TRUE(docs().getLocalDocumentsForPatient(QStringLiteral("P12")).isEmpty());
    EXPECT_TRUE(setting(QStringLiteral("tombstone_document_D1")));
    // A later save of the id revives it and removes the tombstone; created_at may be given.
    LocalDocumentStore::SaveOptions options;
    options.createdAt = QStringLiteral("2026-03-04T10:00:00+05:30");
    ASSERT_TRUE(saveText(QStringLiteral("D1"), QStringLiteral("{\"rx\":2}"), options));
    row = docs().getDocumentById(QStringLiteral("D1"));
    EXPECT_EQ(text(*row, "deleted_at"), QStringLiteral("<null>"));
    // The offset time is stored as UTC with milliseconds: 10:00 at +05:30 less five and a half
    // hours is 04:30Z.
    EXPECT_EQ(text(*row, "created_at"), QStringLiteral("2026-03-04T04:30:00.000Z"));
    EXPECT_EQ(rows(), 1);
    // Three events for one row: the first save, the delete and the reviving save. The delete marks
    // deleted_at instead of removing the row, so the second save updates it and the row count
    // stays at 1.
    EXPECT_EQ(outbox(), 3);
    EXPECT_FALSE(setting(QStringLiteral("tombstone_document_D1")));

    EXPECT_EQ(thrownMessage<ArgumentError>([&] { saveText(QStringLiteral("  ")); }),
              QStringLiteral("A nonempty canonical ID is required."));
}

TEST_F(LocalDocumentTest, ASaveWithMediaVerifiesTheSealedFileUnderItsLockAndRecordsThePublication)
{
    const QByteArray scan(70'000, 's');  // hashed on a worker: at least 64 KiB
    const QString local = sealMedia(kDocPath, scan);
    auto save = [&](const QString& path, const QString& hash, const QString& type = QStringLiteral("document")) {
        LocalDocumentStore::SaveOptions options;
        options.expectedMediaContentHash = hash;
        return docs().saveLocalDocument(type, QStringLiteral("scan.jpg"), path, QStringLiteral("D2"),
                                        QStringLiteral("P12"), QStringLiteral("document photo"), options);
    };
    const QString good = hex(scan);
    // Each refusal below isolates one check. The right digest in upper case fails on format, a
    // document type that does not own this folder fails on ownership, a path with no file fails as
    // unavailable, and a well-formed digest of other bytes fails on content. The counts after them
    // show that none left a row, an event, a publication or a notice.
    EXPECT_EQ(thrownMessage<FormatError>([&] { save(kDocPath, good.toUpper()); }),
              QStringLiteral("document_media_hash_invalid"));
    EXPECT_EQ(thrownMessage<StateError>([&] { save(kDocPath, good, QStringLiteral("prescription")); }),
              QStringLiteral("document_media_path_unowned"));
    EXPECT_EQ(thrownMessage<StateError>([&] { save(QStringLiteral("CLINIC1/P12/2026-12-15/documents/none.jpg"), good); }),
              QStringLiteral("document_media_unavailable"));
    EXPECT_EQ(thrownMessage<StateError>([&] { save(kDocPath, hex("what the caller hashed")); }),
              QStringLiteral("document_media_content_changed"));
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(outbox(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM clinical_media_local_publications")), 0);
    EXPECT_TRUE(takeEvents().isEmpty());

    // The absolute path is accepted and stored in its relative form.
    ASSERT_TRUE(save(local, good));
    const auto row = docs().getDocumentById(QStringLiteral("D2"));
    EXPECT_EQ(text(*row, "file_path"), kDocPath);
    EXPECT_EQ(text(*row, "media_content_hash"), good);
    // Two different hashes are in play: good covers the plain scan bytes, while this one covers
    // the sealed file as it lies on disk. The publication record has to match the path with both
    // of them.
    const auto sealed = LocalMediaPublication::captureSealedHash(local);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(LocalMediaPublication::matches(db(), kDocPath, good, *sealed));

    // An erased patient gets nothing filed. The barrier is a bare row (its patient id as another
    // device may write it), so it waits for the sync-state set-up, which runs meanwhile and
    // refuses such a row staged outside the event store.
    service->waitForSyncStateBootstrap();
    db().execute(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, version, "
                                "source_device_id, event_id) VALUES (?, ' p12', '2026-12-01T00:00:00.000000Z', "
                                "'1-0-other', 'other', 'e1')"),
                 {kTenant});
    // This repeats the path and hash that were accepted a moment ago, so the barrier is the one
    // thing that can refuse it. The barrier row holds ' p12' and still stops P12, which shows that
    // ids are normalized before they are compared.
    EXPECT_EQ(thrownMessage<PatientErasureBarrierException>([&] { save(kDocPath, good); }),
              QStringLiteral("dental_pdf_patient_erased"));
}

// A sealed file far beyond the store's largest legal size (3 GiB, sparse) is refused by its
// length before a byte of it is held, so checking it costs no memory.
TEST_F(LocalDocumentTest, ASealedFileBeyondTheLargestLegalSizeIsRefusedWithoutReadingIt)
{
    const QString local = sealMedia(kDocPath, QByteArray(70'000, 's'));
    growSparse(local, 3LL * 1024 * 1024 * 1024);
    // The peak is a high-water mark that never falls, so it is sampled after the file has been
    // sealed and grown. The difference then covers the save alone, and the 64 MiB allowance is far
    // below the 3 GiB that loading the file would add.
    const qint64 before = peakResidentBytes();
    LocalDocumentStore::SaveOptions options;
    options.expectedMediaContentHash = hex(QByteArray(70'000, 's'));
    // The message matters as much as the throw: the hash given is that of the bytes before the
    // file grew, so a save that read the file and compared would fail with a content error instead
    // of the size limit.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  docs().saveLocalDocument(QStringLiteral("document"), QStringLiteral("scan.jpg"), kDocPath,
                                           QStringLiteral("D3"), QStringLiteral("P12"), QString(), options);
              }),
              QStringLiteral("clinical_media_read_size_limit"));
    EXPECT_LT(peakResidentBytes() - before, 64LL * 1024 * 1024);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(outbox(), 0);
}

TEST_F(LocalDocumentTest, GuardsPreconditionsBindingsAndTheCutoverStopTheSaveWithNothingWritten)
{
    int guardCalls = 0;
    LocalDocumentStore::SaveOptions revoked;
    // The guard agrees on its first call and refuses from the second on. The save can fail as
    // revoked only if it asks again after the first approval, so a save that checked just once
    // would pass and break this expectation.
    revoked.writeGuard = [&](Database&) { return ++guardCalls == 1; };
    revoked.queueUpload = true;  // the upload row goes with the document row
    EXPECT_EQ(thrownMessage<StateError>([&] { saveText(QStringLiteral("G1"), QStringLiteral("x"), revoked); }),
              QStringLiteral("local_document_write_authorization_revoked"));
    LocalDocumentStore::SaveOptions stale;
    stale.versionPrecondition = [](Database&) { return false; };
    EXPECT_EQ(thrownMessage<StateError>([&] { saveText(QStringLiteral("G2"), QStringLiteral("x"), stale); }),
              QStringLiteral("local_document_version_changed"));

    // A binding is checked at two points with different outcomes. When isCurrent is already false
    // the save gives up quietly and returns false; when isCurrent holds but isCurrentInTransaction
    // does not, the change came during the write, so it throws and the transaction is rolled back.
    LocalDocumentBinding binding;
    binding.handle = reinterpret_cast<std::uintptr_t>(service->database().get());
    bool current = false;
    bool currentInTransaction = false;
    binding.isCurrent = [&] { return current; };
    binding.isCurrentInTransaction = [&](Database&) { return currentInTransaction; };
    LocalDocumentStore::SaveOptions bound;
    bound.binding = binding;
    EXPECT_FALSE(saveText(QStringLiteral("G3"), QStringLiteral("x"), bound));
    current = true;
    EXPECT_EQ(thrownMessage<LocalWriteBindingChanged>([&] { saveText(QStringLiteral("G3"), QStringLiteral("x"), bound); }),
              QStringLiteral("local_document_binding_changed"));

    // With this setting at '1' the document store no longer takes stock_issue documents. Neither
    // call throws: the save returns false and the append reports unavailable, so callers must
    // check the result.
    db().execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES ('dental_inventory_migration_v1', '1')"));
    EXPECT_FALSE(docs().saveLocalDocument(QStringLiteral("stock_issue"), QStringLiteral("issue"),
                                          LocalDocumentStore::kTextPayload, QStringLiteral("S1"), QStringLiteral("P12"),
                                          QString()));
    EXPECT_EQ(docs().appendLocalDocumentIfAbsent(QStringLiteral("stock_issue"), QStringLiteral("issue"),
                                                 LocalDocumentStore::kTextPayload, QStringLiteral("S1"),
                                                 [] { return true; }, QStringLiteral("P12"), QString())
                  .outcome,
              Outcome::unavailable);
    // These counts cover all the attempts above together, G1 to G3 and S1. G1 asked for an upload
    // as well, so an empty upload_queue shows that the upload row did not outlive its refused
    // document row.
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(outbox(), 0);
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT COUNT(*) FROM upload_queue")).toInteger(), 0);
    EXPECT_TRUE(takeEvents().isEmpty());

    // A closed database is not an error.
    service->database()->close();
    EXPECT_FALSE(saveText(QStringLiteral("G4")));
}

TEST_F(LocalDocumentTest, AnAppendNeverOverwritesAndReportsWhatIsOnFile)
{
    // The current callback stands for the caller's authority to write and agrees by default; the
    // last check in this test passes one that refuses.
    auto append = [&](const QString& id, const QString& content, std::function<bool()> current = [] { return true; }) {
        LocalDocumentStore::AppendOptions options;
        options.fileContent = content;
        return docs()
            .appendLocalDocumentIfAbsent(QStringLiteral("consent"), QStringLiteral("Consent"),
                                         LocalDocumentStore::kTextPayload, id, current, QStringLiteral("P12"),
                                         QStringLiteral("consent form signed"), options)
            .outcome;
    };
    EXPECT_EQ(append(QStringLiteral("C1"), QStringLiteral("{\"v\":1}")), Outcome::inserted);
    clock->set(clock->now().plusSeconds(5));  // a retried filing differs only in its times
    EXPECT_EQ(append(QStringLiteral("C1"), QStringLiteral("{\"v\":1}")), Outcome::alreadyStored);
    EXPECT_EQ(append(QStringLiteral("C1"), QStringLiteral("{\"v\":2}")), Outcome::conflict);
    EXPECT_EQ(takeEvents(), QStringList{QStringLiteral("document_added:C1")});
    // Three appends, one event: finding the same content already stored, or different content in
    // conflict, writes nothing and sends no notice.
    EXPECT_EQ(outbox(), 1);
    docs().deleteLocalDocument(QStringLiteral("C1"));
    // An append does not revive a deleted document, even with identical content; it reports a
    // conflict. This is the opposite of saveLocalDocument, which brings the deleted id back.
    EXPECT_EQ(append(QStringLiteral("C1"), QStringLiteral("{\"v\":1}")), Outcome::conflict);

    EXPECT_EQ(thrownMessage<StateError>([&] {
                  docs().appendLocalDocumentIfAbsent(QStringLiteral("consent_form"), QStringLiteral("Form"), kDocPath,
                                                     QStringLiteral("C2"), [] { return true; }, QStringLiteral("P12"),
                                                     QString());
              }),
              QStringLiteral("consent_pdf_filing_content_hash_missing"));
    LocalDocumentStore::AppendOptions keyed;
    keyed.consentFilingIntentKey = QStringLiteral("consent_pdf_pending_") + QString(64, u'a');
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  docs().appendLocalDocumentIfAbsent(QStringLiteral("consent"), QStringLiteral("Form"), kDocPath,
                                                     QStringLiteral("C2"), [] { return true; }, QStringLiteral("P12"),
                                                     QString(), keyed);
              }),
              QStringLiteral("Consent PDF filing intent is invalid."));

    service->database()->close();
    EXPECT_EQ(append(QStringLiteral("C3"), QString()), Outcome::unavailable);
    // Lost authority is reported ahead of a closed database: the same call that returned
    // unavailable now throws. A caller without authority therefore never gets an answer it might
    // take as a reason to retry.
    EXPECT_EQ(thrownMessage<StateError>([&] { append(QStringLiteral("C3"), QString(), [] { return false; }); }),
              QStringLiteral("local_document_authority_changed"));
}

TEST_F(LocalDocumentTest, EditsChangeOneColumnWithAnEventAndStampTheVersionTime)
{
    ASSERT_TRUE(saveText(QStringLiteral("E1")));
    // Drains the notice of the save, so that the empty list at the end speaks for the edits alone.
    takeEvents();
    clock->set(clock->now().plusSeconds(60));
    // The id and the text are trimmed, and text that is blank after trimming is stored as NULL. A
    // name is kept exactly as given, spaces included, as the rename below shows.
    EXPECT_TRUE(docs().updateLocalDocumentText(QStringLiteral(" E1 "), QStringLiteral("  Rx: rest  ")));
    auto row = docs().getDocumentById(QStringLiteral("E1"));
    EXPECT_EQ(text(*row, "file_content"), QStringLiteral("Rx: rest"));
    EXPECT_EQ(text(*row, "updated_at"), clock->now().toIsoString());
    EXPECT_TRUE(docs().updateLocalDocumentText(QStringLiteral("E1"), QStringLiteral("   ")));
    EXPECT_EQ(text(*docs().getDocumentById(QStringLiteral("E1")), "file_content"), QStringLiteral("<null>"));
    EXPECT_TRUE(docs().updateLocalDocumentName(QStringLiteral("E1"), QStringLiteral(" Renamed ")));
    EXPECT_EQ(text(*docs().getDocumentById(QStringLiteral("E1")), "file_name"), QStringLiteral(" Renamed "));
    EXPECT_FALSE(docs().updateLocalDocumentName(QStringLiteral("missing"), QStringLiteral("x")));
    // Four upserts: the save, two text edits and one rename. The rename of the missing id returns
    // false and adds no event.
    EXPECT_EQ(outbox(QStringLiteral("upsert")), 4);
    EXPECT_TRUE(takeEvents().isEmpty());
}

TEST_F(LocalDocumentTest, DeletesKeepTheNewestTombstoneAndRemoveAFileOnlyWhenNoLiveDocumentUsesIt)
{
    // A delete of an id with no row is still an event, a tombstone and a notice.
    docs().deleteLocalDocument(QStringLiteral("ghost"));
    EXPECT_EQ(outbox(QStringLiteral("delete")), 1);
    EXPECT_EQ(setting(QStringLiteral("tombstone_document_ghost")), clock->now().toIsoString());
    EXPECT_EQ(takeEvents(), QStringList{QStringLiteral("document_deleted:ghost")});

    const QByteArray bytes("scan bytes");
    const QString local = sealMedia(kDocPath, bytes);
    // Both documents name the same file, so the first delete must leave it in place and the
    // second, which ends its last live use, must remove it.
    for (const char* id : {"F1", "F2"}) {
        LocalDocumentStore::SaveOptions options;
        options.expectedMediaContentHash = hex(bytes);
        ASSERT_TRUE(docs().saveLocalDocument(QStringLiteral("document"), QStringLiteral("scan.jpg"), kDocPath,
                                             QLatin1String(id), QStringLiteral("P12"), QString(), options));
    }
    docs().deleteLocalDocument(QStringLiteral("F1"));
    EXPECT_TRUE(QFile::exists(local)) << "F2 still uses the file";
    docs().deleteLocalDocument(QStringLiteral("F2"));
    EXPECT_FALSE(QFile::exists(local));

    // Inbound deletes: the newest time wins the tombstone, the row takes the delete's own time.
    ASSERT_TRUE(saveText(QStringLiteral("T1")));
    auto inbound = [&](const QString& at) {
        LocalDocumentStore::DeleteOptions options;
        options.fromSync = true;
        options.deletedAt = at;
        docs().deleteLocalDocument(QStringLiteral("T1"), options);
    };
    // The May delete arrives before the April one. The tombstone keeps the later time, in its
    // normalized form with ".000Z", while the row's deleted_at takes April, the time of the delete
    // applied last. Repeating the May time then leaves the tombstone unchanged.
    inbound(QStringLiteral("2026-05-01T10:00:00Z"));
    inbound(QStringLiteral("2026-04-01T10:00:00.000Z"));
    EXPECT_EQ(setting(QStringLiteral("tombstone_document_T1")), QStringLiteral("2026-05-01T10:00:00.000Z"));
    EXPECT_EQ(text(*docs().getDocumentById(QStringLiteral("T1")), "deleted_at"), QStringLiteral("2026-04-01T10:00:00.000Z"));
    inbound(QStringLiteral("2026-05-01T10:00:00.000Z"));
    EXPECT_EQ(setting(QStringLiteral("tombstone_document_T1")), QStringLiteral("2026-05-01T10:00:00.000Z"));
    // With an unreadable stored time and an unreadable incoming one there is nothing to compare,
    // so the tombstone falls back to the device clock instead of keeping or copying garbage.
    db().execute(QStringLiteral("UPDATE device_settings SET value = 'garbled' WHERE key = 'tombstone_document_T1'"));
    inbound(QStringLiteral("not a time"));
    EXPECT_EQ(setting(QStringLiteral("tombstone_document_T1")), clock->now().toIsoString());
    // The three are ghost, F1 and F2, all deleted locally. Sending an inbound delete again would
    // echo it back to the peers it came from.
    EXPECT_EQ(outbox(QStringLiteral("delete")), 3) << "inbound deletes are not sent again";

    // Inside the caller's transaction the removal and the notice wait for its commit.
    takeEvents();
    // With a transaction supplied, the store must not announce a delete that could still roll
    // back. It hands over a single callback, which the caller runs after its commit; until then no
    // notice is seen.
    QList<std::function<void()>> afterCommit;
    db().transaction([&](Database& tx) {
        LocalDocumentStore::DeleteOptions options;
        options.fromSync = true;
        options.transaction = &tx;
        options.afterCommit = &afterCommit;
        docs().deleteLocalDocument(QStringLiteral("T1"), options);
    });
    EXPECT_TRUE(takeEvents().isEmpty());
    ASSERT_EQ(afterCommit.size(), 1);
    afterCommit.first()();
    EXPECT_EQ(takeEvents(), QStringList{QStringLiteral("document_deleted:T1")});

    // Just the supported record types have a tombstone key, built as "tombstone_", the type, "_"
    // and the id. An unsupported type throws instead of yielding a key that nothing would look up.
    EXPECT_EQ(thrownMessage<ArgumentError>([] { LocalDocumentStore::inboundTombstoneKey(QStringLiteral("patient"), QStringLiteral("x")); }),
              QStringLiteral("Unsupported tombstone type."));
    EXPECT_EQ(LocalDocumentStore::inboundTombstoneKey(QStringLiteral("message_log"), QStringLiteral("m1")),
              QStringLiteral("tombstone_message_log_m1"));
}

TEST_F(LocalDocumentTest, ReadsTakeThePatientAsGivenAndHandBackLocalPaths)
{
    ASSERT_TRUE(saveText(QStringLiteral("R1")));
    // The clock is moved so that the two rows differ in created_at; the newest-first order checked
    // below would otherwise hang on a tie.
    clock->set(clock->now().plusSeconds(1));
    ASSERT_TRUE(saveText(QStringLiteral("R2")));
    // Reads do not normalize: "p12" finds nothing although saves turn it into P12, and " R1" with
    // its leading space finds no document. Callers must pass the canonical form.
    EXPECT_TRUE(docs().getLocalDocumentsForPatient(QStringLiteral("p12")).isEmpty());
    const auto list = docs().getLocalDocumentsForPatient(QStringLiteral("P12"));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(text(list.at(0), "id"), QStringLiteral("R2"));
    EXPECT_EQ(text(list.at(0), "file_path_relative"), QStringLiteral("text_payload"));
    EXPECT_EQ(text(list.at(0), "file_path"), service->toLocalPath(QStringLiteral("text_payload")));
    EXPECT_FALSE(docs().getDocumentById(QStringLiteral(" R1")));

    // Queued on its own, or with the document's row in its commit: the same row.
    docs().enqueueUpload(QStringLiteral("a.pdf"), kDocPath, QStringLiteral("12"));
    LocalDocumentStore::SaveOptions queued;
    queued.queueUpload = true;
    ASSERT_TRUE(docs().saveLocalDocument(QStringLiteral("document"), QStringLiteral("a.pdf"), kDocPath, QStringLiteral("Q1"),
                                         QStringLiteral("12"), QString(), queued));
    const auto upload =
        db().query(QStringLiteral("SELECT patient_id, status, file_field, created_at, file_path, file_name FROM upload_queue"));
    ASSERT_EQ(upload.size(), 2);
    // One loop checks both rows because the two routes must produce the same columns. "12" becomes
    // P12 in each, and created_at has no trailing Z, unlike the document times.
    for (const auto& row : upload) {
        EXPECT_EQ(row.at(0).toText(), QStringLiteral("P12"));
        EXPECT_EQ(row.at(1).toText(), QStringLiteral("pending"));
        EXPECT_EQ(row.at(2).toText(), QStringLiteral("documents"));
        EXPECT_FALSE(row.at(3).toText().endsWith(u'Z'));
        EXPECT_EQ(row.at(4).toText(), kDocPath);
        EXPECT_EQ(row.at(5).toText(), QStringLiteral("a.pdf"));
    }
}

// --- media paths as the database service offers them

TEST_F(LocalDocumentTest, KnownSyncFilePathsAreOnlyThoseALiveRecordOwns)
{
    EXPECT_FALSE(service->isKnownSyncFilePath(kDocPath));
    // No file is sealed in this test and no hash is given, so the save succeeds and the path
    // becomes known from the record alone, whether or not the file exists.
    LocalDocumentStore::SaveOptions none;
    ASSERT_TRUE(docs().saveLocalDocument(QStringLiteral("document"), QStringLiteral("scan.jpg"), kDocPath,
                                         QStringLiteral("K1"), QStringLiteral("P12"), QString(), none));
    EXPECT_TRUE(service->isKnownSyncFilePath(QString(kDocPath).replace(u'/', u'\\')));
    docs().deleteLocalDocument(QStringLiteral("K1"));
    EXPECT_FALSE(service->isKnownSyncFilePath(kDocPath));

    db().execute(QStringLiteral("UPDATE patients SET profile_photo_path = 'CLINIC1/P12/2026-12-15/images/face.jpg'"));
    EXPECT_TRUE(service->isKnownSyncFilePath(QStringLiteral("CLINIC1/P12/2026-12-15/images/face.jpg")));
    // This older form is matched by the patient number without its P, here 12 for P12. It counts
    // just while that patient is live, as the check after deleted_at is set shows.
    EXPECT_TRUE(service->isKnownSyncFilePath(QStringLiteral("patients/profile_photos/12.jpg")));
    db().execute(QStringLiteral("UPDATE patients SET deleted_at = '2026-12-01T00:00:00.000Z'"));
    EXPECT_FALSE(service->isKnownSyncFilePath(QStringLiteral("CLINIC1/P12/2026-12-15/images/face.jpg")));
    EXPECT_FALSE(service->isKnownSyncFilePath(QStringLiteral("patients/profile_photos/12.jpg")));
    EXPECT_FALSE(service->isKnownSyncFilePath(QStringLiteral("CLINIC1/P12/2026-12-15/images/xray.jpg")))
        << "no filed dental image names it";

    const DoctorProfile profile =
        DoctorProfile().with(DoctorProfile::Field::profileImagePath, QStringLiteral("doctor_profile/photo.jpg"));
    db().execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES ('doctor_profile', ?)"),
                 {profile.toJson()});
    EXPECT_TRUE(service->isKnownSyncFilePath(QStringLiteral("doctor_profile/photo.jpg")));
    // Empty, climbing, protected, remote and absolute paths are answered with false, not with an
    // exception, although toLocalPath throws for some of them.
    for (const char* refused : {"", "../x.jpg", "clinic_local.db", "https://example.com/a.jpg", "/etc/passwd"})
        EXPECT_FALSE(service->isKnownSyncFilePath(QLatin1String(refused))) << refused;
}

// A filed dental image record of P12 with the given payload, stored as the sync apply stores a
// peer's; gives the stored row.
SyncStoredRow fileDentalImage(Database& db, const QString& id, const JsonObject& payload)
{
    const QString at = QStringLiteral("2026-12-15T09:30:00.000000Z");
    const SyncStoredRow row = ClinicalResourceStorageCodec::storageRow(JsonObject{
        {"id", id},
        {"tenant_namespace", kTenant},
        {"module_id", "dental.core"},
        {"schema_name", "dental.image_metadata.v1"},
        {"schema_version", 1},
        {"scope_type", "patient"},
        {"scope_id", "P12"},
        {"patient_id", "P12"},
        {"event_kind", "filed"},
        {"payload", payload},
        {"created_at", at},
        {"recorded_at", at},
        {"actor_user_id", "dr-meera"},
        {"actor_device_id", "DEVD3456"},
    });
    // The row goes straight into the table, past the checks of a local filing, so that a payload
    // the dental readers refuse can be on file at all.
    clinical_resource_test::insertRow(db, row);
    return row;
}

// The storage codec reads only the envelope; a record whose image metadata the dental readers
// refuse does not vouch for its file, however well its envelope matches.
TEST_F(LocalDocumentTest, AFiledDentalImageTheDentalReadersRefuseIsNoKnownPath)
{
    const QString path = QStringLiteral("CLINIC1/P12/2026-12-15/images/xray.jpg");
    const JsonObject valid{{"media_relative_reference", path}, {"mime_type", "image/jpeg"}, {"byte_size", 2048},
                           {"width", 640},                     {"height", 480},            {"sha256", QString(64, u'a')}};
    // Each case copies the valid payload and changes one key, so a refusal can be traced to that
    // key alone.
    const auto changed = [&valid](const char* key, const JsonValue& value) {
        JsonObject p = valid;
        p.insert(QString::fromLatin1(key), value);
        return p;
    };
    JsonObject noWidth = valid;
    noWidth.remove(QStringLiteral("width"));
    const std::pair<const char*, JsonObject> refused[] = {
        {"a GIF", changed("mime_type", "image/gif")},
        {"no width", noWidth},
        {"an unknown key", changed("camera_model", "X")},
        {"an untrimmed name", changed("display_name", " X-ray")},
        {"teeth out of order", changed("teeth", JsonArray{21, 11})},
    };
    const ClinicalResourceStorageCodec codec(ClinicalResourceCodec(ClinicalResourceSupport::dentalSupportTable(), kTenant));
    for (const auto& [what, payload] : refused) {
        const SyncStoredRow row = fileDentalImage(db(), QStringLiteral("img-refused"), payload);
        ASSERT_TRUE(codec.decodeRow(row).isSupported()) << what << ": the envelope alone passes";
        // validateDecoded returns the refusal, so a value means refused and an empty result means
        // accepted.
        EXPECT_TRUE(DentalClinicalResourceReaders::validateDecoded(codec.decodeRow(row)).has_value())
            << what << ": the dental readers refuse it";
        EXPECT_FALSE(service->isKnownSyncFilePath(path)) << what;
        // Every case reuses the same id, so the row is removed before the next insert. That also
        // keeps an earlier case from influencing the path check.
        db().execute(QStringLiteral("DELETE FROM clinical_resources WHERE id = 'img-refused'"));
    }
    // The valid record passes both; whether its path then counts also depends on the path's
    // owner and the sync lifecycle, which this fixture does not set up.
    const SyncStoredRow admitted = fileDentalImage(db(), QStringLiteral("img-1"), valid);
    const auto refusal = DentalClinicalResourceReaders::validateDecoded(codec.decodeRow(admitted));
    EXPECT_FALSE(refusal.has_value()) << (refusal ? refusal->toStdString() : std::string());
}

TEST_F(LocalDocumentTest, ConversionsRefuseWhatCouldLeaveTheRoot)
{
    const QString root = service->mediaPaths().dataRoot();
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { service->toLocalPath(QStringLiteral("CLINIC1/../../x")); }),
              QStringLiteral("Unsafe path rejected: CLINIC1/../../x"));
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { service->toLocalPathSync(QStringLiteral("clinic_local.db")); }),
              QStringLiteral("Protected application path rejected."));
    // The clinic code's storage key lives in the clinic id's folder, and comes back as stored.
    const QString onDisk = root + u'/' + kTenant + kDocPath.mid(kDocPath.indexOf(u'/'));
    EXPECT_EQ(service->toLocalPath(kDocPath), onDisk);
    EXPECT_EQ(service->toRelativePath(onDisk), kDocPath);
    EXPECT_EQ(service->toRelativePath(QString(root + QStringLiteral("/a/b/c.jpg")).replace(u'/', u'\\')),
              QStringLiteral("a/b/c.jpg"));
    // A sibling folder whose name merely begins like the root is not inside it. A plain prefix
    // test would cut "-old/c.jpg" out of it, so the path must come back unchanged; the root itself
    // becomes an empty path.
    EXPECT_EQ(service->toRelativePath(root + QStringLiteral("-old/c.jpg")), root + QStringLiteral("-old/c.jpg"));
    EXPECT_EQ(service->toRelativePath(root), QString());
    EXPECT_EQ(LocalDbService::documentMediaHash("abc"), hex("abc"));
}

TEST_F(LocalDocumentTest, ThePublicationTableIsInstalledWithTheSyncSchema)
{
    EXPECT_TRUE(db().tableExists(QStringLiteral("clinical_media_local_publications")));
    // Checks the registration as well as the table, since the slot must be filled in the shared
    // registry that SetUp builds its schema steps from.
    EXPECT_TRUE(LocalDbInstallerRegistry::shared().isFilled(LocalDbInstallerSlot::localMediaPublications));
}

}  // namespace
