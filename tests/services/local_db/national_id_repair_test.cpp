// The repairs of stored national IDs at every open: full numbers are reduced to their last
// four digits with a sync event, values that are no national ID are cleared (nothing of them is
// kept) and the patient flagged for a replacement, and legacy patient events in the outbox are
// rewritten or quarantined. One bad row never stops the clinic from opening.

#include "support/local_db_test_features.h"
#include "local_db_test_fixture.h"

#include "runtime/byte_codecs.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_national_id_repair.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/clinical_search/clinical_search.h"
#include "services/security/crypto_primitives.h"

using namespace local_db_service_test;

namespace {

const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

class NationalIdRepairTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
    }
    Database& db() { return *service->database(); }
    void bindIdentity()
    {
        exec("INSERT OR REPLACE INTO device_settings VALUES ('local_data_tenant_namespace', ?1)", {kTenant});
        exec("INSERT OR REPLACE INTO device_settings VALUES ('device_id', 'ABCD1234')");
    }
    void exec(const char* sql, const QList<SqlValue>& args = {}) { db().execute(QString::fromUtf8(sql), args); }
    void patient(const QString& number, const SqlValue& nationalId, const SqlValue& deletedAt = SqlValue())
    {
        db().execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, national_id, created_at, "
                                    "updated_at, deleted_at) VALUES (?1, 'Asha Verma', ?2, '2024-01-01T00:00:00.000Z', "
                                    "'2024-01-01T00:00:00.000Z', ?3)"),
                     {number, nationalId, deletedAt});
    }
    void outbox(const QString& id, const QString& entity, const QString& payload, const SqlValue& version = SqlValue(),
                const SqlValue& source = SqlValue(), const SqlValue& hash = SqlValue())
    {
        db().execute(QStringLiteral("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at, "
                                    "status, version, source_device_id, payload_hash) VALUES (?1, 'upsert', 'patient', ?2, "
                                    "?3, '2024-01-01T00:00:00.000Z', 'pending', ?4, ?5, ?6)"),
                     {id, entity, payload, version, source, hash});
    }
    void reopen()
    {
        closeService();
        openService();
    }
    SqlRow patientRow(const QString& number)
    {
        const auto rows = db().query(
            QStringLiteral("SELECT national_id, national_id_needs_replacement, updated_at FROM patients WHERE patient_number = ?1"),
            {number});
        return rows.value(0);
    }
    QStringList events(const QString& entityId)
    {
        QStringList out;
        for (const auto& r : db().query(QStringLiteral("SELECT action, json_extract(payload, '$.national_id') FROM "
                                                       "drive_outbox WHERE entity_id = ?1 ORDER BY rowid"),
                                        {entityId}))
            out.append(r.at(0).toText() + u' ' + (r.at(1).isNull() ? QStringLiteral("null") : r.at(1).toText()));
        return out;
    }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return db().queryValue(sql, args).toInteger(); }
    // "table.column" of every text cell, in any table of the file, that contains one of the texts.
    // Virtual tables are read through the tables that hold their content.
    QStringList cellsContaining(const QStringList& texts)
    {
        QStringList found;
        for (const SqlRow& t : db().query(QStringLiteral(
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'"))) {
            const QString table = t.at(0).toText();
            const auto columns = db().tableInfo(table);
            for (const SqlRow& r : db().query(QStringLiteral("SELECT * FROM \"") + table + u'"'))
                for (int i = 0; i < r.size(); ++i)
                    if (r.at(i).type() == SqlValue::Type::Text)
                        for (const QString& text : texts)
                            if (r.at(i).toText().contains(text))
                                found.append(table + u'.' + (i < columns.size() ? columns.at(i).name : QString::number(i)));
        }
        return found;
    }
    // The patients' search entries: chart number and title.
    QStringList patientSearchEntries()
    {
        QStringList out;
        for (const auto& r : db().query(QStringLiteral("SELECT entity_id, title FROM clinical_search_index WHERE "
                                                       "entity_type = 'patient' ORDER BY entity_id")))
            out.append(r.at(0).toText() + u' ' + r.at(1).toText());
        return out;
    }
};

QString hex64(char c) { return QString(64, QChar::fromLatin1(c)); }

}  // namespace

TEST_F(NationalIdRepairTest, StoredValuesAreReducedOrClearedWithOneEventEach)
{
    bindIdentity();
    patient(QStringLiteral("P1001"), QStringLiteral("123456789012"));
    patient(QStringLiteral("P1002"), QStringLiteral("1234 5678 9012"));
    patient(QStringLiteral("P1003"), QStringLiteral("12AB"));
    patient(QStringLiteral("P1004"), QStringLiteral("   "));
    patient(QStringLiteral("P1005"), QStringLiteral("4321"));
    patient(QStringLiteral("P1006"), QStringLiteral("111122223333"), QStringLiteral("2024-02-02T10:00:00.000Z"));
    patient(QStringLiteral("P1007"), QStringLiteral("1234-5678-9012"));
    patient(QStringLiteral("P1008"), QStringLiteral("1234.5678.9012"));
    patient(QStringLiteral("P1009"), QStringLiteral("to be given"));
    patient(QStringLiteral("P1010"), QStringLiteral(""));
    patient(QStringLiteral("P1011"), QStringLiteral("\t"));
    patient(QStringLiteral("P1012"), QStringLiteral(" \n "));
    patient(QStringLiteral("P1013"), QString(QChar(0x00A0)));
    reopen();

    struct Expected {
        const char* number;
        SqlValue nationalId;
        qint64 flag;
        QStringList events;
    };
    const Expected table[] = {
        {"P1001", QStringLiteral("9012"), 0, {QStringLiteral("upsert 9012")}},
        // Group separators are not read past: twelve digits with spaces, hyphens or dots are no
        // stored form, so the value goes and a replacement is asked for.
        {"P1002", SqlValue(), 1, {QStringLiteral("upsert null")}},
        {"P1003", SqlValue(), 1, {QStringLiteral("upsert null")}},
        {"P1004", SqlValue(), 0, {QStringLiteral("upsert null")}},
        {"P1005", QStringLiteral("4321"), 0, {}},
        {"P1006", QStringLiteral("3333"), 0, {QStringLiteral("delete null")}},
        {"P1007", SqlValue(), 1, {QStringLiteral("upsert null")}},
        {"P1008", SqlValue(), 1, {QStringLiteral("upsert null")}},
        {"P1009", SqlValue(), 1, {QStringLiteral("upsert null")}},
        // Blank is empty or spaces only; other white space is a value that is no national ID.
        {"P1010", SqlValue(), 0, {QStringLiteral("upsert null")}},
        {"P1011", SqlValue(), 1, {QStringLiteral("upsert null")}},
        {"P1012", SqlValue(), 1, {QStringLiteral("upsert null")}},
        {"P1013", SqlValue(), 1, {QStringLiteral("upsert null")}},
    };
    for (const auto& e : table) {
        const QString number = QString::fromLatin1(e.number);
        const SqlRow row = patientRow(number);
        EXPECT_EQ(row.at(0), e.nationalId) << e.number;
        EXPECT_EQ(row.at(1).integer(), e.flag) << e.number;
        EXPECT_EQ(events(number), e.events) << e.number;
    }
    // A cleared value is kept nowhere in the file: a copy would outlive the patient's erasure
    // and travel in every backup. (Texts with separators, which no hash or generated value holds.)
    const QStringList originals = {QStringLiteral("1234 5678 9012"), QStringLiteral("1234-5678-9012"),
                                   QStringLiteral("1234.5678.9012"), QStringLiteral("to be given")};
    EXPECT_EQ(cellsContaining(originals), QStringList());
    EXPECT_FALSE(db().tableExists(QStringLiteral("patient_national_id_quarantine")));

    // A second open finds every event recorded and writes nothing more.
    const qint64 outboxRows = count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox"));
    const QString updated = patientRow(QStringLiteral("P1003")).at(2).toText();
    reopen();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")), outboxRows);
    EXPECT_EQ(patientRow(QStringLiteral("P1003")).at(2).toText(), updated);
}

// Each start runs the pass twice (the open, then the start-up migrations); a pass that found
// nothing to repair lets the next one skip its scan only while the connection has written
// nothing since.
TEST_F(NationalIdRepairTest, AValueWrittenAfterACleanPassIsStillReduced)
{
    bindIdentity();
    patient(QStringLiteral("P2001"), QStringLiteral("4321"));
    service->reduceStoredNationalIds(true);  // finds nothing
    service->reduceStoredNationalIds(true);  // skipped: nothing changed
    EXPECT_EQ(patientRow(QStringLiteral("P2001")).at(0), SqlValue(QStringLiteral("4321")));

    patient(QStringLiteral("P2002"), QStringLiteral("123456789012"));
    service->reduceStoredNationalIds(true);
    EXPECT_EQ(patientRow(QStringLiteral("P2002")).at(0), SqlValue(QStringLiteral("9012")));
    EXPECT_EQ(events(QStringLiteral("P2002")), QStringList{QStringLiteral("upsert 9012")});

    // An UPDATE of a clean row, after another clean pass.
    service->reduceStoredNationalIds(true);
    exec("UPDATE patients SET national_id = '1111 2222 3333' WHERE patient_number = 'P2001'");
    service->reduceStoredNationalIds(true);
    EXPECT_EQ(patientRow(QStringLiteral("P2001")).at(0), SqlValue());
    EXPECT_EQ(patientRow(QStringLiteral("P2001")).at(1).integer(), 1);
}

// An older build kept the full text of each value it could not reduce in a table of its own,
// which no erasure cleared and every backup carried. The first pass drops it, even when no
// patient row needs a change any more.
TEST_F(NationalIdRepairTest, TheFullValuesAnOlderBuildKeptAsideAreDropped)
{
    bindIdentity();
    patient(QStringLiteral("P4001"), QStringLiteral("4321"));
    exec("CREATE TABLE patient_national_id_quarantine (patient_row_id INTEGER NOT NULL, patient_number TEXT, "
         "original_value TEXT NOT NULL, quarantined_at TEXT NOT NULL, PRIMARY KEY (patient_row_id, original_value))");
    exec("INSERT INTO patient_national_id_quarantine VALUES (1, 'P4001', '1234.5678.9012', '2024-01-01T00:00:00.000Z')");
    reopen();
    EXPECT_FALSE(db().tableExists(QStringLiteral("patient_national_id_quarantine")));
    EXPECT_EQ(cellsContaining({QStringLiteral("1234.5678.9012")}), QStringList());
    EXPECT_EQ(patientRow(QStringLiteral("P4001")).at(0), SqlValue(QStringLiteral("4321")));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")), 0);
}

// A patient flagged for a replacement is selected by every pass that runs (here: one after the
// flagged row was written again), whose event is already recorded: such a pass changes no
// patient row, and the patients' search entries are still deleted with its transaction and
// rebuilt from the rows after it.
TEST_F(NationalIdRepairTest, APassThatSelectsRowsRebuildsThePatientsSearchEntries)
{
    bindIdentity();
    patient(QStringLiteral("P3001"), QStringLiteral("12AB"));
    patient(QStringLiteral("P3002"), QStringLiteral("4321"));
    reopen();
    const QStringList built = {QStringLiteral("P3001 Asha Verma"), QStringLiteral("P3002 Asha Verma")};
    ASSERT_EQ(patientSearchEntries(), built);
    const auto staleEntries = [this] {
        exec("UPDATE clinical_search_index SET title = 'stale' WHERE entity_type = 'patient'");
        exec("INSERT INTO clinical_search_index (entity_type, entity_id, patient_id, title, subtitle, occurred_at, haystack) "
             "VALUES ('patient', 'P3999', 'P3999', 'gone', '', '2024-01-01T00:00:00.000Z', 'gone')");
        exec("UPDATE patients SET national_id_needs_replacement = 1 WHERE patient_number = 'P3001'");
    };

    staleEntries();
    const qint64 outboxRows = count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox"));
    const QString updated = patientRow(QStringLiteral("P3001")).at(2).toText();
    reopen();
    EXPECT_EQ(patientSearchEntries(), built);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")), outboxRows);
    EXPECT_EQ(patientRow(QStringLiteral("P3001")).at(2).toText(), updated);
    EXPECT_TRUE(ClinicalSearch::projectionIsCurrent(db()));

    // A start that ends right after the pass's commit leaves no entry behind, and a projection
    // marked not current, which the next open builds again.
    staleEntries();
    {
        auto& h = dbFeatures;
        h.startupMigrationStep = [](const QString& step) {
            if (step == u"national_id_committed")
                throw StateError(QStringLiteral("ended"));
        };
    }
    EXPECT_THROW(service->reduceStoredNationalIds(true), StateError);
    EXPECT_EQ(patientSearchEntries(), QStringList());
    EXPECT_FALSE(ClinicalSearch::projectionIsCurrent(db()));
    reopen();
    EXPECT_EQ(patientSearchEntries(), built);
}

// A pass that completed is not repeated by later starts (the 100,000 rows of a large clinic are
// not read again at every start), yet a row it would select, written afterwards by whatever
// writer (an older build, a peer's change being applied, an import: here plain SQL), brings the
// next start's pass back. So does a patients table that lost the pass's triggers.
TEST_F(NationalIdRepairTest, ACompletedPassIsSkippedUntilARowItWouldSelectIsWritten)
{
    bindIdentity();
    patient(QStringLiteral("P5001"), QStringLiteral("4321"));
    patient(QStringLiteral("P5002"), QStringLiteral(""), QStringLiteral("2024-02-01T00:00:00.000Z"));  // erased
    reopen();
    const qint64 outboxRows = count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox"));

    // A start with nothing written since: a full number put behind the pass's back (its
    // trigger set aside for that write and put back) stays, showing that no pass ran.
    const QString trigger =
        db().queryValue(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'patients_national_id_unreduced_update_v1'"))
            .toText();
    ASSERT_FALSE(trigger.isEmpty());
    exec("DROP TRIGGER patients_national_id_unreduced_update_v1");
    exec("UPDATE patients SET national_id = '123456781111' WHERE patient_number = 'P5001'");
    db().execute(trigger);
    reopen();
    EXPECT_EQ(patientRow(QStringLiteral("P5001")).at(0), SqlValue(QStringLiteral("123456781111")));

    struct Case {
        const char* name;
        const char* write;
        const char* number;
        SqlValue expected;
    };
    const Case cases[] = {
        {"a full number inserted", "INSERT INTO patients (patient_number, patient_name, national_id, created_at, updated_at) "
                                   "VALUES ('P5003', 'Ravi Kumar', '123456789012', '2024-01-01T00:00:00.000Z', "
                                   "'2024-01-01T00:00:00.000Z')",
         "P5003", SqlValue(QStringLiteral("9012"))},
        {"a full number written over a reduced one",
         "UPDATE patients SET national_id = '999988887777' WHERE patient_number = 'P5001'", "P5001",
         SqlValue(QStringLiteral("7777"))},
        {"an erased row brought back with its blank value",
         "UPDATE patients SET deleted_at = NULL WHERE patient_number = 'P5002'", "P5002", SqlValue()},
    };
    for (const Case& c : cases) {
        exec(c.write);
        reopen();
        EXPECT_EQ(patientRow(QString::fromLatin1(c.number)).at(0), c.expected) << c.name;
    }
    EXPECT_GT(count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")), outboxRows);

    // The triggers gone (a table rebuilt, a file of an older build): the next start passes again.
    exec("DROP TRIGGER patients_national_id_unreduced_insert_v1");
    exec("INSERT INTO patients (patient_number, patient_name, national_id, created_at, updated_at) VALUES ('P5004', "
         "'Meena Das', '111122223333', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')");
    reopen();
    EXPECT_EQ(patientRow(QStringLiteral("P5004")).at(0), SqlValue(QStringLiteral("3333")));
}

TEST_F(NationalIdRepairTest, WithoutABoundIdentityTheSyncStateIsResetInstead)
{
    patient(QStringLiteral("P7"), QStringLiteral("123456789012"));
    exec("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, last_event_id, payload_hash, "
         "updated_at) VALUES ('patient', 'P7', '5-0-OLD', 0, 'e', 'h', 'x')");
    exec("INSERT INTO device_settings VALUES ('sync_state_bootstrap_v1', '{}')");
    reopen();
    EXPECT_EQ(patientRow(QStringLiteral("P7")).at(0).toText(), QStringLiteral("9012"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key = 'sync_state_bootstrap_v1'")), 0);
}

TEST_F(NationalIdRepairTest, LegacyOutboxPayloadsAreRewrittenOrQuarantinedAndOneBadRowNeverStopsTheOpen)
{
    bindIdentity();
    patient(QStringLiteral("P2002"), QStringLiteral("5555"));
    // A legacy event without hash fields: rewritten in place.
    outbox(hex64('a'), QStringLiteral("P2001"),
           QStringLiteral("{\"patient_number\":\"P2001\",\"nationalId\":\"999988887777\"}"));
    // A hash-bound event: quarantined, and the state it was the last event of is retired.
    outbox(hex64('b'), QStringLiteral("P2002"), QStringLiteral("{\"patient_number\":\"P2002\",\"national_id\":\"222233334444\"}"),
           QStringLiteral("100-0-OLD"), QStringLiteral("OLD"), hex64('c'));
    exec("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, last_event_id, payload_hash, "
         "updated_at) VALUES ('patient', 'P2002', '100-0-OLD', 0, ?1, ?2, 'x')",
         {hex64('b'), hex64('c')});
    // Not JSON at all.
    outbox(QStringLiteral("legacy-3"), QStringLiteral("P2003"), QStringLiteral("not json"));
    // Hash-bound for a patient that was erased, with a state pointing at it.
    outbox(hex64('d'), QStringLiteral("P2004"), QStringLiteral("{\"patient_number\":\"P2004\",\"national_id\":\"777788889999\"}"),
           QStringLiteral("200-0-OLD"), QStringLiteral("OLD"), hex64('e'));
    exec("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, last_event_id, payload_hash, "
         "updated_at) VALUES ('patient', 'P2004', '200-0-OLD', 0, ?1, ?2, 'x')",
         {hex64('d'), hex64('e')});
    // Hash-bound, with a state whose version cannot be read.
    outbox(hex64('f'), QStringLiteral("P2005"), QStringLiteral("{\"patient_number\":\"P2005\",\"national_id\":\"111100002222\"}"),
           QStringLiteral("300-0-OLD"), QStringLiteral("OLD"), hex64('1'));
    exec("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, last_event_id, payload_hash, "
         "updated_at) VALUES ('patient', 'P2005', 'garbled', 0, ?1, ?2, 'x')",
         {hex64('f'), hex64('1')});
    const QString rowIdOfText =
        QString::number(count(QStringLiteral("SELECT rowid FROM drive_outbox WHERE id = 'legacy-3'")));
    reopen();

    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT payload FROM drive_outbox WHERE id = ?1"), {hex64('a')}).toText(),
              QStringLiteral("{\"national_id\":\"7777\",\"patient_number\":\"P2001\"}"));

    std::map<QString, std::tuple<QString, QString, SqlValue>> quarantined;  // code, source ref, event id
    for (const auto& r : db().query(QStringLiteral("SELECT quarantine_id, error_code, source_ref, event_id, payload_hash "
                                                   "FROM sync_quarantine")))
        quarantined[r.at(1).toText() + u'/' + r.at(4).toText().left(8)] = {r.at(0).toText(), r.at(2).toText(), r.at(3)};
    const QString subject = ByteCodecs::hexEncode(CryptoPrimitives::sha256(
        (QStringLiteral("tessaro-drive-outbox-subject-v1:") + kTenant + QStringLiteral(":P2002")).toUtf8()));
    const QString rawDigest = ByteCodecs::hexEncode(CryptoPrimitives::sha256(QByteArray("not json")));
    ASSERT_EQ(quarantined.size(), 4u);
    const auto& bound = quarantined.at(QStringLiteral("patient_national_id_hash_bound/cccccccc"));
    EXPECT_EQ(std::get<1>(bound), subject);
    EXPECT_EQ(std::get<2>(bound), SqlValue(hex64('b')));
    const auto& text = quarantined.at(QStringLiteral("patient_payload_invalid/") + rawDigest.left(8));
    EXPECT_EQ(std::get<0>(text), QStringLiteral("drive-outbox-national-id-") + rowIdOfText);
    EXPECT_EQ(std::get<1>(text), QStringLiteral("row:") + rowIdOfText);
    EXPECT_TRUE(std::get<2>(text).isNull());  // "legacy-3" is no event id
    EXPECT_EQ(quarantined.count(QStringLiteral("patient_national_id_hash_bound/eeeeeeee")), 1u);
    EXPECT_EQ(quarantined.count(QStringLiteral("patient_national_id_hash_bound/11111111")), 1u);

    // P2002's state is retired and the patient stamped so that the bootstrap emits it afresh;
    // the erased patient's state goes with its event; the unreadable state is kept.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state WHERE entity_id IN ('P2002', 'P2004')")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state WHERE entity_id = 'P2005'")), 1);
    EXPECT_NE(patientRow(QStringLiteral("P2002")).at(2).toText(), QStringLiteral("2024-01-01T00:00:00.000Z"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_id IN ('P2002', 'P2003', 'P2004', 'P2005')")), 0);
    EXPECT_EQ(patientRow(QStringLiteral("P2002")).at(0).toText(), QStringLiteral("5555"));
}

TEST_F(NationalIdRepairTest, PayloadDigestAndSubjectReference)
{
    EXPECT_EQ(LocalDbNationalIdRepair::patientOutboxPayloadDigest(QStringLiteral("{ \"b\": 1, \"a\": 2 }")),
              LocalDbNationalIdRepair::patientOutboxPayloadDigest(QStringLiteral("{\"a\":2,\"b\":1}")));
    EXPECT_EQ(LocalDbNationalIdRepair::patientOutboxPayloadDigest(QStringLiteral("[1]")),
              ByteCodecs::hexEncode(CryptoPrimitives::sha256(QByteArray("[1]"))));
    EXPECT_EQ(LocalDbNationalIdRepair::patientOutboxSubjectReference(QStringLiteral("p1"), QStringLiteral("not-a-tenant")),
              std::nullopt);
    EXPECT_EQ(LocalDbNationalIdRepair::patientOutboxSubjectReference(QStringLiteral(" "), kTenant), std::nullopt);
    EXPECT_EQ(LocalDbNationalIdRepair::patientOutboxSubjectReference(QStringLiteral("p1"), kTenant),
              ByteCodecs::hexEncode(CryptoPrimitives::sha256(
                  (QStringLiteral("tessaro-drive-outbox-subject-v1:") + kTenant + QStringLiteral(":P1")).toUtf8())));
}
