/*
 * Opens SQLite files in a temporary directory, new ones and ones built at an older schema version,
 * and checks what the open leaves behind: the schema, the rows, the version number and the
 * installer calls. The fixture gives its tests an empty installer registry and a helper that
 * closes an old database and opens its file again, since the schema work happens during the open.
 * The usual yardstick is a snapshot of a newly created version-39 file, which an upgraded file
 * must equal. Tests that watch or break a step pass a registry of their own, one that records or
 * one that throws.
 */
#include "legacy_clinic_fixture.h"
#include "local_db_test_support.h"

#include "runtime/state_error.h"
#include "services/clinical_search/clinical_search.h"
#include "services/compression_engine.h"
#include "storage/sql_error.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace local_db_test;

namespace {

// The calls made for a new file, compared as a whole list, so a moved, missing or extra call fails
// the test.
const QStringList kCreateHandlerSlots = {
    "PeriodontalDraftStore.ensureSchema",
    "WatchedFolderStore.ensureSchema",
    "CsvImportSchema.create",
    "installClinicalResourceSchemaV29",
    "installClinicalResourceSchemaV35",
    "SqliteClinicalMediaFilingIntentStore.ensureSchema",
    "SqliteDentalAppointmentLinkRepairStore.ensureSchema",
    "SqliteDentalSpecialtyLinkRepairStore.ensureSchema",
    "ScreeningBatchWorkingNameStore.ensureSchema",
    "ScreeningBatchDeleteProgressStore.ensureSchema",
    "installDriveMediaIndexSchema",
    "installDriveLegacyMediaJournalSchema",
    "LocalMediaPublication.install",
    "installSyncSchemaV27",
    "_dropDriveOutboxPayloadImmutabilityTriggers",
    "_scrubLegacyPatientOutboxNationalIdsOnExecutor",
    "installDriveOutboxIdGuards",
    "installSyncTransportSchemaV28",
    "installCryptoOutboxSchemaV28",
};

// The nineteen names above plus the V38 clinical resource step, with the CSV import moved to the
// front. The upgrade test expects exactly this order, so an installer added to the last upgrade
// row has to be added here at the same place.
const QStringList kVersion39RowSlots = {
    "CsvImportSchema.create",
    "PeriodontalDraftStore.ensureSchema",
    "WatchedFolderStore.ensureSchema",
    "installClinicalResourceSchemaV29",
    "installClinicalResourceSchemaV35",
    "installClinicalResourceSchemaV38",
    "SqliteClinicalMediaFilingIntentStore.ensureSchema",
    "SqliteDentalAppointmentLinkRepairStore.ensureSchema",
    "SqliteDentalSpecialtyLinkRepairStore.ensureSchema",
    "ScreeningBatchWorkingNameStore.ensureSchema",
    "ScreeningBatchDeleteProgressStore.ensureSchema",
    "installDriveMediaIndexSchema",
    "installDriveLegacyMediaJournalSchema",
    "LocalMediaPublication.install",
    "installSyncSchemaV27",
    "_dropDriveOutboxPayloadImmutabilityTriggers",
    "_scrubLegacyPatientOutboxNationalIdsOnExecutor",
    "installDriveOutboxIdGuards",
    "installSyncTransportSchemaV28",
    "installCryptoOutboxSchemaV28",
};

// Members are destroyed in reverse order, so the temporary directory goes last, after the factory.
// The databases are locals of the tests and are released before that.
class ClinicSchema : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }

    // A fresh version-39 database after its first open.
    std::vector<MasterRow> freshSnapshot()
    {
        // The counter is shared with legacy(), so no two files of one test get the same name: a
        // first call here gives fresh-1.db, and an old version-11 file built next is v11-2.db.
        auto db = openClinic(factory, path(QStringLiteral("fresh-%1.db").arg(++files)), installers);
        return masterSnapshot(*db);
    }

    // Builds an old file with plain options, which carry no schema handlers, so it stays at the
    // given version. It is returned open, and the caller must close it before the upgrade, by hand
    // or through reopen(). Without rows it is enough for tests that look at which steps run.
    std::shared_ptr<Database> legacy(int version, bool rows = true)
    {
        auto db = factory.open(path(QStringLiteral("v%1-%2.db").arg(version).arg(++files)), plainOptions());
        legacy_clinic_fixture::buildSchema(*db, version);
        if (rows)
            legacy_clinic_fixture::fillRows(*db, version);
        return db;
    }

    // The upgrade runs while a file is being opened, so the old connection is closed first. The
    // caller's old pointer then refers to a closed database; the tests overwrite it with the
    // result or pass a temporary.
    std::shared_ptr<Database> reopen(const std::shared_ptr<Database>& db)
    {
        const QString file = db->path();
        db->close();
        return openClinic(factory, file, installers);
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
    LocalDbInstallerRegistry installers;  // every slot empty, as in a build without the other subsystems
    int files = 0;
};

TEST_F(ClinicSchema, NewFileHasEveryCoreTableAndIndexAtVersion39)
{
    auto db = openClinic(factory, path("new.db"), installers);
    EXPECT_EQ(db->userVersion(), 39);
    // The two loops look for required names one by one, so an additional table or index passes
    // here. The patients columns and the trigger count further down are exact.
    for (const char* table : {"patients", "bills", "appointments", "local_documents", "authorized_devices", "star_ratings",
                              "message_logs", "device_settings", "dental_module_authority_anti_rollback", "upload_queue",
                              "sync_queue", "drive_outbox", "patients_search", "clinical_search", "clinical_search_index",
                              "clinical_search_state", "clinical_search_length"})
        EXPECT_TRUE(db->tableExists(table)) << table;
    for (const char* index :
         {"idx_patients_name", "idx_patients_mobile", "idx_patients_number", "idx_patients_city", "idx_patients_locality",
          "idx_bills_patient", "idx_appointments_patient", "idx_appointments_patient_date_live", "idx_local_documents_patient",
          "idx_local_documents_lab_orders",
          "idx_appointments_identity_live", "idx_ratings_identity_live", "idx_bills_identity_live",
          "idx_documents_identity_live", "idx_upload_queue_identity", "idx_messages_identity_live",
          "idx_patients_display_number", "idx_message_logs_sync_id", "idx_sync_queue_entity"})
        EXPECT_TRUE(db->objectExists("index", index)) << index;
    // The five workflow columns follow the base columns, in the order every open adds them.
    const QStringList patients = columnNames(*db, "patients");
    // 37 is 32 base columns at positions 0 to 31 plus those five, so a new base column changes
    // this number and the offset in mid() together.
    ASSERT_EQ(patients.size(), 37);
    EXPECT_EQ(patients.mid(32), (QStringList{"retention_profile", "retention_hold", "display_number", "abha_number", "abha_address"}));
    EXPECT_EQ(patients.indexOf("national_id_needs_replacement"), 13);
    // tbl_name is the table a trigger is attached to, so triggers on the search index table itself
    // are left out of the 14.
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name <> 'clinical_search_index'").toInteger(),
              14);  // the four search sources' triggers and the national-ID reduction's two marks
    EXPECT_TRUE(db->tableExists("patient_national_id_reduction_pending"));

    // Positions in each row follow this SELECT: 1 is the declared type and 3 the default. SQLite
    // reports a default as its SQL text, so an empty-string default reads as two quote characters
    // below. The notnull column is quoted because that word is an SQLite keyword.
    const auto types = db->query("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('patients')");
    auto column = [&](const QString& name) {
        for (const auto& r : types)
            if (r.at(0).toText() == name)
                return r;
        return SqlRow();
    };
    EXPECT_EQ(column("age").at(1).toText(), "INTEGER");
    EXPECT_EQ(column("remarks").at(1).toText(), "BLOB");
    EXPECT_EQ(column("abha_number").at(3).toText(), "''");
    const auto anti = db->tableInfo("dental_module_authority_anti_rollback");
    // The index counts from 1 inside the key, so the first two columns form one composite key, in
    // this order.
    EXPECT_EQ(anti[0].primaryKeyIndex, 1);
    EXPECT_EQ(anti[1].primaryKeyIndex, 2);
    EXPECT_THROW(db->execute("INSERT INTO dental_module_authority_anti_rollback VALUES ('t', 'c', 'd', 1, 1, 1, 'h', '[]', 1, 2)"),
                 SqlError);
}

TEST_F(ClinicSchema, EveryOlderVersionReachesTheSchemaOfANewFile)
{
    // Taken once, before the loop, so all the old versions are measured against the same new file.
    const auto fresh = freshSnapshot();
    // Versions 11 to 27 are built one by one. 30 and 38 stand for the later ones, which need the
    // same single upgrade row as 27.
    for (int version : {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 30, 38}) {
        // Adds the version to the failure messages of this pass, which would otherwise look alike
        // for all versions.
        SCOPED_TRACE(version);
        auto db = reopen(legacy(version));
        EXPECT_EQ(db->userVersion(), 39);
        const auto upgraded = masterSnapshot(*db);
        EXPECT_EQ(upgraded, fresh) << "upgraded:\n" << describe(upgraded).toStdString() << "\nfresh:\n" << describe(fresh).toStdString();

        // The rows came across with their values, now in the new file's types.
        EXPECT_EQ(db->queryValue("SELECT count(*) FROM patients").toInteger(), 2);
        const auto p = db->query("SELECT * FROM patients WHERE id = 1").first();
        EXPECT_EQ(p.value("patient_name").toText(), "Ananya Sharma 1");
        // The upgraded column holds a compressed blob, so the text is compared after
        // decompression; remarks are read the same way below.
        EXPECT_EQ(CompressionEngine::decompressTextStrict(p.value("address").blob()), "12 MG Road, Bengaluru");
        // The fixture's first chart number is P0001-7K3M9QXD, so the display number loses the
        // leading zeros and the suffix.
        EXPECT_EQ(p.value("display_number").toText(), "P1");
        if (version >= 17) {
            EXPECT_EQ(p.value("age").type(), SqlValue::Type::Integer);
            EXPECT_EQ(p.value("age").toInteger(), 42);
            EXPECT_EQ(CompressionEngine::decompressTextStrict(p.value("remarks").blob()), "Allergic to penicillin");
            EXPECT_EQ(p.value("national_id").toText(), "4321");
        }
        // The sequence still stands above the deleted row: a new patient never takes its id.
        EXPECT_EQ(db->execute("INSERT INTO patients (patient_number) VALUES ('P0009-7K3M9QXD')").lastInsertRowId, 4);
        // The id is text here, so rowid is a number of its own, which copying the rows into a new
        // table could change. It is read by name because it is not one of the declared columns.
        const auto bill = db->query("SELECT description, isSeen, amount, rowid FROM bills WHERE id = 'B-1'").first();
        EXPECT_EQ(bill.at(0).toText(), "");
        EXPECT_EQ(bill.at(1).toInteger(), 0);
        EXPECT_EQ(bill.at(2).toReal(), 350.5);
        EXPECT_EQ(bill.at(3).toInteger(), 1);
        const auto appt = db->query("SELECT status, appointment_time, note_addenda, notes FROM appointments WHERE id = 'A-1'").first();
        EXPECT_EQ(appt.at(0).toText(), "scheduled");
        EXPECT_EQ(appt.at(1).toText(), "");
        EXPECT_EQ(appt.at(2).toText(), "[]");
        EXPECT_EQ(appt.at(3).toText(), "Follow-up for gum swelling");
        if (version >= 12) {
            EXPECT_EQ(db->queryValue("SELECT is_admin FROM authorized_devices WHERE device_id = 'dev-1'").toInteger(), 1);
        }
        if (version >= 19) {
            EXPECT_EQ(db->queryValue("SELECT search_tags FROM local_documents WHERE id = 'D-1'").toText(), "panoramic");
            EXPECT_EQ(db->queryValue("SELECT rating FROM star_ratings").toInteger(), 5);
            EXPECT_EQ(db->queryValue("SELECT value FROM device_settings WHERE key = 'device_id'").toText(), "dev-1");
        }
        // The search projection was built over the upgraded rows, through the new triggers too.
        EXPECT_EQ(ClinicalSearch::query(*db, "Sharma").total, 4);  // two patients, the bill, the appointment
        // The document with this tag is expected in files from 19 on, as in the guard above, hence
        // no hit for older ones.
        EXPECT_EQ(ClinicalSearch::query(*db, "panoramic").total, version >= 19 ? 1 : 0);
        db->close();
    }
}

TEST_F(ClinicSchema, UpgradeRunsTheSameUnderThePageCipher)
{
    // Builds a separate set of options, with its own key buffer, for each of the two opens. Both
    // must carry the same key, or the second open could not read what the first one wrote.
    auto keyed = [] {
        DatabaseOpenOptions o = plainOptions();
        o.key = SecureBuffer(QByteArrayView("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'"));
        return o;
    };
    {
        // The inner scope releases this connection before the same file is opened again for the
        // upgrade.
        auto db = factory.open(path("encrypted.db"), keyed());
        legacy_clinic_fixture::buildSchema(*db, 16);
        legacy_clinic_fixture::fillRows(*db, 16);
    }
    auto db = openClinic(factory, path("encrypted.db"), installers, keyed());
    // The new file it is compared with is opened without this key, so the schema has to come out
    // the same with and without encryption.
    EXPECT_EQ(masterSnapshot(*db), freshSnapshot());
    EXPECT_EQ(db->queryValue("SELECT patient_name FROM patients WHERE id = 2").toText(), "Ananya Sharma 2");
    // A plaintext SQLite file begins with a 16-byte header holding this text. Were the file
    // rewritten in plain form during the upgrade, the header would show up here.
    QFile file(path("encrypted.db"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.read(16).startsWith("SQLite format 3"));
}

TEST_F(ClinicSchema, UpgradeRunsOnlyTheStepsAboveTheStoredVersion)
{
    RecordingRegistry recording;
    // Builds an old file without rows, upgrades it against the recording registry and returns the
    // installer calls together with the open database, so that the tables can be inspected too.
    auto runUpgrade = [&](int version) {
        auto db = legacy(version, false);
        const QString file = db->path();
        db->close();
        DatabaseOpenOptions options = plainOptions();
        LocalDbSchema::applyTo(options, recording);
        // Drops what earlier runs recorded; otherwise the list of the second upgrade would begin
        // with the calls of the first.
        recording.take();
        // Goes through the factory and not openClinic, so the recorded calls are those of the
        // version step, with no ensure steps after it.
        db = factory.open(file, std::move(options));
        QStringList calls = recording.calls;
        QStringList namespaces = recording.namespaces;
        // filter() keeps the entries recorded without a namespace. If one call had been given a
        // namespace, the filtered list would be shorter than the whole.
        EXPECT_EQ(namespaces.filter("<none>").size(), namespaces.size()) << "no tenant namespace at upgrade";
        return std::make_pair(calls, db);
    };
    // 26 and 27..38 run only the last row; 11 also runs the base create of row 19 first.
    EXPECT_EQ(runUpgrade(26).first, kVersion39RowSlots);
    EXPECT_EQ(runUpgrade(33).first, kVersion39RowSlots);
    auto [calls11, db11] = runUpgrade(11);
    // Three names appear twice, first from row 19 and then from the last row, in a different
    // order. Those installers therefore have to cope with tables they have already created.
    EXPECT_EQ(calls11, (QStringList{"PeriodontalDraftStore.ensureSchema", "WatchedFolderStore.ensureSchema", "CsvImportSchema.create"}
                        + kVersion39RowSlots));
    // Rows 12 to 26 ran: the tables and columns they add are there before any ensure step.
    EXPECT_TRUE(db11->tableExists("authorized_devices"));
    EXPECT_TRUE(db11->tableExists("sync_queue"));
    EXPECT_TRUE(db11->tableExists("drive_outbox"));
    EXPECT_TRUE(columnNames(*db11, "patients").contains("display_number"));
    EXPECT_TRUE(columnNames(*db11, "authorized_devices").contains("google_drive_account_email"));
    EXPECT_TRUE(db11->objectExists("index", "idx_patients_display_number"));

    // A new file calls the create handler's installers in their order, without a namespace.
    recording.take();
    // A file that does not exist yet has stored version 0, which leads to the create handler
    // instead of the upgrade rows.
    DatabaseOpenOptions options = plainOptions();
    LocalDbSchema::applyTo(options, recording);
    // The returned database is not kept, because the calls were recorded while it was being
    // opened.
    factory.open(path("recorded-new.db"), std::move(options));
    EXPECT_EQ(recording.calls, kCreateHandlerSlots);
}

TEST_F(ClinicSchema, OtherSubsystemsTriggersSurviveTheRebuildAndUnknownColumnsKeepTheirTable)
{
    auto db = legacy(20);
    // Another subsystem's trigger on patients, and a column no build of ours wrote.
    db->execute("CREATE TABLE audit (patient_number TEXT)");
    // Dropping a table in SQLite drops its triggers as well, so a rebuild of patients has to put
    // this one back although it belongs to someone else.
    db->execute("CREATE TRIGGER audit_patients AFTER UPDATE ON patients BEGIN INSERT INTO audit VALUES (new.patient_number); END");
    // A rebuild from a fixed list of columns would lose this one together with its data, so the
    // table must keep its old definition.
    db->execute("ALTER TABLE message_logs ADD COLUMN carrier_receipt TEXT");
    db->execute("INSERT INTO message_logs (target_id, message_type, sent_at, carrier_receipt) VALUES ('P0002-7K3M9QXD', 'recall', '2019-06-01', 'r-77')");
    db = reopen(db);

    EXPECT_TRUE(db->objectExists("trigger", "audit_patients"));
    // Being listed in the schema is not enough: the update shows that the trigger fires on the
    // rebuilt table and writes the chart number of row 1.
    db->execute("UPDATE patients SET patient_name = 'Ananya S.' WHERE id = 1");
    EXPECT_EQ(db->queryValue("SELECT patient_number FROM audit").toText(), "P0001-7K3M9QXD");
    // patients itself now has the new file's shape.
    EXPECT_EQ(db->queryValue("SELECT type FROM pragma_table_info('patients') WHERE name = 'age'").toText(), "INTEGER");
    // message_logs keeps its unknown column and its value; its missing columns still arrived.
    EXPECT_EQ(db->queryValue("SELECT carrier_receipt FROM message_logs WHERE message_type = 'recall'").toText(), "r-77");
    EXPECT_TRUE(columnNames(*db, "message_logs").contains("sync_id"));
}

TEST_F(ClinicSchema, NewerDatabaseIsRefusedAndLeftAsItWas)
{
    {
        auto db = openClinic(factory, path("future.db"), installers);
        db->execute("INSERT INTO patients (patient_number, patient_name) VALUES ('P0001-7K3M9QXD', 'Kiran')");
        db->execute("CREATE TABLE future_feature (x)");
        // One above 39 is the nearest newer version, so a check that is off by one would let this
        // file through.
        db->setUserVersion(40);
        db->close();
    }
    // Plain options let the file be read without being upgraded or refused. The connection belongs
    // to the lambda and is released before the next open.
    const auto before = [&] {
        auto db = factory.open(path("future.db"), plainOptions());
        return masterSnapshot(*db);
    }();
    DatabaseOpenOptions options = plainOptions();
    LocalDbSchema::applyTo(options, installers);
    // A try block is used instead of EXPECT_THROW because the error's code is checked too, not
    // just its type.
    try {
        factory.open(path("future.db"), std::move(options));
        FAIL() << "a newer database was opened";
    } catch (const StateError& error) {
        EXPECT_EQ(error.code(), "local_db_schema_newer_than_supported");
    }
    auto db = factory.open(path("future.db"), plainOptions());
    // A refusal that came after some of the work was written would show in the version, the schema
    // or the row.
    EXPECT_EQ(db->userVersion(), 40);
    EXPECT_EQ(masterSnapshot(*db), before);
    EXPECT_EQ(db->queryValue("SELECT patient_name FROM patients").toText(), "Kiran");
}

TEST_F(ClinicSchema, AFailingInstallerRollsTheVersionStepBack)
{
    LocalDbInstallerRegistry failing;
    // This slot comes last in both call lists, so by the time it throws the other installers have
    // run and there is a nearly complete step to undo.
    failing.install(LocalDbInstallerSlot::cryptoOutboxSchemaV28,
                    [](Database&, const LocalDbInstallerRegistry::Context&) { throw StateError("crypto_outbox_install_failed"); });
    auto failingOptions = [&] {
        DatabaseOpenOptions options = plainOptions();
        LocalDbSchema::applyTo(options, failing);
        return options;
    };

    EXPECT_THROW(factory.open(path("new-failing.db"), failingOptions()), StateError);
    {
        auto db = factory.open(path("new-failing.db"), plainOptions());
        // Version 0 sends the next open through the create handler from the start. A higher number
        // would make half a schema pass for a finished one.
        EXPECT_EQ(db->userVersion(), 0);
        EXPECT_FALSE(db->tableExists("patients"));
    }

    auto old = legacy(20);
    const auto before = masterSnapshot(*old);
    const QString file = old->path();
    old->close();
    EXPECT_THROW(factory.open(file, failingOptions()), StateError);
    auto db = factory.open(file, plainOptions());
    // Version and schema have to go back together: a stored 39 over the old tables would make
    // later opens skip the upgrade.
    EXPECT_EQ(db->userVersion(), 20);
    EXPECT_EQ(masterSnapshot(*db), before);
    // The next open, with the installer mended, runs the same step again.
    db->close();
    db = openClinic(factory, file, installers);
    EXPECT_EQ(db->userVersion(), 39);
    EXPECT_EQ(masterSnapshot(*db), freshSnapshot());
}

TEST_F(ClinicSchema, EnsureStepsChangeNothingTheSecondTime)
{
    // 0 stands for a new file here and is not passed to legacy(), so the ensure steps are tried on
    // a created schema and on an upgraded one.
    for (int version : {0, 20}) {
        SCOPED_TRACE(version);
        auto db = version == 0 ? openClinic(factory, path("ensure-new.db"), installers) : reopen(legacy(version));
        // The chart number is in lower case and has no display number, and the bill below refers
        // to it in upper case, so the first run of the ensure steps finds rows to work on. The
        // display number it should derive is P42.
        db->execute("INSERT INTO patients (patient_number, patient_name, mobile_number) VALUES ('p0042-ab12cd34', 'Rohit Verma', '+919812345678')");
        db->execute("INSERT INTO bills (id, patientId, patientName, amount, date, createdBy) VALUES ('B-9', 'P0042-AB12CD34', 'Rohit Verma', 200, '2024-01-05', 'desk')");
        // This run may still change rows, so the state after it is the baseline that the second
        // run must leave alone.
        runOpenEnsureSteps(*db, installers);
        const auto master = masterSnapshot(*db);
        // SELECT * leaves out a rowid that is not a declared column, so it is asked for by name.
        // Entries removed and written again under other rowids then count as a change.
        const auto index = db->query("SELECT rowid, * FROM clinical_search_index ORDER BY rowid");
        const auto patients = db->query("SELECT * FROM patients ORDER BY id");

        runOpenEnsureSteps(*db, installers);
        EXPECT_EQ(masterSnapshot(*db), master);
        EXPECT_EQ(db->query("SELECT rowid, * FROM clinical_search_index ORDER BY rowid").size(), index.size());
        for (int i = 0; i < index.size(); ++i)
            EXPECT_EQ(db->query("SELECT rowid, * FROM clinical_search_index ORDER BY rowid")[i].values(), index[i].values());
        const auto after = db->query("SELECT * FROM patients ORDER BY id");
        // Stops the test when the counts differ, because the loop reads both lists at the same
        // position.
        ASSERT_EQ(after.size(), patients.size());
        for (int i = 0; i < after.size(); ++i)
            EXPECT_EQ(after[i].values(), patients[i].values());
        EXPECT_EQ(LocalDbSchema::backfillDisplayNumbersInExecutor(*db), 0);
        db->close();
    }
}

TEST_F(ClinicSchema, DisplayNumbersAreBackfilledFromChartNumbers)
{
    auto db = openClinic(factory, path("display.db"), installers);
    const struct {
        const char* number;
        const char* display;  // null: the row keeps a null display number
        const char* preset;
    } cases[] = {
        {"p0007-ab12cd34", "P7", nullptr},
        {"  P0042-7K3M9QXD ", "P42", nullptr},
        {"P0000-ABCDEFGH", "P0", nullptr},
        {"P1234567890-ABCDEFGH", "P1234567890", nullptr},  // hyphen at position 12
        {"P12345678901-ABCDEFGH", "P12345678901-ABCDEFGH", nullptr},  // at 13
        {"P-ABCDEFGH", "P-ABCDEFGH", nullptr},  // at 2: no digits
        {"P12-ABC", "P12-ABC", nullptr},  // suffix not 8 long
        {"P12-ABCDEFGI", "P12-ABCDEFGI", nullptr},  // I is not in the alphabet
        {"P12-ABCDEFGU", "P12-ABCDEFGU", nullptr},
        {"P1X-ABCDEFGH", "P1X-ABCDEFGH", nullptr},
        {"P12-ABCD-EFG", "P12-ABCD-EFG", nullptr},
        {"Q12-ABCDEFGH", "Q12-ABCDEFGH", nullptr},
        {"P0005-ABCDEFGH", "P99", "P99"},  // a display number already set is kept
        {"P0006-ABCDEFGH", "P6", "  "},   // a blank one is not
        {"   ", nullptr, nullptr},        // no chart number: no display number
    };
    // Counts the rows the backfill should report as filled. Of the 15 cases, the preset P99 is
    // kept and the blank chart number has nothing to derive from, which leaves 13.
    int expected = 0;
    for (const auto& c : cases) {
        // A missing preset is bound as SQL null and not as empty text, so null and blank display
        // numbers are both among the rows.
        db->execute("INSERT INTO patients (patient_number, display_number) VALUES (?, ?)",
                    {QString::fromUtf8(c.number), c.preset ? SqlValue(QString::fromUtf8(c.preset)) : SqlValue()});
        if (c.display && (!c.preset || QString::fromUtf8(c.preset).trimmed().isEmpty()))
            ++expected;
    }
    EXPECT_EQ(LocalDbSchema::backfillDisplayNumbersInExecutor(*db), expected);
    for (const auto& c : cases) {
        // Looks the row up by the number exactly as inserted, spaces and case included, so it
        // would not be found if the backfill had rewritten patient_number.
        const SqlValue display = db->queryValue("SELECT display_number FROM patients WHERE patient_number = ?", {QString::fromUtf8(c.number)});
        if (c.display) {
            EXPECT_EQ(display.toText(), QString::fromUtf8(c.display)) << c.number;
        } else {
            EXPECT_TRUE(display.isNull()) << c.number;
        }
    }
    // The row with the blank chart number still has a null display number, yet it must not be
    // counted as work again.
    EXPECT_EQ(LocalDbSchema::backfillDisplayNumbersInExecutor(*db), 0);
    // A blank display number alone, then a missing one alone, is found and filled.
    for (const SqlValue& lost : {SqlValue(QStringLiteral(" ")), SqlValue()}) {
        db->execute("UPDATE patients SET display_number = ? WHERE patient_number = 'p0007-ab12cd34'", {lost});
        EXPECT_EQ(LocalDbSchema::backfillDisplayNumbersInExecutor(*db), 1);
        EXPECT_EQ(db->queryValue("SELECT display_number FROM patients WHERE patient_number = 'p0007-ab12cd34'").toText(), "P7");
    }
}

TEST_F(ClinicSchema, WithoutFullTextSearchTheOpenStillSucceeds)
{
    DebugCapture log;
    DatabaseOpenOptions options = plainOptions();
    // The refusal has to be in place before the schema step of the same open tries to create its
    // tables, so it is hooked into the open and not applied afterwards.
    options.onConfigure = [](Database& db) { refuseVirtualTables(db); };
    auto db = openClinic(factory, path("no-fts.db"), installers, std::move(options));
    // The version is stored as usual: without full-text search the open loses the search tables
    // and logs two lines, but it does not fail.
    EXPECT_EQ(db->userVersion(), 39);
    EXPECT_FALSE(db->tableExists("patients_search"));
    EXPECT_FALSE(db->tableExists("clinical_search"));
    EXPECT_TRUE(db->tableExists("patients"));
    EXPECT_TRUE(log.contains("[DB] FTS table unavailable (SqlError)."));
    EXPECT_TRUE(log.contains("[Search] unified index unavailable (SqlError)."));
    // Nothing of the failed search install stayed behind.
    EXPECT_FALSE(db->tableExists("clinical_search_index"));
}

TEST_F(ClinicSchema, ProfilePhotoColumnCheckAddsTheColumnOnce)
{
    DebugCapture log;
    auto db = factory.open(path("photo.db"), plainOptions());
    // Made by hand under plain options, so the photo column is missing and no schema step adds it
    // first.
    db->execute("CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_number TEXT)");
    LocalDbSchema::ensureProfilePhotoColumn(*db);
    // SQLite reports an error when a column is added twice, so the second call must find the
    // column and stop. The single log line below shows that it did.
    LocalDbSchema::ensureProfilePhotoColumn(*db);
    EXPECT_EQ(columnNames(*db, "patients").filter("profile_photo_path").size(), 1);
    EXPECT_EQ(log.lines().filter("Added missing profile_photo_path column").size(), 1);

    auto empty = factory.open(path("photo-empty.db"), plainOptions());
    LocalDbSchema::ensureProfilePhotoColumn(*empty);  // no patients table: logged, not thrown
    EXPECT_TRUE(log.contains("[DB] Column check error (details omitted for security)"));
}

TEST_F(ClinicSchema, WorkflowColumnsFailTheCallerOnlyWhereTheBackfillFails)
{
    // With no tables at all, a statement on a clinic table fails, which tells the steps that pass
    // the error on from those that swallow it.
    auto db = factory.open(path("bare.db"), plainOptions());
    // Without a patients table the backfill cannot count: that failure is the caller's.
    EXPECT_THROW(LocalDbSchema::ensurePatientWorkflowColumns(*db), SqlError);
    // The other ensure steps swallow theirs.
    EXPECT_NO_THROW(LocalDbSchema::ensureGlobalSyncColumns(*db));
    EXPECT_NO_THROW(LocalDbSchema::ensureAuthorizedDeviceColumns(*db));
    EXPECT_NO_THROW(LocalDbSchema::ensureContactIndexes(*db));
}

TEST(LocalDbInstallerRegistryTest, EmptySlotsDoNothingAndSayWhich)
{
    DebugCapture log;
    LocalDbInstallerRegistry registry;
    DatabaseFactory factory;
    QTemporaryDir dir;
    auto db = factory.open(dir.filePath("r.db"), plainOptions());
    EXPECT_EQ(registry.emptySlots().size(), LocalDbInstallerRegistry::allSlots().size());
    // Running an empty slot is no error: the step is skipped, and the log line gives the slot's
    // name.
    registry.run(LocalDbInstallerSlot::syncSchemaV27, *db);
    EXPECT_TRUE(log.contains("installer not built in, step skipped: installSyncSchemaV27"));

    // The handler below writes here. It turns a missing namespace into "none", so a call without
    // one can be told from no call at all, which leaves this empty.
    QString seen;
    registry.install(LocalDbInstallerSlot::syncSchemaV27, [&](Database&, const LocalDbInstallerRegistry::Context& c) {
        seen = c.primaryTenantNamespace.value_or("none");
    });
    EXPECT_TRUE(registry.isFilled(LocalDbInstallerSlot::syncSchemaV27));
    registry.run(LocalDbInstallerSlot::syncSchemaV27, *db, {QStringLiteral("tenant-a")});
    EXPECT_EQ(seen, "tenant-a");
    registry.clear(LocalDbInstallerSlot::syncSchemaV27);
    EXPECT_FALSE(registry.isFilled(LocalDbInstallerSlot::syncSchemaV27));
    // A set drops duplicates, so equal sizes mean that no two slots share a name. The call lists
    // above identify installers by name and depend on that.
    QSet<QString> names;
    for (auto slot : LocalDbInstallerRegistry::allSlots())
        names.insert(LocalDbInstallerRegistry::slotName(slot));
    EXPECT_EQ(names.size(), LocalDbInstallerRegistry::allSlots().size());
}

}  // namespace
