/*
 * Exercises a passphrase restore of a clinic database from grant to reopened clinic, with the
 * merge of erasure barriers, the admission authority and the leftover cleanup around it. The
 * shared fixture backs up 30 patients and then adds 5, so a count of 30 means the backup was
 * installed and 35 means the live clinic stayed. Most tests capture the source file, bind a guard
 * grant to its digest and spend the authorization on one restore. Refusals are checked by report
 * message or by error code, followed by a comparison of the patient records. Several hooks are
 * process-wide, so they are cleared after use.
 */
#include "app/local_db_composition.h"
#include "support/local_db_test_features.h"
#include "restore_test_clinic.h"

#include "services/backup/clinic_backup_restore.h"
#include "services/clinical_resources/clinical_resource_test_support.h"
#include "services/backup/clinic_restore_erasure_barriers.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/privacy/erasure_receipt.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention.h"
#include "storage/cipher_key_spec.h"
#include "storage/cipher_settings.h"
#include "storage/page_cipher.h"
#include "storage/sql_row.h"
#include "services/local_db/clinic_restore_in_progress_exception.h"
#include "services/local_db/clinic_storage_capacity.h"
#include "services/backup/local_db_backup_authorization.h"
#include "services/backup/local_db_clinic_backup.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/backup/local_db_clinical_database_backup_restore.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_source.h"
#include "services/local_db/local_db_test_support.h"
#include "services/local_db/sync_admission_authority_floor_binding_exception.h"
#include "services/security/privileged_guard_rig.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "support/settable_clock.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The passphrase restore end to end on a clinic composed as the program composes it: the grant,
// the staging, the journaled swap, the merge of this device's state, the validated reopen; and
// every bad input refused with the live clinic unchanged.
using namespace restoretest;

namespace {
// The search projections a reopen rebuilds from the records.
const QStringList kDerived{QStringLiteral("clinical_search"), QStringLiteral("patients_search")};

// The clinic's patient records (what a refused restore must leave as they were).
QStringList records(RestoreTestClinic& clinic)
{
    // A line of the dump starts with its table's name and a bar, so the prefix "patients|" picks
    // that one table and would not match a line of "patients_search". The settings in
    // kDrawnSettings and the search projections are left out of the dump, as they may differ
    // without a record having changed.
    QStringList out;
    for (const QString& line : clinicTableDump(*clinic.db().database(), kDrawnSettings, kDerived))
        if (line.startsWith(QLatin1String("patients|")))
            out.append(line);
    return out;
}

template <class F>
QString codeOf(F&& f)
{
    try {
        f();
    } catch (const PrivilegedActionDenied& e) {
        return e.denialCode();
    } catch (const HalvyraError& e) {
        return QString::fromLatin1(e.typeName()) + QLatin1Char(':') + e.code();
    }
    return QStringLiteral("<none>");
}

// The function returns void because ASSERT_TRUE needs that. A failed open ends this helper and
// marks the test failed, but the calling test goes on. The bytes are flushed and the file is
// closed when f goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Each test gets its own folder, guard rig, clinic and backup. Tests that need something extra in
// the backup write it again with backupTo, after which the 30 against 35 rule no longer holds and
// the test states its own counts.
class ClinicRestore : public ::testing::Test {
protected:
    void SetUp() override
    {
        clinic = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/device"));
        // The order fixes the counts used throughout: 30 patients go into the backup, the next 5
        // exist in the live clinic alone. A restore that merged instead of replacing would show 35
        // as well, so the 30 also proves the replacement.
        clinic->addPatients(0, 30);
        backup = dir.path() + QStringLiteral("/clinic.hvdb");
        ASSERT_TRUE(clinic->backupTo(backup).ok);
        clinic->addPatients(30, 5);
        rig.arm();
        restores = std::make_unique<LocalDbClinicRestore>(clinic->db(), clinic->roster);
    }
    void TearDown() override
    {
        // Both hooks are static and outlive the fixture, and their lambdas may capture locals of
        // the finished test by reference, so they are cleared before anything else is torn down.
        LocalDbRestoreSource::setCopyChunkObserver({});
        ClinicStorageCapacity::setProbe({});
        // The restore object was built on the clinic's database service, so it goes before the
        // clinic does.
        restores.reset();
        clinic.reset();
    }
    // Binds a grant to one particular file: the digest of the captured source is what the guard
    // authorizes, and the same capture goes into the authorization together with the path. A file
    // changed after this call, or another path, therefore no longer fits. The grant is moved, so
    // one authorization owns it.
    LocalDbRestoreAuthorization authorize(const QString& path)
    {
        const auto source = LocalDbRestoreSource::capture(path);
        PrivilegedActionGrant grant = rig.guard.authorize(HighRiskActionKind::restoreSnapshot, source->authorizationDigest(),
                                                          QStringLiteral("file_restore"), QStringLiteral("clinic"));
        return LocalDbRestoreAuthorization::fromGrant(path, std::move(grant), source, rig.guard);
    }
    // Takes a new authorization per call, so a test can restore repeatedly without running into a
    // spent grant. Tests of the authorization itself call authorize and restoreClinicFromBackup
    // separately, to act between the two.
    ClinicBackupReport restore(const QString& path, const QString& passphrase = kPassphrase)
    {
        LocalDbRestoreAuthorization authorization = authorize(path);
        return restores->restoreClinicFromBackup(path, authorization, passphrase);
    }
    // A copy of the backup changed under its passphrase.
    QString alteredBackup(const QString& name, const QString& sql)
    {
        // QFile::copy does not overwrite an existing file, so each altered backup in a test needs
        // a name of its own. The fixture's backup stays as it was.
        const QString path = dir.path() + QLatin1Char('/') + name;
        QFile::copy(backup, path);
        QByteArray pass = kPassphrase.toUtf8();
        auto db = ClinicBackupService::open(*clinic->factory, path, pass);
        db->executeScript(sql);
        // Closed before the path is handed out, because the restore captures the file's identity
        // from disk and later writes would change it.
        db->close();
        return path;
    }

    // Declared first and so destroyed last, once the databases and files inside it are no longer
    // held by the members below.
    QTemporaryDir dir;
    guardtest::Rig rig;
    std::unique_ptr<RestoreTestClinic> clinic;
    std::unique_ptr<LocalDbClinicRestore> restores;
    QString backup;
};
}  // namespace

// Separates what comes from the backup (the patients) from what belongs to this device (its id,
// settings, accepted admission floor) and from what must be gone afterwards (sync state, the
// outbox, the pending record).
TEST_F(ClinicRestore, TheBackupComesBackUnderThisDevicesIdentity)
{
    const QString deviceId = clinic->db().getDeviceId();
    // Saved after the backup was taken, so the backup cannot supply this value; finding it after
    // the restore shows that it was carried over from the live database.
    clinic->db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    // An admission floor this device accepted after the backup stands after the restore.
    const QString floorRow = QStringLiteral("'%1', 'lic-1', 'registry.lic-1', 9, 1800000000000, 1800000000010, "
                                            "1800000060000, 2, 3, '%2', 1800000000020, 0")
                                 .arg(kNamespace, QString(64, u'c'));
    // The row mirrors the column list in order: server revision 9, three times of which the last
    // lies 60 seconds after the first, key epoch 2, authorization revision 3 and a digest of 64
    // "c". The revision and the digest are what the check after the restore looks for.
    clinic->db().database()->execute(QStringLiteral("INSERT INTO sync_admission_authority_floor (tenant_namespace, license_id, "
                                                    "authority_certificate_id, server_revision, issued_at_utc_ms, "
                                                    "server_time_utc_ms, valid_until_utc_ms, key_epoch_floor, "
                                                    "authorization_revision, roster_digest, observed_at_utc_ms, "
                                                    "terminal_stale) VALUES (") + floorRow + u')');
    const ClinicBackupReport report = restore(backup);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 30);
    EXPECT_EQ(clinic->db().getDeviceId(), deviceId);
    EXPECT_EQ(clinic->db().getSetting(QStringLiteral("local_data_tenant_namespace")), kNamespace);
    EXPECT_EQ(clinic->db().getSetting(QStringLiteral("is_admin")), QStringLiteral("true"));
    // The clinic and unlock codes must not arrive with the restored file, and the sync state and
    // outbox rows are expected to be empty, since they would describe a database that is no longer
    // there.
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key IN ('clinic_code', 'unlock_code')")), 0);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state")), 0);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")), 0);
    // The pending record stands beside the live file while a swap is unsettled; a finished restore
    // has to remove it, or the clinic would still look as if it waited for recovery.
    EXPECT_FALSE(QFile::exists(clinic->livePath() + QStringLiteral(".restore-pending")));
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM sync_admission_authority_floor WHERE server_revision = 9 "
                                           "AND roster_digest = '") + QString(64, u'c') + QStringLiteral("'")),
              1);
    // A successful restore reports where it kept the replaced database. That copy opens with the
    // device's key rather than the passphrase and still holds all 35 patients, including the 5 the
    // backup lacks.
    ASSERT_TRUE(report.path.has_value());
    {
        SecureBuffer key = clinic->key();
        auto kept = ClinicBackupService::open(*clinic->factory, *report.path, key.view(), true);
        EXPECT_EQ(kept->queryValue(QStringLiteral("SELECT COUNT(*) FROM patients")).toInteger(), 35);
        kept->close();
    }
    // The grant was spent: the same authorization cannot run a second restore.
    LocalDbRestoreAuthorization again = authorize(backup);
    (void)restores->restoreClinicFromBackup(backup, again, kPassphrase);
    EXPECT_EQ(codeOf([&] { (void)restores->restoreClinicFromBackup(backup, again, kPassphrase); }), "grant_invalid");
}

namespace {
// Asks the service for its database on each call instead of keeping a reference, since a restore
// closes the old one and reopens another.
QString single(RestoreTestClinic& clinic, const QString& sql)
{
    return clinic.db().database()->queryValue(sql).toText();
}
}  // namespace

// The backup still holds the patient in full, so the restore has to apply the live clinic's
// erasure again to the copy. Both views are checked: the rows seen through SQL and the raw
// decrypted pages.
TEST_F(ClinicRestore, APatientErasedAfterTheBackupStaysErasedAndLeavesNoBytesBehind)
{
    // P-7 already exists, so this changes a patient and adds none: the total stays 35. The name
    // and number are distinctive enough for the page scan at the end to find them if they survive
    // anywhere.
    SyncStoredRow fields;
    fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P-7")));
    fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Kamakshi Venkataraman")));
    fields.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("9845012377")));
    clinic->db().patients().upsertPatient(fields);
    // Written again after the edit, so the backup contains the very texts that must be missing
    // later. The erasure follows it and is known to the live clinic alone.
    ASSERT_TRUE(clinic->backupTo(backup).ok);
    clinic->db().waitForSyncStateBootstrap();
    // The retention lookup answers every patient with a default status, which does not hold the
    // erasure back; the assertion on the receipt's reason confirms that it went through.
    const ErasureReceipt erased =
        PatientErasure(clinic->db(), [](const QString&) { return std::optional<RetentionStatus>(RetentionStatus{}); })
            .erase(QStringLiteral("P-7"));
    ASSERT_FALSE(erased.reason) << erased.reason->toStdString();
    // Read before the restore, because the table is replaced with the rest of the database.
    // Comparing the exact time and event id later shows that the same barrier was carried over,
    // rather than a new one made during the restore.
    const QString erasedAt = single(*clinic, QStringLiteral("SELECT erased_at FROM patient_erasure_barriers WHERE patient_id = 'P-7'"));
    const QString eventId = single(*clinic, QStringLiteral("SELECT event_id FROM patient_erasure_barriers WHERE patient_id = 'P-7'"));
    ASSERT_FALSE(erasedAt.isEmpty());

    const ClinicBackupReport report = restore(backup);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    // The erased patient remains as a blanked row with a deletion time: 35 rows in all, 34 of them
    // without deleted_at.
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 35);
    EXPECT_EQ(single(*clinic, QStringLiteral("SELECT tenant_namespace || '|' || erased_at || '|' || event_id FROM "
                                             "patient_erasure_barriers WHERE patient_id = 'P-7'")),
              kNamespace + u'|' + erasedAt + u'|' + eventId);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_barriers")), 1);
    // Expected is two empty fields followed by the barrier's time. The name and number are wrapped
    // in COALESCE but deleted_at is not: were it NULL, the whole concatenation would be NULL and
    // the comparison would fail.
    EXPECT_EQ(single(*clinic, QStringLiteral("SELECT COALESCE(patient_name, '') || '|' || COALESCE(mobile_number, '') || '|' "
                                             "|| deleted_at FROM patients WHERE patient_number = 'P-7'")),
              QStringLiteral("||") + erasedAt);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL")), 34);
    // The erased patient's files (here the legacy profile photo place) are queued for deletion.
    EXPECT_GE(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_media_queue WHERE patient_id = 'P-7' "
                                           "AND event_id = '") + eventId + QStringLiteral("'")),
              1);

    // Nothing of the patient is left in the file's pages, free pages and the search index's
    // older segments included.
    clinic->db().database()->queryValue(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    SecureBuffer key = clinic->key();
    const QByteArray pages = decryptedPages(clinic->livePath(), key);
    // An empty result would make both absence checks below pass without having examined anything.
    ASSERT_FALSE(pages.isEmpty());
    EXPECT_TRUE(pages.contains("Lakshmi Narayanan 8"));  // the scan reads records
    EXPECT_FALSE(pages.contains("Kamakshi Venkataraman"));
    EXPECT_FALSE(pages.contains("9845012377"));
}

// Runs the merge directly, without a restore around it, to fix three things: which of two barriers
// for one patient wins, which spellings of a patient id the scrub reaches, and that a foreign
// tenant's barrier is refused.
TEST_F(ClinicRestore, BarriersOfBothSidesMergeToTheLaterOneAndEveryAliasIsScrubbed)
{
    // The merge over a clinic database standing in for a restore's working copy.
    Database& copy = *clinic->db().database();
    copy.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number) VALUES ('P123', "
                                "'Asha Rao', '9876543210')"));
    // A1 has the id in lower case with blanks around it and A2 lacks the letter; both are expected
    // to count as P123. A9 belongs to P-3 and is the control that the scrub must leave alone.
    copy.execute(QStringLiteral("INSERT INTO appointments (id, patient_id, patient_name, patient_mobile, appointment_date, "
                                "appointment_time, status, notes) VALUES ('A1', ' p123 ', 'Asha', '98', '2010-01-05', "
                                "'10:00', 'done', 'tooth pain'), ('A2', '123', 'Asha', '', '2010-02-05', '11:00', "
                                "'done', 'sensitivity'), ('A9', 'P-3', 'Lakshmi', '', '2010-02-05', '11:00', 'done', "
                                "'keep')"));
    // Builds a barrier as if it had been read from a row. The text and the parsed version come
    // from the same string, so the merge cannot see two versions that disagree.
    const auto barrier = [](const QString& tenant, const char* patient, const char* erasedAt, const char* version,
                            const char* eventId) {
        ClinicRestoreErasureBarriers::Barrier b;
        b.tenantNamespace = tenant;
        b.patientId = QString::fromLatin1(patient);
        b.erasedAt = QString::fromLatin1(erasedAt);
        b.version = QString::fromLatin1(version);
        b.parsedVersion = SyncVersion::parse(b.version);
        b.sourceDeviceId = QStringLiteral("device-a");
        b.eventId = QString::fromLatin1(eventId);
        return b;
    };
    const QString& ns = kNamespace;
    // One day apart, in the form with six fractional digits, which the strict reading of stored
    // barriers demands.
    const char* t1 = "2026-05-01T06:00:00.000000Z";
    const char* t2 = "2026-05-02T06:00:00.000000Z";
    struct Case {
        const char* name;
        ClinicRestoreErasureBarriers::Barrier inCopy;
        ClinicRestoreErasureBarriers::Barrier live;
        const char* kept;  // event id
    };
    // The ranking goes by erasure time, then version, then event id. In the first case the live
    // barrier wins with t2 although its version 5-0-d is lower than 10-0-d. In the third the times
    // are equal and 10-1-d beats 10-0-d although event e0 sorts before e1. The fourth leaves the
    // event id to decide.
    const Case cases[] = {
        {"later erased at, live", barrier(ns, "P123", t1, "10-0-d", "e1"), barrier(ns, "P123", t2, "5-0-d", "e2"), "e2"},
        {"later erased at, copy", barrier(ns, "P123", t2, "5-0-d", "e1"), barrier(ns, "P123", t1, "10-0-d", "e2"), "e1"},
        {"equal times, greater version", barrier(ns, "P123", t1, "10-0-d", "e1"), barrier(ns, "P123", t1, "10-1-d", "e0"), "e0"},
        {"equal versions, greater event id", barrier(ns, "P123", t1, "10-0-d", "e1"), barrier(ns, "P123", t1, "10-0-d", "e2"), "e2"},
        {"full tie keeps the copy's", barrier(ns, "P123", t1, "10-0-d", "e1"), barrier(ns, "P123", t1, "10-0-d", "e1"), "e1"},
    };
    // Tells the merge whose barriers it may take and which tenant the live clinic is; the refusal
    // further down relies on the accepted list holding this one namespace.
    ClinicRestoreErasureBarriers::Scrub scrub;
    scrub.acceptedNamespaces = {kNamespace};
    scrub.liveNamespace = kNamespace;
    for (const Case& c : cases) {
        // Cleared for each case so that the copy holds exactly one barrier before the merge. The
        // patient and appointment rows are kept between cases, so later rounds scrub rows that
        // were already blanked.
        copy.execute(QStringLiteral("DELETE FROM patient_erasure_barriers"));
        copy.execute(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, version, "
                                    "source_device_id, event_id) VALUES (?, ?, ?, ?, ?, ?)"),
                     {c.inCopy.tenantNamespace, c.inCopy.patientId, c.inCopy.erasedAt, c.inCopy.version,
                      c.inCopy.sourceDeviceId, c.inCopy.eventId});
        // The result is 1 in every case, also where the copy's own barrier is kept, so it must not
        // be read as a number of replaced barriers.
        EXPECT_EQ(ClinicRestoreErasureBarriers::merge(copy, {c.live}, scrub), 1) << c.name;
        // group_concat would show a second surviving row as "e1,e2", so one comparison checks both
        // the winner and that the patient has a single barrier left.
        EXPECT_EQ(single(*clinic, QStringLiteral("SELECT group_concat(event_id) FROM patient_erasure_barriers")),
                  QString::fromLatin1(c.kept))
            << c.name;
    }
    // Every alias of P123 was blanked in place; another patient's row stays as it was.
    const QString erasedAt = single(*clinic, QStringLiteral("SELECT erased_at FROM patient_erasure_barriers"));
    // Each of the two rows must give empty notes, a colon and the deletion time. The values are
    // equal, so their order does not matter. The first two cases kept t2 and the rest t1;
    // expecting the time of the barrier now stored means the rows carry the stamp of the last
    // merge.
    EXPECT_EQ(single(*clinic, QStringLiteral("SELECT group_concat(COALESCE(notes, '') || ':' || deleted_at, ',') FROM "
                                             "appointments WHERE id IN ('A1', 'A2') ORDER BY id")),
              QStringLiteral(":%1,:%1").arg(erasedAt));
    EXPECT_EQ(single(*clinic, QStringLiteral("SELECT notes FROM appointments WHERE id = 'A9'")), QStringLiteral("keep"));
    EXPECT_EQ(single(*clinic, QStringLiteral("SELECT COALESCE(patient_name, '') || '|' || updated_at FROM patients WHERE "
                                             "patient_number = 'P123'")),
              QStringLiteral("|") + erasedAt);

    // Refusals, each leaving the barriers as they were.
    const QString before = single(*clinic, QStringLiteral("SELECT group_concat(event_id) FROM patient_erasure_barriers"));
    // Reuses the same copy and scrub settings, so the refusal below depends on the given barrier
    // alone.
    const auto codeOfMerge = [&](const QList<ClinicRestoreErasureBarriers::Barrier>& live) {
        return codeOf([&] { (void)ClinicRestoreErasureBarriers::merge(copy, live, scrub); });
    };
    // This tenant is not in acceptedNamespaces. The error comes back as "FormatError:" plus the
    // code, and the stored event ids must be the same as before the call.
    EXPECT_EQ(codeOfMerge({barrier(QStringLiteral("9d1b7e3a-0c4f-4a2b-8e6d-5f3a1c7b9e20"), "P9", t1, "1-0-d", "e9")}),
              QStringLiteral("FormatError:restore_barrier_tenant_unaccepted"));
    EXPECT_EQ(single(*clinic, QStringLiteral("SELECT group_concat(event_id) FROM patient_erasure_barriers")), before);
}

// Feeds single rows to fromRow and compares the error code. A blank value or one of the wrong type
// is reported under its own column's code, while text that is present but malformed gives the
// general "patient_erasure_barrier_invalid".
TEST(ClinicRestoreBarrierRow, StoredBarriersAreReadStrictly)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    DatabaseOpenOptions o;
    o.singleInstance = false;
    auto db = factory.open(dir.path() + QStringLiteral("/b.db"), std::move(o));
    const QString ns = kNamespace;
    struct Case {
        const char* name;
        QList<SqlValue> row;  // tenant, patient, erased at, version, source device, event
        const char* code;     // empty: reads
    };
    const SqlValue t = QStringLiteral("2026-05-01T06:00:00.000000Z");
    // The valid row also shows the normalization: " p123 " is read as "P123". Each of the other
    // rows spoils one column and keeps the rest acceptable, so the code can be traced to that
    // column.
    const Case cases[] = {
        {"valid", {ns, QStringLiteral(" p123 "), t, QStringLiteral("10-0-d"), QStringLiteral("d"), QStringLiteral("e")}, ""},
        {"blank tenant", {QStringLiteral(" "), QStringLiteral("P1"), t, QStringLiteral("1-0-d"), QStringLiteral("d"), QStringLiteral("e")},
         "patient_erasure_barrier_tenant_namespace"},
        {"tenant not canonical", {QStringLiteral("clinic"), QStringLiteral("P1"), t, QStringLiteral("1-0-d"), QStringLiteral("d"), QStringLiteral("e")},
         "patient_erasure_barrier_invalid"},
        {"erased at without six digits", {ns, QStringLiteral("P1"), QStringLiteral("2026-05-01T06:00:00.000Z"), QStringLiteral("1-0-d"),
                                          QStringLiteral("d"), QStringLiteral("e")},
         "patient_erasure_barrier_invalid"},
        {"blank version", {ns, QStringLiteral("P1"), t, QStringLiteral(""), QStringLiteral("d"), QStringLiteral("e")},
         "patient_erasure_barrier_version"},
        {"blank event", {ns, QStringLiteral("P1"), t, QStringLiteral("1-0-d"), QStringLiteral("d"), QStringLiteral("  ")},
         "patient_erasure_barrier_event_id"},
        {"erased at as a number", {ns, QStringLiteral("P1"), qint64(5), QStringLiteral("1-0-d"), QStringLiteral("d"), QStringLiteral("e")},
         "patient_erasure_barrier_erased_at"},
    };
    for (const Case& c : cases) {
        // Selecting bound parameters under the column names gives a row of any shape without a
        // table, so no column constraint or type conversion interferes: the number 5 reaches
        // fromRow as an integer and not as text.
        const QList<SqlRow> rows = db->query(
            QStringLiteral("SELECT ? AS tenant_namespace, ? AS patient_id, ? AS erased_at, ? AS version, ? AS "
                           "source_device_id, ? AS event_id"),
            c.row);
        // Stays empty when fromRow returns, which is what the valid case expects. A bad row that
        // was accepted would fail on the code, and usually on the patient id too.
        QString code;
        try {
            const auto b = ClinicRestoreErasureBarriers::fromRow(rows.first());
            EXPECT_EQ(b.patientId, QStringLiteral("P123")) << c.name;
        } catch (const FormatError& e) {
            code = e.code();
        }
        EXPECT_EQ(code, QString::fromLatin1(c.code)) << c.name;
    }
    db->close();
}

// Each input fails for a reason of its own, and the user gets a message in the report instead of
// an exception. After each attempt the patient records and the absence of a pending record are
// checked, so a side effect is traced to the case that caused it.
TEST_F(ClinicRestore, BadInputsAreRefusedAndTheLiveClinicIsUnchanged)
{
    const QString plain = dir.path() + QStringLiteral("/plain.hvdb");
    {
        DatabaseOpenOptions o;
        o.singleInstance = false;
        auto db = clinic->factory->open(plain, std::move(o));
        db->executeScript(QStringLiteral("CREATE TABLE patients (id INTEGER);"));
        db->close();
    }
    // Still a proper backup under the right passphrase; the tenant setting is the one thing that
    // differs, so the refusal can come from nothing else.
    const QString foreign = alteredBackup(QStringLiteral("foreign.hvdb"),
                                          QStringLiteral("UPDATE device_settings SET value = "
                                                         "'9d1b7e3a-0c4f-4a2b-8e6d-5f3a1c7b9e20' WHERE key = "
                                                         "'local_data_tenant_namespace';"));
    // Collects one DELETE for each table holding the clinic's own data. The names come from the
    // backup itself, so a table added to the schema is covered without a change here. Authority
    // tables, device-local tables and the search tables are skipped: rows left in those must not
    // count as clinical records.
    QStringList emptying;
    {
        QByteArray pass = kPassphrase.toUtf8();
        auto db = ClinicBackupService::open(*clinic->factory, backup, pass, true);
        for (const QString& t : db->tableNames())
            if (!ClinicBackupRestore::kAuthorityTables.contains(t) && !ClinicBackupService::kDeviceLocalTables.contains(t)
                && !t.startsWith(QLatin1String("clinical_search")) && !t.startsWith(QLatin1String("patients_search")))
                emptying.append(QStringLiteral("DELETE FROM \"%1\";").arg(t));
        db->close();
    }
    const QString empty = alteredBackup(QStringLiteral("empty.hvdb"), emptying.join(QString()));
    const QString archive = dir.path() + QStringLiteral("/archive.hvbackup");
    // The length 12 is given explicitly because the data begins with zero bytes; without it the
    // constructor would stop at the first one and produce an empty array. With the filler the file
    // has 212 bytes: a recognizable start and no usable content.
    writeFile(archive, QByteArray("\0\0\0\x8cHVBFUL02", 12) + QByteArray(200, 'k'));
    const QString emptyFile = dir.path() + QStringLiteral("/empty-file.hvdb");
    writeFile(emptyFile, QByteArray());
    const QString oneByte = dir.path() + QStringLiteral("/one-byte.hvdb");
    writeFile(oneByte, QByteArray("x"));
    // A database encrypted with the passphrase that is no clinic's.
    const QString stranger = dir.path() + QStringLiteral("/stranger.hvdb");
    {
        // Opening it with the passphrase succeeds, so this file gets past decryption and has to be
        // turned away for its content: one recipes table and nothing of a clinic.
        QByteArray pass = kPassphrase.toUtf8();
        auto db = ClinicBackupService::open(*clinic->factory, stranger, pass);
        db->execute(QStringLiteral("CREATE TABLE recipes (id INTEGER PRIMARY KEY, name TEXT)"));
        db->execute(QStringLiteral("INSERT INTO recipes (name) VALUES ('rasam')"));
        db->close();
    }

    struct Case {
        const char* name;
        QString path;
        QString passphrase;
        const char* message;
    };
    // A wrong passphrase and a damaged archive share one message on purpose of the check: the text
    // names both possible causes. An empty file is told apart from a file of one byte, and an
    // unencrypted database from an encrypted one that is no clinic's.
    const Case cases[] = {
        {"plain SQLite", plain, kPassphrase, "That file is not encrypted. It is not a Halvyra backup."},
        {"another tenant", foreign, kPassphrase, "That backup belongs to a different clinic tenant, so nothing was restored."},
        {"empty file", emptyFile, kPassphrase, "This file is empty."},
        {"one byte", oneByte, kPassphrase, "This is not a Halvyra backup."},
        {"no clinic's database", stranger, kPassphrase, "This is not a Halvyra backup."},
        {"no clinical records", empty, kPassphrase,
         "That backup contains no clinical records. Restoring it would replace this clinic with an empty one, so nothing "
         "was changed."},
        {"wrong passphrase", backup, QStringLiteral("not the passphrase at all"),
         "That backup could not be restored, and nothing on this device was changed. The passphrase may be wrong, or the "
         "file may be damaged."},
        {"damaged full archive", archive, kPassphrase,
         "That backup could not be restored, and nothing on this device was changed. The passphrase may be wrong, or the "
         "file may be damaged."},
    };
    // Taken once before the loop; since each refusal has to leave the records equal to it, the
    // cases cannot build on one another's changes.
    const QStringList before = records(*clinic);
    for (const Case& c : cases) {
        const ClinicBackupReport report = restore(c.path, c.passphrase);
        EXPECT_FALSE(report.ok) << c.name;
        EXPECT_EQ(report.message.value_or(QString()), QString::fromUtf8(c.message)) << c.name;
        EXPECT_EQ(records(*clinic), before) << c.name;
        EXPECT_FALSE(QFile::exists(clinic->livePath() + QStringLiteral(".restore-pending"))) << c.name;
    }
    // This device's erasure barriers, merged into the copy, are not the backup's records: the empty
    // backup is still refused once a patient was erased here.
    {
        SyncStoredRow fields;
        // P-8 is written with its own name and then erased, which leaves one barrier in the live
        // clinic. That barrier is the only new thing the second attempt with the empty backup
        // could mistake for content.
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P-8")));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Revathi Subramanian")));
        clinic->db().patients().upsertPatient(fields);
        clinic->db().waitForSyncStateBootstrap();
        const ErasureReceipt erased =
            PatientErasure(clinic->db(), [](const QString&) { return std::optional<RetentionStatus>(RetentionStatus{}); })
                .erase(QStringLiteral("P-8"));
        ASSERT_FALSE(erased.reason) << erased.reason->toStdString();
        ASSERT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_barriers")), 1);
        // Taken again here, because the erasure changed the patient's row and the earlier list no
        // longer applies.
        const QStringList withBarrier = records(*clinic);
        const ClinicBackupReport report = restore(empty, kPassphrase);
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.message.value_or(QString()),
                  QStringLiteral("That backup contains no clinical records. Restoring it would replace this clinic with an "
                                 "empty one, so nothing was changed."));
        // The reported counts describe the backup and not the working copy after the merge: the
        // live clinic has one barrier, the report shows 0. value() also yields 0 for a table that
        // is not listed.
        EXPECT_EQ(report.tableCounts.value(QStringLiteral("patient_erasure_barriers")), 0);
        EXPECT_EQ(records(*clinic), withBarrier);
    }
    // A live manifest ledger that does not form a chain with its manifest refuses before anything is written.
    clinic->db().database()->execute(
        QStringLiteral("INSERT INTO dental_module_manifest_receipt_ledger (tenant_namespace, revision, manifest_hash, "
                       "previous_manifest_hash, manifest_id, signer_device_id, authority_mode, authority_certificate_id, "
                       "accepted_at) VALUES (?, 1, ?, 'GENESIS', 'manifest-0000000001', 'device-1', 'offline', 'c', "
                       "'2024-05-01T09:30:00.000Z')"),
        {kNamespace, QString(64, u'a')});
    const QStringList gapBefore = records(*clinic);
    // The backup is the fixture's good one, which other tests restore successfully, so this
    // refusal comes from the live state alone. It has its own message, which does not blame the
    // passphrase or the file.
    EXPECT_EQ(restore(backup).message, ClinicBackupRestore::kLiveStateUnreadable);
    EXPECT_EQ(records(*clinic), gapBefore);
}

// Three stops in turn: a file changed after it was authorized, another path than the authorized
// one, and too little free space. The first two throw a guard denial, the third returns a report.
// The records are compared once at the end for all three.
TEST_F(ClinicRestore, AChangedOrLinkedSourceAndAFullDiskStopBeforeTheGrantIsOfAnyUse)
{
    const QStringList before = records(*clinic);
    {
        // Authorized before the file is touched, so the captured identity is that of the intact
        // backup.
        LocalDbRestoreAuthorization authorization = authorize(backup);
        QFile f(backup);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(f.size() - 10);
        const QByteArray tail = f.read(10);
        f.seek(f.size() - 10);
        // Overwrites the last 10 bytes with as many others, so the size stays the same. Should the
        // tail already be ten "x", "y" is written instead, which guarantees that the content
        // differs.
        f.write(QByteArray(10, 'x') == tail ? QByteArray(10, 'y') : QByteArray(10, 'x'));
        f.close();
        // The first entry sets the access time to now, the second sets the modification time to a
        // fixed moment in the past. The modification time thus differs from the captured one even
        // when the write falls within the same clock tick.
        struct timespec times[2] = {{0, UTIME_NOW}, {1'600'000'000, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(backup).constData(), times, 0);
        EXPECT_EQ(codeOf([&] { (void)restores->restoreClinicFromBackup(backup, authorization, kPassphrase); }),
                  "restore_source_identity_changed");
    }
    // The backup's tail was overwritten above, so a good one is written before the next two
    // attempts.
    ASSERT_TRUE(clinic->backupTo(backup).ok);
    {
        // An authorization for one path does not serve another.
        LocalDbRestoreAuthorization authorization = authorize(backup);
        const QString other = dir.path() + QStringLiteral("/other.hvdb");
        // The copy has the same bytes as the authorized file, so the path is what makes the
        // authorization unfit.
        QFile::copy(backup, other);
        EXPECT_EQ(codeOf([&] { (void)restores->restoreClinicFromBackup(other, authorization, kPassphrase); }),
                  "restore_authorization_mismatch");
    }
    {
        LocalDbRestoreAuthorization authorization = authorize(backup);
        const qint64 size = QFileInfo(backup).size();
        // Reports one byte less than the backup's own size, which cannot be enough for a copy of
        // it. The size is captured by value, as the probe is stored outside this scope.
        ClinicStorageCapacity::setProbe([size](const QString&) { return std::optional<qint64>(size - 1); });
        const ClinicBackupReport report = restores->restoreClinicFromBackup(backup, authorization, kPassphrase);
        EXPECT_EQ(report.message, LocalDbClinicRestore::kNoSpace);
        ClinicStorageCapacity::setProbe({});
    }
    EXPECT_EQ(records(*clinic), before);
}

// Guards the order of spending and staging: a grant redeemed after the copying would have expired
// by then.
TEST_F(ClinicRestore, AStagingSlowerThanTheGrantStillCompletes)
{
    // Every chunk the restore's copies write takes 40 s of the guard's clock: the grant (30 s)
    // would be long gone by the end of staging, but it was spent before it.
    int chunks = 0;
    // Runs inside the restore each time a chunk is written. One step of 40 seconds already exceeds
    // the 30 second grant, and the two or more chunks expected below add up to at least 80.
    LocalDbRestoreSource::setCopyChunkObserver([&](qint64) {
        ++chunks;
        rig.clock.set(rig.clock.now().plusSeconds(40));
    });
    const ClinicBackupReport report = restore(backup);
    EXPECT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    // Without this a restore that did not call the observer would pass with the clock unmoved and
    // prove nothing about expiry.
    EXPECT_GE(chunks, 2);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 30);
}

// The second restore is started from within the first one's copying, so the overlap is certain and
// needs no timing between threads.
TEST_F(ClinicRestore, OneRestoreAtATime)
{
    // Obtained beforehand with a valid grant, so the inner attempt can be refused for the running
    // restore and not for its authorization.
    LocalDbRestoreAuthorization second = authorize(backup);
    QString inner;
    LocalDbRestoreSource::setCopyChunkObserver([&](qint64) {
        // The first chunk makes the attempt; later ones skip it, because codeOf returns text even
        // when nothing was thrown. The outer restore must still succeed after its inner rival was
        // turned away.
        if (inner.isEmpty())
            inner = codeOf([&] { (void)restores->restoreClinicFromBackup(backup, second, kPassphrase); });
    });
    EXPECT_TRUE(restore(backup).ok);
    EXPECT_EQ(inner, QStringLiteral("ClinicRestoreInProgressException:") + ClinicRestoreInProgressException().code());
}

// The roster is forgotten, read again, and then the dental runtime is composed once more on the
// result. A failed read must not turn a finished restore into a failure, as the clinic has been
// replaced by then.
TEST_F(ClinicRestore, ASuccessfulRestoreReadsTheRosterAgainBeforeTheDentalRuntimeIsComposedOnceMore)
{
    // What the restore runs, in order: the dental rebuilds and the roster read (noting whether
    // the roster had been emptied first).
    auto calls = std::make_shared<QStringList>();
    clinic->db().configureDentalModuleAuthorityRuntimeRebuilder([calls] { calls->append(QStringLiteral("rebuild")); },
                                                                [] {});
    std::shared_ptr<SyncAdmissionRoster> roster = clinic->roster;
    struct Case {
        const char* name;
        std::function<bool()> answer;
    };
    // Adopted, not adopted and throwing: all three are expected to give a successful report and
    // the same order of calls.
    const Case cases[] = {
        {"a roster adopted", [] { return true; }},
        {"no roster adopted", [] { return false; }},
        {"the registry read failing", []() -> bool { throw StateError(QStringLiteral("registry_roster_unavailable")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        // Read before the restore, so that the callback can tell a roster emptied by this restore
        // (a higher revision and an empty list) from one that was empty already.
        const std::uint64_t revision = roster->rosterRevision();
        LocalDbClinicRestore withRefresh(clinic->db(), roster, {}, [&] {
            const bool forgotten = roster->rosterRevision() > revision && roster->current()->isEmpty();
            calls->append(forgotten ? QStringLiteral("refresh after forget") : QStringLiteral("refresh"));
            return c.answer();
        });
        LocalDbRestoreAuthorization authorization = authorize(backup);
        const ClinicBackupReport report = withRefresh.restoreClinicFromBackup(backup, authorization, kPassphrase);
        ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
        // The first rebuild comes before the roster is read, the second after it. A plain
        // "refresh" in the middle would mean that the old roster was still in place when the
        // registry was asked.
        EXPECT_EQ(*calls, (QStringList{QStringLiteral("rebuild"), QStringLiteral("refresh after forget"),
                                       QStringLiteral("rebuild")}));
        EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 30);
    }
    // A refused restore replaced nothing, and the roster is not read.
    calls->clear();
    bool read = false;
    LocalDbClinicRestore withRefresh(clinic->db(), roster, {}, [&] {
        read = true;
        return true;
    });
    LocalDbRestoreAuthorization authorization = authorize(backup);
    EXPECT_FALSE(withRefresh.restoreClinicFromBackup(backup, authorization, QStringLiteral("not the passphrase at all")).ok);
    EXPECT_FALSE(read);
}

// Cleanup goes by name, age, content and kind of entry, and each folder below differs from the
// stale one in one of these. The same call is made with and without a pending record.
TEST_F(ClinicRestore, WhatACrashedRestoreLeftUnderTheDataRootGoesAtStartUnlessARecoveryWaits)
{
    // The temporary folder is this test's own, so that only these leftovers are counted.
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const QString tmp = dir.path() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    qputenv("TMPDIR", tmp.toUtf8());
    const QString root = QFileInfo(clinic->livePath()).absolutePath();
    // Two hours ago: before this process started.
    const auto age = [](const QString& path) {
        // Both times are set to 7200 seconds ago. AT_SYMLINK_NOFOLLOW makes the call age a link
        // itself rather than what it points to, which the linked entry below needs.
        struct timespec times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
    };
    // Creates a working folder with the inventory and its journal, optionally with a foreign file,
    // optionally aged. The suffix decides whether the name counts as one of the restore's own.
    const auto working = [&](const QString& suffix, bool old, bool other = false) {
        const QString folder = root + QStringLiteral("/.halvyra-recovery-media-") + suffix;
        QDir().mkpath(folder);
        writeFile(folder + QStringLiteral("/inventory.sqlite"), QByteArray(4096, 'i'));
        writeFile(folder + QStringLiteral("/inventory.sqlite-journal"), QByteArray(512, 'j'));
        if (other)
            writeFile(folder + QStringLiteral("/notes.txt"), "not the inventory's");
        // Aging comes after all writing, since creating a file renews the folder's modification
        // time. The files are aged first and the folder last.
        if (old) {
            for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
                age(folder + u'/' + name);
            age(folder);
        }
        return folder;
    };
    // Four variants: old and complete, which may go; fresh, which may belong to a running process;
    // old but with a foreign file; old but with capital letters in the suffix, while the accepted
    // names have 24 lower-case hexadecimal digits.
    const QString stale = working(QStringLiteral("0123456789abcdef01234567"), true);
    const QString fresh = working(QStringLiteral("89abcdef0123456789abcdef"), false);
    const QString holdsMore = working(QStringLiteral("fedcba9876543210fedcba98"), true, true);
    const QString misnamed = working(QStringLiteral("0123456789ABCDEF01234567"), true);
    // A folder outside the data root, reached through a link with an acceptable name. The link is
    // aged as well, so it is not spared merely for being new.
    const QString target = dir.path() + QStringLiteral("/elsewhere");
    QDir().mkpath(target);
    const QString linked = root + QStringLiteral("/.halvyra-recovery-media-aaaaaaaaaaaaaaaaaaaaaaaa");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linked).constData()), 0);
    age(linked);

    // A pending record still waiting for its recovery: the working folders stay.
    const QString pending = clinic->livePath() + QStringLiteral(".restore-pending");
    // With this record present the call must remove nothing and return 0, because a recovery may
    // still need the working folders. Once it is deleted, the same call may clean up.
    writeFile(pending, "a journal that was not settled");
    EXPECT_EQ(restores->removeLeftovers(), 0);
    EXPECT_TRUE(QFileInfo::exists(stale));
    QFile::remove(pending);

    // One folder counts as removed. The folder with the foreign file is not counted, although its
    // inventory files go: it keeps notes.txt and therefore has to stay.
    EXPECT_EQ(restores->removeLeftovers(), 1);
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(fresh + QStringLiteral("/inventory.sqlite")));
    EXPECT_EQ(QDir(holdsMore).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("notes.txt")});
    EXPECT_TRUE(QFileInfo::exists(misnamed + QStringLiteral("/inventory.sqlite")));
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(target));
    // The clinic itself is untouched.
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 35);
    // The environment belongs to the whole process, so later tests would otherwise use a temporary
    // folder that is deleted with this test.
    qputenv("TMPDIR", savedTmp);
}

// Covers the paging over text ids: a pass that stopped after its first page or compared ids as
// numbers could not handle all 70 rows.
TEST_F(ClinicRestore, ABackupHoldingMoreThanAPageOfClinicalResourcesRestores)
{
    // Each resource's id is text, as every real one is; the rebind pass pages through them.
    for (int i = 0; i < 70; ++i) {
        // Padded to three digits, from finding-000 to finding-069, so that text order equals
        // numeric order. The patients repeat after 30: number 65 belongs to P-5.
        JsonObject finding = clinical_resource_test::findingEnvelope(QStringLiteral("finding-%1").arg(i, 3, 10, QChar(u'0')));
        finding.insert(QStringLiteral("tenant_namespace"), kNamespace);
        finding.insert(QStringLiteral("scope_id"), QStringLiteral("P-%1").arg(i % 30));
        finding.insert(QStringLiteral("patient_id"), QStringLiteral("P-%1").arg(i % 30));
        clinical_resource_test::insertRow(*clinic->db().database(), clinical_resource_test::rowOf(finding));
    }
    ASSERT_TRUE(clinic->backupTo(backup).ok);
    // Removes the 20 rows from finding-050 to finding-069 from the live clinic, which the padding
    // makes possible with a text comparison. Finding 70 afterwards shows that the rows came from
    // the backup.
    clinic->db().database()->execute(QStringLiteral("DELETE FROM clinical_resources WHERE id >= 'finding-050'"));
    const ClinicBackupReport report = restore(backup);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM clinical_resources")), 70);
}

// Two situations with the same lease: held by the restoring thread, where waiting would be a
// deadlock and the restore is refused, and held by another thread, where the restore waits for its
// end.
TEST_F(ClinicRestore, ARestoreWaitsForErasureQueueWorkUnderWayButNeverForItsOwnThread)
{
    // Used for both attempts. The second can succeed only because the refused first one left the
    // grant unspent.
    LocalDbRestoreAuthorization authorization = authorize(backup);
    // Queue work this very thread is in the middle of could never end while it waited: the
    // restore is refused, its token goes and the grant is not spent.
    {
        const auto lease = clinic->db().patientErasure().enterQueueMutation();
        EXPECT_EQ(codeOf([&] { (void)restores->restoreClinicFromBackup(backup, authorization, kPassphrase); }),
                  QStringLiteral("ClinicRestoreInProgressException:") + ClinicRestoreInProgressException().code());
        // Checked while the lease is still held: the refusal has already given the restore token
        // back. The lease itself ends with this block.
        EXPECT_FALSE(clinic->db().isRestoreInProgress());
    }
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 35);

    // Queue work under way on another thread: nothing is staged until it has ended.
    std::promise<void> held;
    std::promise<void> letGo;
    bool letGoSent = false;
    // Atomic, because the worker writes it while the restoring thread reads it in the copy
    // observer.
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        auto lease = clinic->db().patientErasure().enterQueueMutation();
        held.set_value();
        letGo.get_future().wait();
        // Set before the lease is released. The restore may go on the moment the lease is gone, so
        // the reverse order could let the observer see false although the work had ended.
        ended = true;
        lease.reset();
    });
    // Starts the restore after the worker has its lease; otherwise the restore could come first
    // and find nothing to wait for.
    held.get_future().wait();
    QStringList steps;
    restores->setStepObserver([&](const QString& step) {
        steps.append(step);
        // The worker is let go when the restore reports that it is waiting, which proves the wait
        // without a delay. The flag keeps set_value from being called twice, which would throw.
        if (step == QLatin1String("waiting_for_queue_work") && !letGoSent) {
            letGoSent = true;
            letGo.set_value();
        }
    });
    bool stagedDuringTheWork = false;
    bool staged = false;
    LocalDbRestoreSource::setCopyChunkObserver([&](qint64) {
        stagedDuringTheWork = stagedDuringTheWork || !ended;
        staged = true;
    });
    const ClinicBackupReport report = restores->restoreClinicFromBackup(backup, authorization, kPassphrase);
    // If the restore ended without reporting a wait, the worker would still be blocked and the
    // join below would hang, so it is released here.
    if (!letGoSent)
        letGo.set_value();
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable ends the program.
    worker.join();
    // The observer refers to locals of this test, while the restore object lives on until
    // TearDown.
    restores->setStepObserver({});
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    ASSERT_FALSE(steps.isEmpty());
    EXPECT_EQ(steps.first(), QStringLiteral("waiting_for_queue_work"));
    EXPECT_TRUE(staged);
    EXPECT_FALSE(stagedDuringTheWork);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 30);
}

// Runs the same check over four endings: success, refusal in a report, too little space and a
// thrown denial. The duties must run in each of them, and not before the restore token is gone.
TEST_F(ClinicRestore, TheDutiesARestoreHoldsBackRunOnceItsTokenIsGoneWhicheverWayItEnds)
{
    // The consent PDF reconciliation and the erasure scheduler's arming as run on this thread
    // (the sync bootstrap runs its own on its chain), and whether a restore still stood then.
    struct Call {
        QString duty;
        bool duringRestore;
    };
    auto calls = std::make_shared<std::vector<Call>>();
    const std::thread::id self = std::this_thread::get_id();
    LocalDbService* service = &clinic->db();
    {
        auto& hooks = clinic->dbFeatures;
        // Wraps a hook so that it notes the duty and the restore state before the original runs.
        // Calls on other threads are passed on but not noted, which also keeps the unlocked vector
        // to one thread. The inner function may be empty, as it is for "arm".
        const auto record = [calls, self, service](const QString& duty, std::function<void()> inner) {
            return [calls, self, service, duty, inner] {
                if (std::this_thread::get_id() == self)
                    calls->push_back({duty, service->isRestoreInProgress()});
                if (inner)
                    inner();
            };
        };
        hooks.reconcileConsentPdfFilingIntents =
            record(QStringLiteral("reconcile"), hooks.reconcileConsentPdfFilingIntents.get());
        // Starts from the program's own seams and replaces one of them, so the rest of the erasure
        // keeps working as composed.
        LocalDbPatientErasure::Seams seams = LocalDbComposition::patientErasureSeams(*service);
        seams.armRequested = record(QStringLiteral("arm"), nullptr);
        service->patientErasure().configure(std::move(seams));
    }
    const QString other = dir.path() + QStringLiteral("/other.hvdb");
    ASSERT_TRUE(QFile::copy(backup, other));
    const qint64 size = QFileInfo(backup).size();
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"restored", [&] { EXPECT_TRUE(restore(backup).ok); }},
        {"refused with the wrong passphrase",
         [&] { EXPECT_FALSE(restore(backup, QStringLiteral("not the passphrase at all")).ok); }},
        {"the free-space report",
         [&] {
             // Taken back within the case, as the probe is process-wide and the next case would
             // otherwise stop at the space check instead of at the mismatch.
             ClinicStorageCapacity::setProbe([size](const QString&) { return std::optional<qint64>(size - 1); });
             EXPECT_EQ(restore(backup).message, LocalDbClinicRestore::kNoSpace);
             ClinicStorageCapacity::setProbe({});
         }},
        {"another file than the authorised one",
         [&] {
             LocalDbRestoreAuthorization authorization = authorize(backup);
             EXPECT_EQ(codeOf([&] { (void)restores->restoreClinicFromBackup(other, authorization, kPassphrase); }),
                       "restore_authorization_mismatch");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also drops what the previous case noted, so each ending has to produce its own calls.
        calls->clear();
        c.run();
        // An empty list would let the loop below pass without checking anything; the arming is
        // expected as the last duty noted.
        ASSERT_FALSE(calls->empty());
        EXPECT_EQ(calls->back().duty, QStringLiteral("arm"));
        for (const Call& call : *calls)
            EXPECT_FALSE(call.duringRestore) << call.duty.toStdString();
    }
}

// The old table layout is planted in an otherwise current backup, so the restore has to bring that
// one table up to date without losing its row.
TEST_F(ClinicRestore, ABackupWhoseDentalAuthorityFloorsPredateTheirTerminalColumnRestores)
{
    // A backup taken before the anti-rollback floors had terminal_expired, holding one floor of
    // this clinic: it reads with the column's default once the restore has installed the schema.
    const QString older = alteredBackup(
        QStringLiteral("older-floors.hvdb"),
        QStringLiteral("DROP TABLE dental_module_authority_anti_rollback;"
                       "CREATE TABLE dental_module_authority_anti_rollback (tenant_namespace TEXT NOT NULL, "
                       "certificate_id TEXT NOT NULL, root_digest TEXT NOT NULL, root_serial INTEGER NOT NULL, "
                       "root_revision INTEGER NOT NULL, revocation_revision INTEGER NOT NULL, "
                       "revocation_snapshot_hash TEXT NOT NULL, revoked_delegation_ids_json TEXT NOT NULL, "
                       "observed_at_utc_ms INTEGER NOT NULL, PRIMARY KEY (tenant_namespace, certificate_id));"
                       "INSERT INTO dental_module_authority_anti_rollback VALUES ('%1', 'offline.cert-1', '%2', 2, 3, 4, "
                       "'%3', '[\"d1\"]', 1800000000000);")
            .arg(kNamespace, QString(64, u'a'), QString(64, u'b')));
    const ClinicBackupReport report = restore(older);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 30);
    // The query names terminal_expired, which the planted table lacks, so it can run only if the
    // column was added. Serial 2 and revision 3 show that the row was kept, and the 0 that the new
    // column took its default.
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM dental_module_authority_anti_rollback WHERE "
                                           "certificate_id = 'offline.cert-1' AND root_serial = 2 AND root_revision = 3 "
                                           "AND terminal_expired = 0")),
              1);
}

namespace {
// An adopted admission authority whose floor can no longer be stored (its table went), so that
// it cannot be secured before a restore.
struct UnsecurableAuthority {
    // Adopts the authority properly first and breaks the store afterwards, because the adoption
    // itself needs the floor table. What remains is a roster that holds an authority in memory and
    // a store that can no longer write it.
    explicit UnsecurableAuthority(DatabaseFactory& factory, const QString& path)
    {
        db = factory.open(path, local_db_test::plainOptions());
        db->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
        store = std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(db);
        roster = std::make_shared<SyncAdmissionRoster>(clock);
        SyncAdmissionPeer peer;
        peer.deviceId = QStringLiteral("reg-a");
        peer.localDeviceId = QStringLiteral("AAAA0001");
        peer.signingKeyId = QStringLiteral("key-AAAA0001");
        peer.keyGeneration = 1;
        peer.signingKeySpkiDer = QByteArray("spki-AAAA0001");
        peer.isAdmin = true;
        SyncAdmissionAuthorityRoster authority;
        // Issued one second before the clock's time and valid for 120 seconds after it. The 2 and
        // 3 near the end are repeated when the peers are built below, so floor and peer list
        // agree.
        authority.floor = SyncAdmissionAuthorityFloor{kNamespace,       QStringLiteral("lic-1"), QStringLiteral("registry.lic-1"),
                                                      5,                kNowMs - 1000,           kNowMs,
                                                      kNowMs + 120'000, 2,                       3,
                                                      QString(64, u'a')};
        authority.peers = std::make_shared<SyncAdmissionRosterPeers>(QList<SyncAdmissionPeer>{peer}, 2, 3);
        // The store is configured before the adoption, and the && skips the adoption if that
        // fails. The result is kept in a field because a constructor cannot use ASSERT; the test
        // asserts it.
        adopted = roster->configureAuthorityFloorStore(store) && roster->adoptVerifiedAuthority(authority);
        db->execute(QStringLiteral("DROP TABLE sync_admission_authority_floor"));
    }
    ~UnsecurableAuthority() { db->close(); }

    static constexpr std::int64_t kNowMs = 1'800'000'000'000;
    // Converts milliseconds to microseconds. Declared before the roster that is built on it, so it
    // is destroyed after the members that follow.
    SettableClock clock{Instant::fromMicros(kNowMs * 1000)};
    std::shared_ptr<Database> db;
    std::shared_ptr<SqliteSyncAdmissionAuthorityFloorStore> store;
    std::shared_ptr<SyncAdmissionRoster> roster;
    bool adopted = false;
};
}  // namespace

// Stops at the last point where the live database is still open. The rebind of the floor store,
// marked for the restore, must be cancelled; when that is no longer possible, an exception reports
// it instead of a plain refusal.
TEST_F(ClinicRestore, AnAuthorityThatCannotBeSecuredStopsTheRestoreBeforeTheClose)
{
    const QStringList before = records(*clinic);
    struct Case {
        const char* name;
        bool rebindMeanwhile;  // the floor store is rebound once drained: the rebind can no longer be cancelled
        const char* bindingCode;
    };
    const Case cases[] = {
        {"the rebind cancelled", false, nullptr},
        {"the rebind no longer cancellable", true, "preclose_rebind_cancellation_rejected"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbered so that each case gets a database file of its own; the first one's floor table
        // has already been dropped.
        UnsecurableAuthority authority(*clinic->factory, dir.path() + QStringLiteral("/authority-%1.db").arg(++n));
        ASSERT_TRUE(authority.adopted);
        LocalDbClinicRestore withAuthority(clinic->db(), authority.roster);
        bool rebound = false;
        if (c.rebindMeanwhile)
            withAuthority.setStepObserver([&](const QString& step) {
                if (step == QLatin1String("authority_drained"))
                    rebound = authority.roster->rebindAuthorityFloorStore(
                        authority.store, std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(authority.db));
            });
        LocalDbRestoreAuthorization authorization = authorize(backup);
        // Stays empty when the restore throws, which tells the two ways of ending apart.
        std::optional<ClinicBackupReport> report;
        QString binding;
        try {
            report = withAuthority.restoreClinicFromBackup(backup, authorization, kPassphrase);
        } catch (const SyncAdmissionAuthorityFloorBindingException& e) {
            binding = e.bindingCode();
        }
        // Confirms that the swap took place exactly in the case that asks for it; had it failed,
        // the second case would test the same thing as the first.
        EXPECT_EQ(rebound, c.rebindMeanwhile);
        if (c.bindingCode) {
            EXPECT_FALSE(report.has_value());
            EXPECT_EQ(binding, QString::fromLatin1(c.bindingCode));
        } else {
            ASSERT_TRUE(report.has_value());
            EXPECT_FALSE(report->ok);
            EXPECT_EQ(report->message, LocalDbClinicRestore::kAuthorityNotSecured);
            // The mark was cancelled on the bound store: nothing is pending any more.
            EXPECT_FALSE(authority.roster->cancelAuthorityFloorStoreRebind(authority.store));
        }
        // Nothing was closed or replaced.
        ASSERT_TRUE(clinic->db().database());
        // Holds after the exception as well as after the report: the token is released either way
        // and the records are as before.
        EXPECT_FALSE(clinic->db().isRestoreInProgress());
        EXPECT_EQ(records(*clinic), before);
    }
}

// The provider is reached through a static accessor and depends on what was installed. The test
// goes through nothing installed, both installed, and owners gone.
TEST_F(ClinicRestore, TheLifecycleBackupProviderExportsAndRestoresThroughTheInstalledBackupsAndRestores)
{
    const ClinicalCanonicalDatabaseBackupRestoreProvider& provider = LocalDbClinicalDatabaseBackupRestore::provider();
    const QString exported = dir.path() + QStringLiteral("/provider.hvdb");
    auto backups = std::make_shared<LocalDbClinicBackup>(clinic->db());
    auto shared = std::make_shared<LocalDbClinicRestore>(clinic->db(), clinic->roster);

    // Nothing installed (or installed and gone): both refuse, and no file is written.
    LocalDbClinicalDatabaseBackupRestore::install(nullptr, nullptr);
    // A proper authorization, so the refusal can come only from the missing services; no file may
    // appear at the target either.
    LocalDbBackupAuthorization unused = LocalDbBackupAuthorization::request(rig.guard);
    EXPECT_EQ(codeOf([&] { (void)provider.exportDatabase(exported, unused, kPassphrase); }),
              "StateError:database_backup_restore_unavailable");
    EXPECT_FALSE(QFile::exists(exported));
    {
        const auto source = LocalDbRestoreSource::capture(backup);
        LocalDbRestoreAuthorization authorization = authorize(backup);
        EXPECT_EQ(codeOf([&] { (void)provider.restoreDatabase(*source, authorization, kPassphrase); }),
                  "StateError:database_backup_restore_unavailable");
    }
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 35);

    DatabaseFactory::installShared(clinic->factory);  // as the program's composition does
    // Undoes both installations when the test ends, also when an ASSERT returns early. They are
    // process-wide, and the shared factory would otherwise stay in place for later tests.
    struct Uninstall {
        ~Uninstall()
        {
            DatabaseFactory::installShared(nullptr);
            LocalDbClinicalDatabaseBackupRestore::install(nullptr, nullptr);
        }
    } uninstall;
    LocalDbClinicalDatabaseBackupRestore::install(backups, shared);
    LocalDbBackupAuthorization authorization = LocalDbBackupAuthorization::request(rig.guard);
    const ClinicBackupReport written = provider.exportDatabase(exported, authorization, kPassphrase);
    ASSERT_TRUE(written.ok) << written.message.value_or(QString()).toStdString();
    // The export redeemed the grant: it cannot be used again.
    EXPECT_EQ(codeOf([&] { (void)provider.exportDatabase(exported + QStringLiteral(".2"), authorization, kPassphrase); }),
              "grant_invalid");

    // Brings the live clinic to 39 after the export of 35, so that a count of 35 after the restore
    // shows the exported file was installed.
    clinic->addPatients(35, 4);
    const auto source = LocalDbRestoreSource::capture(exported);
    LocalDbRestoreAuthorization restoring = authorize(exported);
    const ClinicBackupReport restored = provider.restoreDatabase(*source, restoring, kPassphrase);
    ASSERT_TRUE(restored.ok) << restored.message.value_or(QString()).toStdString();
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 35);

    // The provider holds neither: once they are gone it refuses again.
    backups.reset();
    shared.reset();
    // A new authorization, since the earlier one is spent and would give "grant_invalid" instead
    // of the code checked here.
    LocalDbBackupAuthorization late = LocalDbBackupAuthorization::request(rig.guard);
    EXPECT_EQ(codeOf([&] { (void)provider.exportDatabase(exported + QStringLiteral(".3"), late, kPassphrase); }),
              "StateError:database_backup_restore_unavailable");
}
