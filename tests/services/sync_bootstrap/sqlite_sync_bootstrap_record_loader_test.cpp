// The record loader's winners, groups and refusals, read from a real clinic schema.

#include "sync_bootstrap_test_support.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/sync/sync_bootstrap_incomplete.h"
#include "support/patient_clinic_database.h"
#include "support/thrown_message.h"

using namespace sync_bootstrap_test;

namespace {

class SyncBootstrapRecordLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { db = openBoundClinic(factory, dir.filePath("clinic.db")); }
    QList<SyncBootstrapRecord> load(const SqliteSyncBootstrapRecordLoader& loader)
    {
        QList<SyncBootstrapRecord> out;
        loader.load(*db, [&](const SyncBootstrapRecord& r) { out.append(r); });
        return out;
    }
    QList<SyncBootstrapRecord> load() { return load(SqliteSyncBootstrapRecordLoader({kTenant}, kTenant)); }
    static QString describe(const SyncBootstrapRecord& r)
    {
        return r.entityType().entityType() + u':' + r.entityId() + u':' + r.action().action() + u':'
               + (r.activation() ? r.activation()->fingerprint() : QStringLiteral("-"));
    }
    QStringList describeAll()
    {
        QStringList out;
        for (const auto& r : load())
            out.append(describe(r));
        return out;
    }
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

TEST_F(SyncBootstrapRecordLoaderTest, GroupsWinnersAndTheStreamOrder)
{
    db->execute("INSERT INTO patients (id, patient_number, patient_name, updated_at) VALUES "
                "(1, 'P7', 'Single', '2024-01-01T00:00:00.000Z'), (2, '8', 'Bare digits', '2024-01-01T00:00:00.000Z'), "
                "(3, 'P5', 'Deleted and live', '2024-01-01T00:00:00.000Z'), (4, 'p5', 'Gone', '2024-01-01T00:00:00.000Z')");
    db->execute("UPDATE patients SET deleted_at = '2024-01-01T00:00:00.000Z' WHERE id = 4");
    db->execute("INSERT INTO device_settings (key, value) VALUES ('tombstone_patient_9', '2024-02-01T00:00:00.000Z'), "
                "('ratings_cleared_at', '2024-03-01T00:00:00.000Z'), ('device_name', 'Front desk')");
    db->execute("INSERT INTO star_ratings (id, patient_id, rating, rated_at, updated_at) VALUES "
                "(1, 'P7', 4, '2024-02-01T00:00:00.000Z', '2024-02-01T00:00:00.000Z')");
    // Messages an older version logged without a sync id (none, or blank) stay local: no record.
    db->execute("INSERT INTO message_logs (id, sync_id, target_id, message_type, sent_at) VALUES "
                "(1, 'm-1', 'P7', 'sms', '2024-01-05T00:00:00.000Z'), (2, NULL, 'P7', 'sms', '2019-01-05'), "
                "(3, '  ', 'P7', 'sms', '2019-01-06')");
    EXPECT_EQ(describeAll(),
              (QStringList{
                  // An upsert and a delete of one time: the delete wins (logical 1).
                  QStringLiteral("patient:P5:delete:patient|P5|3|3,4"),
                  QStringLiteral("patient:P7:upsert:-"),
                  // A number stored without its "P" is merged into the P-form.
                  QStringLiteral("patient:P8:upsert:patient|P8|2|2"),
                  // A tombstone without a row, after every row group.
                  QStringLiteral("patient:P9:delete:-"),
                  // Ratings cleared after the rating: the group's winner is the delete.
                  QStringLiteral("rating:P7:delete:rating|P7|1|1"),
                  QStringLiteral("message_log:m-1:upsert:message_log|m-1|1|1"),
                  QStringLiteral("setting:ratings_cleared_at:upsert:-"),
              }));
    // Versions are deterministic: the derived source names the payload, the time its first source.
    const auto records = load();
    const SyncDerivedBootstrapRecord p7 = records[1].derive();
    EXPECT_EQ(p7.seed.sourceDeviceId, QStringLiteral("bootstrap-v1:") + p7.payloadHash);
    EXPECT_EQ(p7.seed.version.physicalMicros(), 1'704'067'200'000'000LL);
    EXPECT_EQ(p7.seed.version.logical(), 0);
    EXPECT_EQ(load()[1].derive().seed.version, p7.seed.version);
}

TEST_F(SyncBootstrapRecordLoaderTest, CorruptSourcesStopTheLoad)
{
    struct Case {
        const char* name;
        const char* sql;
        QString message;
    };
    const std::vector<Case> cases = {
        {"blank patient number", "INSERT INTO patients (patient_number, patient_name) VALUES ('  ', 'x')",
         QStringLiteral("sync_bootstrap_identity_corrupt:patient")},
        {"deleted_at not text", "INSERT INTO patients (patient_number, deleted_at) VALUES ('P1', x'35')",
         QStringLiteral("sync_bootstrap_deleted_at_corrupt")},
        {"bill id untrimmed",
         "INSERT INTO bills (id, patientId, patientName, amount, date, createdBy) VALUES ('B1 ', 'P1', 'A', 1.0, "
         "'2024-01-01T00:00:00.000Z', 'X')",
         QStringLiteral("sync_bootstrap_identity_corrupt:bill.id")},
        {"blank rating patient", "INSERT INTO star_ratings (patient_id, rating) VALUES (' ', 3)",
         QStringLiteral("sync_bootstrap_identity_corrupt:alias identity")},
        {"message sync id untrimmed",
         "INSERT INTO message_logs (sync_id, target_id, message_type, sent_at) VALUES (' m-2', 'P1', 'sms', '2024-01-05')",
         QStringLiteral("sync_bootstrap_identity_corrupt:message_logs.sync_id")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db->execute(QString::fromLatin1(c.sql));
        QString message = QStringLiteral("<accepted>");
        try {
            for (const auto& r : load())
                r.derive();
        } catch (const HalvyraError& e) {
            message = e.message();
        }
        EXPECT_EQ(message, c.message);
        db->execute("DELETE FROM patients");
        db->execute("DELETE FROM bills");
        db->execute("DELETE FROM star_ratings");
        db->execute("DELETE FROM message_logs");
    }
    // A time source stored as a number (a column without text affinity) has no unit.
    EXPECT_EQ(thrownMessage<FormatError>([] {
                  SyncBootstrapRecord(SyncEntityType::bill, QStringLiteral("B1"), SyncAction::upsert, JsonObject{},
                                      {JsonValue(), JsonValue(qint64(1'704'067'200'000))})
                      .derive();
              }),
              QStringLiteral("Numeric timestamps require an explicit integer epoch unit."));
}

// A live row an older version stored with a phone nobody can read keeps its whole identity (its
// other rows and its tombstone) out of the stream and is reported by count; every other patient
// is still read, and a deleted row with such a phone is still a delete (it carries no phone).
TEST_F(SyncBootstrapRecordLoaderTest, APatientWithAnUnreadablePhoneIsKeptOutAndReported)
{
    db->execute("INSERT INTO patients (id, patient_number, patient_name, mobile_number, updated_at) VALUES "
                "(1, 'P1', 'Unreadable', 'call me at the shop', '2024-01-01T00:00:00.000Z'), "
                "(2, 'p1', 'Same patient', '9876543210', '2024-01-02T00:00:00.000Z'), "
                "(3, 'P2', 'Readable', '98765 43210', '2024-01-01T00:00:00.000Z'), "
                "(4, 'P3', 'Gone', '12345', '2024-01-01T00:00:00.000Z'), "
                "(5, 'P4', 'Second unreadable', '9876543210', '2024-01-01T00:00:00.000Z')");
    db->execute("UPDATE patients SET deleted_at = '2024-01-03T00:00:00.000Z' WHERE id = 4");
    db->execute("UPDATE patients SET secondary_mobile = '98' WHERE id = 5");
    db->execute("INSERT INTO device_settings (key, value) VALUES ('tombstone_patient_P1', '2023-01-01T00:00:00.000Z')");
    SqliteSyncBootstrapRecordLoader loader({kTenant}, kTenant);
    QList<int> reports;
    loader.setUnreadablePatientsReport([&](int patients) { reports.append(patients); });
    QStringList described;
    for (const auto& r : load(loader))
        described.append(describe(r));
    EXPECT_EQ(described, (QStringList{QStringLiteral("patient:P2:upsert:-"), QStringLiteral("patient:P3:delete:-")}));
    EXPECT_EQ(reports, (QList<int>{2}));
    // The rows themselves are untouched.
    EXPECT_EQ(db->queryValue("SELECT mobile_number FROM patients WHERE id = 1").toText(), "call me at the shop");
}

// Through the program's database service: an upgraded clinic with such a row finishes its sync
// set-up (before, "patient_phone_invalid" stopped it for good, and every synced write with it);
// the patient's first saved edit, which needs a readable number, gives it its sync state.
TEST(SyncBootstrapUnreadablePhone, TheSetUpEndsAndTheNextEditSyncsThePatient)
{
    PatientClinicDatabase clinic([](Database& db) {
        db.execute("INSERT INTO patients (patient_number, patient_name, mobile_number, created_at, updated_at) VALUES "
                   "('P1', 'Asha', 'ask at reception', '2015-01-01', '2015-01-01'), "
                   "('P2', 'Ravi', '9876543210', '2015-01-01', '2015-01-01')");
    });
    ASSERT_NO_THROW(clinic.db().waitForSyncStateBootstrap());
    const auto states = [&](const QString& id) {
        return clinic.count("SELECT COUNT(*) FROM sync_entity_state WHERE entity_type = 'patient' AND entity_id = ?", {id});
    };
    EXPECT_EQ(states("P2"), 1);
    EXPECT_EQ(states("P1"), 0);
    EXPECT_EQ(clinic.db().database()->queryValue("SELECT mobile_number FROM patients WHERE patient_number = 'P1'").toText(),
              "ask at reception");
    // A synced write of another patient goes through.
    EXPECT_TRUE(clinic.addPatient("P3", "Meera"));
    EXPECT_EQ(states("P3"), 1);

    SyncStoredRow edit;
    edit.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P1")));
    edit.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("98120 12345")));
    ASSERT_TRUE(clinic.db().patients().upsertPatient(edit));
    EXPECT_EQ(states("P1"), 1);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'patient' AND entity_id = 'P1' AND "
                           "action = 'upsert' AND payload LIKE '%919812012345%' AND payload LIKE '%Asha%'"),
              1);
}

TEST_F(SyncBootstrapRecordLoaderTest, ClinicalResourcePagesMustBeBoundedAndWhole)
{
    ASSERT_TRUE(db->tableExists(QStringLiteral("clinical_resources")));
    const auto rows = db->query("SELECT 'r1' AS id, ?1 AS tenant_namespace", {kTenant});
    SqliteSyncBootstrapRecordLoader loader({kTenant}, kTenant);
    loader.setClinicalResourcePageReader([&](Database&, const QString&, const std::optional<QString>&, int) {
        QList<SqlRow> page;
        for (int i = 0; i < 251; ++i)
            page.append(rows.first());
        return page;
    });
    EXPECT_EQ(thrownMessage<StateError>([&] { load(loader); }), QStringLiteral("sync_bootstrap_resource_page_unbounded"));

    // A row that does not rebuild to a resource: the source was not read whole, and the
    // coverage says how far the read got.
    loader.setClinicalResourcePageReader([&](Database&, const QString&, const std::optional<QString>&, int) { return rows; });
    try {
        load(loader);
        ADD_FAILURE() << "accepted";
    } catch (const SyncBootstrapIncomplete& e) {
        EXPECT_EQ(e.message(), QStringLiteral("sync_bootstrap_source_partial"));
        EXPECT_EQ(e.sourceCoverage().value(SyncEntityType::clinicalResource),
                  (SyncBootstrapSourceCoverage{0, 1, 0, SyncBootstrapSourceStatus::partial}));
    }
}

TEST_F(SyncBootstrapRecordLoaderTest, ConstructorRefusesNonCanonicalNamespaces)
{
    const auto nameOf = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const ArgumentError& e) {
            return e.name();
        }
        return QStringLiteral("<accepted>");
    };
    EXPECT_EQ(nameOf([] { SqliteSyncBootstrapRecordLoader({kTenant}, QStringLiteral(" x")); }), QStringLiteral("tenantNamespace"));
    EXPECT_EQ(nameOf([] { SqliteSyncBootstrapRecordLoader({QString()}, kTenant); }),
              QStringLiteral("acceptedTenantNamespaces"));
}

}  // namespace
