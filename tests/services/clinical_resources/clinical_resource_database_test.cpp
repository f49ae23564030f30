/*
 * Exercises clinical resource storage against a real SQLite file: schema installers, row checks
 * and triggers, tombstone scrubbing, the media policy and projection rebuilds. Envelopes from the
 * support helpers become stored rows, go in through SQL, and are read back through the codec or as
 * reader-health text. Triggers keep the reader-health table in step with image rows, so their
 * output also serves as the reference that rebuilds are compared with. Refusals are checked by
 * exact message, with "<accepted>" standing for a call that threw nothing. The last test needs no
 * database and checks dispatcher arguments and the ownership catalog.
 */
#include "clinical_resource_test_support.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"
#include "services/clinical_resources/clinical_resource_projection_ownership_catalog.h"
#include "services/clinical_resources/clinical_resource_projection_rebuilder.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "services/clinical_resources/clinical_resource_schema.h"
#include "services/clinical_resources/clinical_resource_tombstone.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_error.h"
#include "support/settable_clock.h"
#include "support/thrown_message.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace clinical_resource_test;

namespace {

// Gives each test its own database file with the V29 and V35 schema installed. V38 is left out on
// purpose of the setup: the installer test shows that it changes nothing on a table created this
// way.
class ClinicalResourceDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        DatabaseOpenOptions options;
        options.singleInstance = false;
        db = factory.open(dir.filePath(QStringLiteral("clinic.db")), std::move(options));
        ClinicalResourceSchema::installV29(*db);
        ClinicalResourceSchema::installV35(*db);
    }

    void insert(const SyncStoredRow& row) { insertRow(*db, row); }

    // Flattens the reader-health table into one string per row, cells joined with '|', so that two
    // states of the table can be compared with ==. The ORDER BY makes the lists comparable
    // whatever order the rows were written in. Tests also match on the end of a line, so sha256,
    // reader_version and state must stay the last three columns.
    QStringList readerHealth()
    {
        QStringList out;
        for (const SqlRow& r : db->query(QStringLiteral(
                 "SELECT tenant_namespace, resource_id, module_id, schema_name, schema_version, scope_type, scope_id, "
                 "patient_id, event_kind, deleted_at, recorded_at, content_hash, sha256, reader_version, state "
                 "FROM clinical_resource_reader_health ORDER BY tenant_namespace, resource_id"))) {
            QStringList cells;
            // The argument of toText is the fallback for cells that hold no text, which is how
            // integer columns such as schema_version and reader_version get printed. NULL is
            // written out so that it differs from an empty string.
            for (const SqlValue& v : r.values())
                cells << (v.isNull() ? QStringLiteral("NULL") : v.toText(QString::number(v.toInteger())));
            out << cells.join(u'|');
        }
        return out;
    }

    // Members are destroyed in reverse order, so the database handle goes first and the directory,
    // which deletes its files, goes last. Declaring dir after db would try to remove the file
    // while this fixture still holds it open.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

// Builds the full stored form with six fraction digits and a Z: "2024-02-29" becomes
// "2024-02-29T08:00:00.000000Z". The date is not checked, which lets tests pass impossible days.
QString ts(const char* date) { return QString::fromLatin1(date) + QStringLiteral("T08:00:00.000000Z"); }

} // namespace

// All four rows get past the table's own checks, so telling them apart is left to the decoder. A
// schema version it does not know counts as unsupported, not as damage, while real damage yields
// an error code.
TEST_F(ClinicalResourceDatabase, StoredRowsReadBackAsSupportedUnsupportedOrMalformed)
{
    insert(rowOf(findingEnvelope(QStringLiteral("good"))));
    insert(rowOf(with(findingEnvelope(QStringLiteral("future")), QStringLiteral("schema_version"), 2)));
    SyncStoredRow damaged = rowOf(findingEnvelope(QStringLiteral("damaged")));
    // Replaces the payload but keeps the content hash and other columns of the original envelope,
    // so the row contradicts itself: row_envelope_mismatch.
    damaged.insert(QStringLiteral("payload_json"), QStringLiteral("{\"tooth\":17}"));
    insert(damaged);
    SyncStoredRow spaced = rowOf(findingEnvelope(QStringLiteral("spaced")));
    // Well-formed JSON, but with spaces inside the brackets. The codec reports this as a storage
    // error, under a different code from a payload that disagrees with its envelope.
    spaced.insert(QStringLiteral("reference_ids_json"), QStringLiteral("[ \"a\" ]"));
    insert(spaced);

    // Maps each id to "supported", "unsupported" or the decoder's error code. QMap::value gives an
    // empty string for an absent id, so a row that was not read back fails its expectation too.
    QMap<QString, QString> outcome;
    const ClinicalResourceStorageCodec storage = dentalStorage();
    for (const SyncStoredRow& row : ClinicalResourceProjectionRebuilder::readCanonicalRows(*db)) {
        const ClinicalResourceDecodeResult r = storage.decodeRow(row);
        outcome.insert(row.value(QStringLiteral("id")).json().toString(),
                       r.isSupported() ? QStringLiteral("supported") : r.isUnsupported() ? QStringLiteral("unsupported") : r.code());
    }
    EXPECT_EQ(outcome.value(QStringLiteral("good")), QStringLiteral("supported"));
    EXPECT_EQ(outcome.value(QStringLiteral("future")), QStringLiteral("unsupported"));
    EXPECT_EQ(outcome.value(QStringLiteral("damaged")), QStringLiteral("row_envelope_mismatch"));
    EXPECT_EQ(outcome.value(QStringLiteral("spaced")), QStringLiteral("clinical_resource_storage_invalid"));
}

// The checks under test sit in the database, so a bad timestamp surfaces as SqlError on insert
// rather than as a decode result.
TEST_F(ClinicalResourceDatabase, TimestampChecksKnowTheCalendar)
{
    struct Case {
        QString createdAt;
        bool accepted;
    };
    // February 29 passes in 2024 (divisible by 4) and 2000 (divisible by 400) but not in 2023 or
    // 1900 (divisible by 100 only). Month 13, month 0 and year 0000 fail, as do hour 24, minute 60
    // and second 60, so leap seconds cannot be stored. The last three have valid values in the
    // wrong shape: three fraction digits, a space for the T, and a plus sign for the Z.
    const Case cases[] = {
        {ts("2024-02-29"), true},  {ts("2023-02-29"), false}, {ts("2000-02-29"), true}, {ts("1900-02-29"), false},
        {ts("2023-02-28"), true},  {ts("2024-04-30"), true},  {ts("2024-04-31"), false}, {ts("2024-12-31"), true},
        {ts("2024-13-01"), false}, {ts("2024-00-10"), false}, {ts("0000-01-01"), false}, {ts("9999-12-31"), true},
        {QStringLiteral("2024-01-01T24:00:00.000000Z"), false}, {QStringLiteral("2024-01-01T23:60:00.000000Z"), false},
        {QStringLiteral("2024-01-01T23:59:60.000000Z"), false}, {QStringLiteral("2024-01-01T08:00:00.000Z"), false},
        {QStringLiteral("2024-01-01 08:00:00.000000Z"), false}, {QStringLiteral("2024-01-01T08:00:00.000000+"), false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SyncStoredRow row = rowOf(findingEnvelope(QStringLiteral("r%1").arg(n++)));
        row.insert(QStringLiteral("created_at"), c.createdAt);
        const bool accepted = thrownMessage<SqlError>([&] { insert(row); }) == u"<accepted>";
        EXPECT_EQ(accepted, c.accepted) << c.createdAt.toStdString();
        // deleted_at follows the same rule when present.
        row.insert(QStringLiteral("id"), QStringLiteral("d%1").arg(n));
        // The first insert may have succeeded, so the row needs a fresh id or the primary key
        // would refuse it for the wrong reason. n was already advanced, so the first pass writes
        // r0 and then d1. created_at goes back to a valid value to leave deleted_at as the one
        // thing being judged.
        row.insert(QStringLiteral("created_at"), ts("2024-01-01"));
        row.insert(QStringLiteral("deleted_at"), c.createdAt);
        EXPECT_EQ(thrownMessage<SqlError>([&] { insert(row); }) == u"<accepted>", c.accepted) << c.createdAt.toStdString();
    }
    // Applies the same calendar check to completed_at of the projection state table. The INSERT
    // names no columns, so its values depend on the order projection_id, version, completed_at,
    // source_root.
    const auto stateRow = [&](const QString& id, const QString& completedAt) {
        return thrownMessage<SqlError>([&] {
                   db->execute(QStringLiteral("INSERT INTO clinical_resource_projection_state VALUES (?, 1, ?, 'root')"),
                               {id, completedAt});
               }) == u"<accepted>";
    };
    EXPECT_TRUE(stateRow(QStringLiteral("p1"), ts("2024-02-29")));
    EXPECT_FALSE(stateRow(QStringLiteral("p2"), ts("2023-02-29")));
    EXPECT_FALSE(stateRow(QStringLiteral(" p3"), ts("2024-02-29")));
    // U+3000 is the ideographic space. SQLite's trim() with one argument strips plain spaces only,
    // so a check built on that alone would let this id through.
    EXPECT_FALSE(stateRow(QStringLiteral("p4\u3000"), ts("2024-02-29")));
}

TEST_F(ClinicalResourceDatabase, InstallersAreIdempotentAndV38AddsTheExtensionsColumn)
{
    insert(rowOf(imageEnvelope(QStringLiteral("img-1"), QStringLiteral("tenant-a"), QStringLiteral("P1"))));
    // Takes type, name and SQL text of every schema object, so a repeated installer that recreated
    // a table, index or trigger with different text would show up, not just one that added an
    // object.
    const auto master = [&] {
        QStringList out;
        for (const SqlRow& r : db->query(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name")))
            out << r.at(0).toText() + r.at(1).toText() + r.at(2).toText();
        return out;
    };
    const QStringList before = master();
    ClinicalResourceSchema::installV29(*db);
    ClinicalResourceSchema::installV35(*db);
    ClinicalResourceSchema::installV38(*db);
    EXPECT_EQ(master(), before);
    // Running V35 a second time repeats its back-fill over an image that already has a health row,
    // and must not add another.
    EXPECT_EQ(readerHealth().size(), 1);

    // An older table without extensions_json: V38 adds it and existing rows read '{}'; the
    // V35 back-fill gives the image row its reader-health row.
    auto old = factory.open(dir.filePath(QStringLiteral("old.db")), [] {
        DatabaseOpenOptions o;
        o.singleInstance = false;
        return o;
    }());
    old->execute(QStringLiteral("CREATE TABLE clinical_resources (id TEXT NOT NULL PRIMARY KEY, tenant_namespace TEXT "
                                "NOT NULL, module_id TEXT NOT NULL, schema_name TEXT NOT NULL, schema_version INTEGER "
                                "NOT NULL, scope_type TEXT NOT NULL, scope_id TEXT NOT NULL, patient_id TEXT, "
                                "parent_resource_id TEXT, root_resource_id TEXT, event_kind TEXT NOT NULL, payload_json "
                                "TEXT NOT NULL, content_hash TEXT NOT NULL, created_at TEXT NOT NULL, recorded_at TEXT "
                                "NOT NULL, actor_user_id TEXT NOT NULL, actor_device_id TEXT NOT NULL, correction_of_id "
                                "TEXT, supersedes_id TEXT, reference_ids_json TEXT, updated_at TEXT, deleted_at TEXT)"));
    old->execute(QStringLiteral("INSERT INTO clinical_resources VALUES ('i1', 't', 'dental.core', "
                                "'dental.image_metadata.v1', 1, 'patient', 'P1', 'P1', NULL, NULL, 'filed', '{}', 'h', "
                                "'2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z', 'u', 'd', NULL, NULL, "
                                "NULL, NULL, NULL)"));
    // V38 runs first here, while the column is still absent. V29 then meets an existing
    // clinical_resources table and has to leave its row in place, and V35 finds an image that was
    // stored before any trigger existed.
    ClinicalResourceSchema::installV38(*old);
    ClinicalResourceSchema::installV29(*old);
    ClinicalResourceSchema::installV35(*old);
    EXPECT_EQ(old->queryValue(QStringLiteral("SELECT extensions_json FROM clinical_resources")).toText(), QStringLiteral("{}"));
    // The old row carries 'h' as its content hash and still gets a health row: the back-fill does
    // not judge the content, it records the state as unknown.
    EXPECT_EQ(old->queryValue(QStringLiteral("SELECT state FROM clinical_resource_reader_health")).toText(),
              QStringLiteral("unknown"));
    // The column added by V38 has to bring its JSON check with it, so an upgraded table refuses
    // bad text as well.
    EXPECT_NE(thrownMessage<SqlError>([&] {
                  old->execute(QStringLiteral("UPDATE clinical_resources SET extensions_json = 'not json'"));
              }),
              QStringLiteral("<accepted>"));

    SyncStoredRow big = rowOf(findingEnvelope(QStringLiteral("big")));
    // The wrapper {"x":""} takes 8 characters, so this text is 327680 + 8 = 327688 long and is
    // refused. The next one is 327672 + 8 = 327680 and is accepted, which places the limit at
    // 327680 or at most a few characters above it.
    big.insert(QStringLiteral("extensions_json"), QStringLiteral("{\"x\":\"") + QString(327680, u'x') + QStringLiteral("\"}"));
    EXPECT_NE(thrownMessage<SqlError>([&] { insert(big); }), QStringLiteral("<accepted>"));
    big.insert(QStringLiteral("extensions_json"), QStringLiteral("{\"x\":\"") + QString(327672, u'x') + QStringLiteral("\"}"));
    EXPECT_EQ(thrownMessage<SqlError>([&] { insert(big); }), QStringLiteral("<accepted>"));
}

// Walks one image row through insert, tombstone and delete and checks that the triggers carry each
// step over to reader health, while a finding row beside it leaves no trace there.
TEST_F(ClinicalResourceDatabase, ReaderHealthTriggersFollowImageRows)
{
    const SyncStoredRow image = rowOf(imageEnvelope(QStringLiteral("img-1"), QStringLiteral("tenant-a"), QStringLiteral("P1")));
    insert(image);
    insert(rowOf(findingEnvelope(QStringLiteral("finding-1"))));
    ASSERT_EQ(readerHealth().size(), 1);
    // The tail is sha256, reader_version and state: a trigger has no reader's verdict to record,
    // so a new row starts with no digest, version 0 and state unknown.
    EXPECT_TRUE(readerHealth().front().endsWith(QStringLiteral("|NULL|0|unknown")));

    const SyncStoredRow scrubbed = ClinicalResourceTombstone::scrubbedStorage(image, ts("2025-01-01"));
    // Scrubbing changes the payload and with it the content hash, so both are written in one
    // statement together with deleted_at. The health row must survive this and show the new hash,
    // otherwise it would describe content that is gone.
    db->execute(QStringLiteral("UPDATE clinical_resources SET payload_json = ?, deleted_at = ?, content_hash = ? WHERE id = 'img-1'"),
                {scrubbed.value(QStringLiteral("payload_json")).json().toString(), ts("2025-01-01"),
                 scrubbed.value(QStringLiteral("content_hash")).json().toString()});
    ASSERT_EQ(readerHealth().size(), 1);
    EXPECT_TRUE(readerHealth().front().contains(scrubbed.value(QStringLiteral("content_hash")).json().toString()));
    // An update to a finding must not create a health row. The value 'x' also shows that
    // updated_at is not held to the timestamp format that created_at and deleted_at must meet.
    db->execute(QStringLiteral("UPDATE clinical_resources SET updated_at = 'x' WHERE id = 'finding-1'"));
    EXPECT_EQ(readerHealth().size(), 1);

    // Sets state and digest together, as the table checks them as a pair: valid requires a sha256,
    // invalid must not have one, and a state outside the known words is refused. No WHERE is
    // needed because one health row exists, and a refused update leaves it as it was.
    const auto verdict = [&](const char* state, const SqlValue& sha) {
        return thrownMessage<SqlError>([&] {
                   db->execute(QStringLiteral("UPDATE clinical_resource_reader_health SET state = ?, sha256 = ?"),
                               {QString::fromLatin1(state), sha});
               }) == u"<accepted>";
    };
    EXPECT_FALSE(verdict("valid", SqlValue()));
    EXPECT_FALSE(verdict("invalid", QStringLiteral("abc")));
    EXPECT_FALSE(verdict("broken", SqlValue()));
    EXPECT_TRUE(verdict("valid", QStringLiteral("abc")));

    db->execute(QStringLiteral("DELETE FROM clinical_resources WHERE id = 'img-1'"));
    EXPECT_TRUE(readerHealth().isEmpty());
}

// Erasure has to work on rows that the decoder would reject, since damaged content is still the
// patient's content. The row of another patient must come through unchanged.
TEST_F(ClinicalResourceDatabase, ErasureLeavesNoContentOfThePatientEvenWithDamagedRows)
{
    insert(rowOf(imageEnvelope(QStringLiteral("img-1"), QStringLiteral("tenant-a"), QStringLiteral("P7"))));
    JsonObject finding = findingEnvelope(QStringLiteral("f-1"));
    finding.insert(QStringLiteral("scope_id"), QStringLiteral("P7"));
    finding.insert(QStringLiteral("patient_id"), QStringLiteral("P7"));
    insert(rowOf(finding));
    insert(rowOf(findingEnvelope(QStringLiteral("other-patient"))));
    // Damage after writing: one payload no longer matches its hash, another is not JSON at all.
    db->execute(QStringLiteral("UPDATE clinical_resources SET payload_json = '{\"tooth\":99}' WHERE id = 'f-1'"));
    db->execute(QStringLiteral("UPDATE clinical_resources SET payload_json = 'garbage{' WHERE id = 'img-1'"));

    const QString at = ts("2025-06-01");
    db->transaction([&](Database& tx) {
        // Selects the full column list because the scrub works on a whole stored row, not on a few
        // fields of it.
        for (const SqlRow& sql : tx.query(QStringLiteral("SELECT %1 FROM clinical_resources WHERE patient_id = 'P7'")
                                              .arg(ClinicalResourceRow::columnList()))) {
            const SyncStoredRow row = SyncStoredRow::fromSql(sql);
            const auto scrub = ClinicalResourceTombstone::scrubbedStorageForErasure(row, at);
            const QString id = row.value(QStringLiteral("id")).json().toString();
            // The old row goes before its replacement comes in, since both have the same id. When
            // the scrub answers removeRow nothing is inserted and the row stays deleted. Running
            // inside one transaction means a failure midway cannot leave a patient half erased.
            tx.execute(QStringLiteral("DELETE FROM clinical_resources WHERE id = ?"), {id});
            if (scrub.kind != ClinicalResourceTombstone::ErasureScrub::Kind::removeRow)
                insert(scrub.row);
        }
    });
    const ClinicalResourceStorageCodec storage = dentalStorage();
    int tombstones = 0;
    for (const SyncStoredRow& row : ClinicalResourceProjectionRebuilder::readCanonicalRows(*db)) {
        if (row.value(QStringLiteral("patient_id")).json().toString() != u"P7")
            continue;
        ++tombstones;
        EXPECT_EQ(row.value(QStringLiteral("payload_json")).json().toString(), QStringLiteral("{}"));
        EXPECT_EQ(row.value(QStringLiteral("deleted_at")).json().toString(), at);
        // The scrubbed row must decode as supported even though its source did not match its hash.
        // A payload of '{}' beside the old hash would fail here, so the scrub has to supply a hash
        // that fits the emptied row.
        EXPECT_TRUE(storage.decodeRow(row).isSupported());
    }
    // Both damaged rows have to remain as tombstones. Without this count the loop would also pass
    // if erasure had dropped them.
    EXPECT_EQ(tombstones, 2);
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT payload_json FROM clinical_resources WHERE id = 'other-patient'")).toText(),
              QStringLiteral("{\"surfaces\":[\"mesial\"],\"tooth\":16}"));
}

TEST_F(ClinicalResourceDatabase, ErasureMediaPolicy)
{
    // Tells the policy which payload fields of a schema refer to media. The finding schema is
    // listed with no such field, so its rows are answered with false.
    const QList<ClinicalResourceSchemaMediaFields> dictionary = {
        {QStringLiteral("dental.core"), QStringLiteral("dental.image_metadata.v1"), {QStringLiteral("media_relative_reference")}},
        {QStringLiteral("dental.core"), QStringLiteral("dental.finding_event.v1"), {}},
    };
    const SyncStoredRow image = rowOf(imageEnvelope(QStringLiteral("img-1"), QStringLiteral("tenant-a"), QStringLiteral("P1")));
    EXPECT_TRUE(ClinicalResourceErasureMediaPolicy::mayCarryUnresolvedMedia(image, dictionary));
    EXPECT_FALSE(ClinicalResourceErasureMediaPolicy::mayCarryUnresolvedMedia(
        ClinicalResourceTombstone::scrubbedStorage(image, ts("2025-01-01")), dictionary));
    EXPECT_FALSE(ClinicalResourceErasureMediaPolicy::mayCarryUnresolvedMedia(rowOf(findingEnvelope()), dictionary));
    // Marked as deleted but with its payload intact. The answer stays true because it depends on
    // what the row still contains, not on deleted_at; the scrubbed row above has the same deletion
    // time and gives false.
    SyncStoredRow deletedWithContent = image;
    deletedWithContent.insert(QStringLiteral("deleted_at"), ts("2025-01-01"));
    EXPECT_TRUE(ClinicalResourceErasureMediaPolicy::mayCarryUnresolvedMedia(deletedWithContent, dictionary));
}

// Rebuilds the same damaged projection by dispatcher at several page sizes and then by a
// hand-written builder, and expects each to arrive at exactly the rows the triggers had
// maintained.
TEST_F(ClinicalResourceDatabase, ThousandRowRebuildIsTheSameThroughPagesAndTheBuilder)
{
    // Ids in mixed case and digits so that binary order differs from any case-folding order,
    // over two accepted tenants and a foreign one, with finding rows mixed in.
    const QSet<QString> tenants = {QStringLiteral("tenant-b"), QStringLiteral("tenant-a")};
    // One transaction for all 1060 inserts; outside it SQLite would commit each row separately,
    // which is far slower on a file.
    db->transaction([&](Database&) {
        for (int i = 0; i < 1000; ++i) {
            const QString tenant = i % 3 == 0 ? QStringLiteral("tenant-b") : QStringLiteral("tenant-a");
            // 7919 shares no factor with 1000, so i * 7919 % 1000 takes each value from 0 to 999
            // once and the ids stay unique while arriving out of order. For i = 1 this gives
            // Img-919, for i = 2 img-838.
            const QString id = (i % 2 ? QStringLiteral("Img-") : QStringLiteral("img-")) + QString::number(i * 7919 % 1000);
            insert(rowOf(imageEnvelope(id + u'-' + tenant, tenant, QStringLiteral("P%1").arg(i % 40))));
        }
        for (int i = 0; i < 30; ++i) {
            insert(rowOf(imageEnvelope(QStringLiteral("foreign-%1").arg(i), QStringLiteral("tenant-z"), QStringLiteral("P1"))));
            insert(rowOf(with(findingEnvelope(QStringLiteral("finding-%1").arg(i)), QStringLiteral("tenant_namespace"),
                              QStringLiteral("tenant-a"))));
        }
    });
    const QStringList maintained = readerHealth();
    // 1000 images of the accepted tenants plus 30 foreign ones. The 30 findings add nothing.
    ASSERT_EQ(maintained.size(), 1030);

    // Breaks the projection in three ways: missing rows, wrong states, and a row with no resource
    // behind it. SQLite's LIKE ignores ASCII case by default, so 'img-1%' also hits Img-1 ids. The
    // foreign rows are left intact, because a rebuild for the two tenants is not meant to repair
    // them.
    const auto damageProjection = [&] {
        db->execute(QStringLiteral("DELETE FROM clinical_resource_reader_health WHERE resource_id LIKE 'img-1%'"));
        db->execute(QStringLiteral("UPDATE clinical_resource_reader_health SET state = 'invalid' WHERE resource_id LIKE 'Img-2%'"));
        db->execute(QStringLiteral("INSERT INTO clinical_resource_reader_health (tenant_namespace, resource_id, module_id, "
                                   "schema_name, schema_version, scope_type, scope_id, event_kind, recorded_at, content_hash) "
                                   "VALUES ('tenant-a', 'ghost', 'dental.core', 'dental.image_metadata.v1', 1, 'patient', "
                                   "'P1', 'filed', 'r', 'h')"));
    };
    const SettableClock clock(Instant::fromMicros(1'700'000'000'123'456LL));
    const ClinicalResourceProjectionState requested{QStringLiteral("dental-image-gallery-v1"), 1, Instant(),
                                                    QStringLiteral("restore-root")};

    // 1 and 500 are the smallest and largest page sizes the dispatcher accepts. 250 divides the
    // 1000 accepted images evenly and 7 does not (142 * 7 = 994), so full and partly filled pages
    // both occur.
    for (int pageSize : {1, 7, 250, 500}) {
        SCOPED_TRACE(pageSize);
        damageProjection();
        auto dispatcher = std::make_shared<ClinicalResourceProjectionDispatcher>(
            *ClinicalResourceProjectionOwnershipCatalog::dispatcherFor(dentalStorage().decoder(), tenants, pageSize));
        ClinicalResourceProjectionRebuilder(*db, {}, dispatcher, clock).rebuild(requested);
        EXPECT_EQ(readerHealth(), maintained);
    }

    damageProjection();
    const ClinicalResourceStorageCodec storage = dentalStorage();
    // A builder receives all canonical rows, including findings and the foreign tenant, so it has
    // to filter for itself. It clears just its own two tenants: deleting the whole table would
    // lose the 30 foreign rows, which the filter below does not write back.
    ClinicalResourceProjectionRebuilder::Builder builder = [&](Database& tx, const QList<SyncStoredRow>& rows) {
        tx.execute(QStringLiteral("DELETE FROM clinical_resource_reader_health WHERE tenant_namespace IN ('tenant-a', 'tenant-b')"));
        for (const SyncStoredRow& row : rows) {
            const auto key = ClinicalResourceProjectionKey::fromRow(row);
            const QString tenant = row.value(QStringLiteral("tenant_namespace")).json().toString();
            if (!tenants.contains(tenant) || key->schemaName != u"dental.image_metadata.v1")
                continue;
            ClinicalResourceProjectionDispatcher::writeReaderHealth(tx, {row, storage.decodeRow(row), *key});
        }
    };
    ClinicalResourceProjectionRebuilder(*db, builder, {}, clock).rebuild(requested);
    EXPECT_EQ(readerHealth(), maintained);

    const SqlRow state = db->query(QStringLiteral("SELECT projection_id, version, completed_at, source_root FROM "
                                                  "clinical_resource_projection_state")).front();
    // The request carried a default Instant, so the recorded time comes from the clock: 1700000000
    // seconds and 123456 microseconds after the epoch. The source root is taken from the request.
    EXPECT_EQ(state.at(2).toText(), QStringLiteral("2023-11-14T22:13:20.123456Z"));
    EXPECT_EQ(state.at(3).toText(), QStringLiteral("restore-root"));
}

// Each failure must leave the health rows as they were and record no completed state, since a
// state row would claim a projection that was not built.
TEST_F(ClinicalResourceDatabase, AFailedRebuildLeavesTheOldProjectionAndNoState)
{
    insert(rowOf(imageEnvelope(QStringLiteral("img-1"), QStringLiteral("tenant-a"), QStringLiteral("P1"))));
    // A newer reader's schema version under the gallery's prefix: no projector, unsupported here.
    insert(rowOf(with(imageEnvelope(QStringLiteral("img-2"), QStringLiteral("tenant-a"), QStringLiteral("P1")),
                      QStringLiteral("schema_version"), 2)));
    const QStringList before = readerHealth();
    auto dispatcher = std::make_shared<ClinicalResourceProjectionDispatcher>(
        ClinicalResourceProjectionDispatcher::readerHealth(dentalStorage().decoder(), 250, {QStringLiteral("tenant-a")}));
    ClinicalResourceProjectionRebuilder rebuilder(*db, {}, dispatcher);
    const ClinicalResourceProjectionState requested{QStringLiteral("dental-image-gallery-v1"), 1, Instant(), QStringLiteral("root")};
    EXPECT_EQ(thrownMessage<StateError>([&] { rebuilder.rebuild(requested); }),
              QStringLiteral("clinical_resource_projection_schema_unsupported"));
    EXPECT_EQ(readerHealth(), before);
    EXPECT_TRUE(db->queryValue(QStringLiteral("SELECT count(*) FROM clinical_resource_projection_state")).toInteger() == 0);

    // Another projection id has no dispatcher and this rebuilder no builder.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  rebuilder.rebuild({QStringLiteral("dental-chart-v1"), 1, Instant(), QStringLiteral("root")});
              }),
              QStringLiteral("clinical_resource_projection_rebuilder_unavailable"));
    // Removing img-2 takes away the earlier cause of failure, so the missing state table is what
    // remains to be reported.
    db->execute(QStringLiteral("DROP TABLE clinical_resource_projection_state"));
    db->execute(QStringLiteral("DELETE FROM clinical_resources WHERE id = 'img-2'"));
    EXPECT_EQ(thrownMessage<StateError>([&] { rebuilder.rebuild(requested); }),
              QStringLiteral("clinical_resource_projection_state_unavailable"));
}

// Pins down which of builder and dispatcher handles a request, and in what order the refusals
// come. Callers see that order through the message they get.
TEST_F(ClinicalResourceDatabase, ABuilderServesOtherProjectionsOnlyWhenTheRebuilderHasNoDispatcher)
{
    insert(rowOf(imageEnvelope(QStringLiteral("img-1"), QStringLiteral("tenant-a"), QStringLiteral("P1"))));
    const auto stateRows = [&] {
        return db->queryValue(QStringLiteral("SELECT count(*) FROM clinical_resource_projection_state")).toInteger();
    };
    int built = 0;
    const ClinicalResourceProjectionRebuilder::Builder builder = [&](Database&, const QList<SyncStoredRow>& rows) {
        // Adds up rows rather than calls: with one stored image, 1 means the builder ran once and
        // saw that row, and 0 means it did not run or got nothing.
        built += int(rows.size());
    };
    const ClinicalResourceProjectionState chart{QStringLiteral("dental-chart-v1"), 1, Instant(), QStringLiteral("root")};
    const ClinicalResourceProjectionState galleryV2{QStringLiteral("dental-image-gallery-v1"), 2, Instant(),
                                                    QStringLiteral("root")};

    // A builder alone rebuilds any projection from every canonical row.
    ClinicalResourceProjectionRebuilder(*db, builder).rebuild(chart);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(stateRows(), 1);
    // Emptied so that the later count of 0 proves the refused rebuilds wrote nothing.
    db->execute(QStringLiteral("DELETE FROM clinical_resource_projection_state"));

    // Beside a dispatcher the builder is not used: a projection the dispatcher does not serve is
    // refused by the build step, in the transaction, and nothing is recorded.
    built = 0;
    auto dispatcher = std::make_shared<ClinicalResourceProjectionDispatcher>(
        ClinicalResourceProjectionDispatcher::readerHealth(dentalStorage().decoder(), 250, {QStringLiteral("tenant-a")}));
    ClinicalResourceProjectionRebuilder both(*db, builder, dispatcher);
    // chart has an id the dispatcher does not serve. galleryV2 has the right id but version 2, so
    // a match on the id alone is not enough.
    for (const ClinicalResourceProjectionState& state : {chart, galleryV2})
        EXPECT_EQ(thrownMessage<StateError>([&] { both.rebuild(state); }),
                  QStringLiteral("clinical_resource_projection_rebuilder_unavailable"))
            << state.projectionId.toStdString() << " " << state.version;
    EXPECT_EQ(built, 0);
    EXPECT_EQ(stateRows(), 0);

    // Having a builder, it is not refused up front: the tables are looked up first.
    db->execute(QStringLiteral("DROP TABLE clinical_resource_projection_state"));
    EXPECT_EQ(thrownMessage<StateError>([&] { both.rebuild(chart); }),
              QStringLiteral("clinical_resource_projection_state_unavailable"));
    // Without a builder the refusal comes first.
    EXPECT_EQ(thrownMessage<StateError>([&] { ClinicalResourceProjectionRebuilder(*db, {}, dispatcher).rebuild(chart); }),
              QStringLiteral("clinical_resource_projection_rebuilder_unavailable"));
}

TEST(ClinicalResourceProjectionDispatcher, ConfigurationIsChecked)
{
    const auto decode = dentalStorage().decoder();
    // Builds a dispatcher and drops it, returning just the message. The arguments are checked on
    // construction, before any database is involved.
    const auto make = [&](int page, QSet<QString> tenants) {
        return thrownMessage<ArgumentError>([&] { ClinicalResourceProjectionDispatcher::readerHealth(decode, page, tenants); });
    };
    const QSet<QString> one = {QStringLiteral("tenant-a")};
    EXPECT_EQ(make(0, one), QStringLiteral("Must be between 1 and 500."));
    EXPECT_EQ(make(501, one), QStringLiteral("Must be between 1 and 500."));
    EXPECT_EQ(make(1, one), QStringLiteral("<accepted>"));
    EXPECT_EQ(make(500, one), QStringLiteral("<accepted>"));
    EXPECT_EQ(make(250, {}), QStringLiteral("At least one tenant namespace is required."));
    EXPECT_EQ(make(250, {QStringLiteral(" tenant-a")}), QStringLiteral("Tenant namespaces must be non-empty and trimmed."));
    // Page size and tenants are valid here, so the empty projector set is the one thing left to
    // object to.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { ClinicalResourceProjectionDispatcher(decode, 10, {}, {}, one); }),
              QStringLiteral("At least one schema projector is required."));
    // A fixed count, so adding or removing a catalog entry has to be matched here.
    EXPECT_EQ(ClinicalResourceProjectionOwnershipCatalog::entries().size(), 26);
    EXPECT_EQ(ClinicalResourceProjectionOwnershipCatalog::resolve(QStringLiteral("imaging-metadata-reader-only-v1"))->kind,
              ClinicalResourceProjectionOwnershipKind::readerOnly);
    const std::optional<ClinicalResourceProjectionOwnershipEntry> gallery =
        ClinicalResourceProjectionOwnershipCatalog::resolve(QStringLiteral("dental-image-gallery-v1"));
    ASSERT_TRUE(gallery.has_value());
    EXPECT_EQ(gallery->kind, ClinicalResourceProjectionOwnershipKind::durable);
    // The owner table is the one that the triggers maintain and the gallery rebuild rewrites.
    EXPECT_EQ(gallery->ownerTable, std::optional<QString>(QStringLiteral("clinical_resource_reader_health")));
    // A known projection may have no owner table, which differs from an unknown one:
    // dental-chart-v1 resolves to an entry without a table, dental-chart-v2 to no entry at all.
    // The version suffix is part of the key.
    EXPECT_FALSE(ClinicalResourceProjectionOwnershipCatalog::resolve(QStringLiteral("dental-chart-v1"))->ownerTable.has_value());
    EXPECT_FALSE(ClinicalResourceProjectionOwnershipCatalog::resolve(QStringLiteral("dental-chart-v2")).has_value());
}
