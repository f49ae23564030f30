// The screening working-name table (its columns, trim checks and index, made by every clinic
// open) and the legacy identity check over stored batches and the outbox.

#include "services/dental/core/screening_batch_working_name_store.h"

#include "runtime/argument_error.h"
#include "services/local_db/local_db_installer_registry.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_error.h"
#include "support/patient_clinic_database.h"
#include "support/sql_column.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

using testsupport::sqlColumn;

// Takes in the table and its indexes, since an index carries the table's name in tbl_name.
// Comparing two of these lists shows whether anything was added, dropped or redefined.
QStringList schemaOf(Database& db)
{
    return sqlColumn(db, QStringLiteral("SELECT type || ' ' || name || ' ' || sql FROM sqlite_master WHERE tbl_name = "
                                     "'screening_batch_working_names' ORDER BY name"));
}

// A tenant namespace no other test of this program has used: the blocked set lives as long as
// the process.
QString freshTenant(const QString& stem = QStringLiteral("tenant"))
{
    // One counter serves every stem, so a number is not used twice even when the stems differ:
    // "tenant-1" may be followed by "a.b-2".
    static int next = 0;
    return stem + QStringLiteral("-") + QString::number(++next);
}

// Gives each test a database file of its own and installs the schema directly, without the clinic
// opening that a later test covers.
class ScreeningWorkingNameTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = factory.open(dir.filePath(QStringLiteral("clinic.db")));
        ScreeningBatchWorkingNameStore::ensureSchema(*db);
    }
    void TearDown() override { db->close(); }
    QString insert(const QString& tenant, const QString& batch, const QString& entry, const QString& name)
    {
        // created_at is filled with a fixed valid text, so a refusal concerns one of the four
        // values passed in. An insert that goes through gives "<accepted>".
        return thrownMessage<SqlError>([&] {
            db->execute(QStringLiteral("INSERT INTO screening_batch_working_names VALUES (?1, ?2, ?3, ?4, 't')"),
                        {tenant, batch, entry, name});
        });
    }

    // Members are destroyed in reverse order, so the directory outlives the factory and the
    // database handle that use it.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

}  // namespace

TEST_F(ScreeningWorkingNameTable, ColumnsKeyAndIndexAsMadeAndLeftAloneByASecondInstall)
{
    EXPECT_EQ(sqlColumn(*db, QStringLiteral("SELECT name || ':' || type || ':' || \"notnull\" || ':' || pk FROM "
                                         "pragma_table_info('screening_batch_working_names') ORDER BY cid")),
              (QStringList{"tenant_namespace:TEXT:1:1", "batch_id:TEXT:1:2", "entry_id:TEXT:1:3",
                           "display_name:TEXT:1:0", "created_at:TEXT:1:0"}));
    // The index lists its columns in the same order as the primary key, with the tenant first,
    // which serves lookups by tenant alone.
    EXPECT_EQ(sqlColumn(*db, QStringLiteral("SELECT name FROM pragma_index_info('idx_screening_batch_working_names_tenant') "
                                         "ORDER BY seqno")),
              (QStringList{"tenant_namespace", "batch_id", "entry_id"}));

    // An assertion that stops the test, because the checks after the second install need this row.
    ASSERT_EQ(insert("t", "b", "e", "Asha"), "<accepted>");
    const QStringList before = schemaOf(*db);
    ScreeningBatchWorkingNameStore::ensureSchema(*db);
    EXPECT_EQ(schemaOf(*db), before);
    EXPECT_EQ(sqlColumn(*db, QStringLiteral("SELECT display_name FROM screening_batch_working_names")), QStringList{"Asha"});
    // The name differs but the tenant, batch and entry are the same. The name is not part of the
    // key, so a second name for an entry is refused and does not become a second row.
    EXPECT_TRUE(insert("t", "b", "e", "Ravi").startsWith("UNIQUE constraint failed")) << "one name per entry";
}

TEST_F(ScreeningWorkingNameTable, EachTextColumnMustBeNonEmptyAndTrimmed)
{
    struct Case {
        const char* column;
        QString tenant, batch, entry, name;
    };
    // Empty, leading space, trailing space and nothing but a space: the four ways a text can be
    // empty or untrimmed here.
    const QStringList bad = {"", " x", "x ", " "};
    for (const QString& value : bad) {
        // Puts the bad value in one column at a time and valid text in the other three, which
        // makes 16 refused inserts in all.
        for (const Case& c : {Case{"tenant_namespace", value, "b", "e", "Asha"}, Case{"batch_id", "t", value, "e", "Asha"},
                              Case{"entry_id", "t", "b", value, "Asha"}, Case{"display_name", "t", "b", "e", value}}) {
            const QString refused = insert(c.tenant, c.batch, c.entry, c.name);
            EXPECT_TRUE(refused.startsWith("CHECK constraint failed")) << c.column << " '" << value.toStdString() << "': "
                                                                       << refused.toStdString();
            // The message has to name the column. Without this a check on the wrong column would
            // pass the test as well.
            EXPECT_TRUE(refused.contains(QString::fromLatin1(c.column))) << refused.toStdString();
        }
    }
    // Inner spaces are a name's own.
    EXPECT_EQ(insert("t", "b", "e", "Asha Rao"), "<accepted>");
    // The single row is the accepted one, so none of the 16 refused inserts left anything behind.
    EXPECT_EQ(sqlColumn(*db, QStringLiteral("SELECT count(*) FROM screening_batch_working_names")), QStringList{"1"});
}

TEST(ScreeningWorkingNameStore, EveryClinicOpenMakesTheTable)
{
    EXPECT_TRUE(LocalDbInstallerRegistry::shared().isFilled(LocalDbInstallerSlot::screeningBatchWorkingNameSchema));
    PatientClinicDatabase clinic;
    Database& db = *clinic.db().database();
    // SQLite makes an index of its own for the primary key, with a name that begins with sqlite_.
    // The filter leaves it out, so the list holds the table and the index that the schema names.
    EXPECT_EQ(sqlColumn(db, QStringLiteral("SELECT type || ' ' || name FROM sqlite_master WHERE tbl_name = "
                                        "'screening_batch_working_names' AND name NOT LIKE 'sqlite_%' ORDER BY name")),
              (QStringList{"index idx_screening_batch_working_names_tenant", "table screening_batch_working_names"}));
}

namespace {

// The two tables the check reads, with the columns it reads.
class ScreeningLegacyIdentity : public ::testing::Test {
protected:
    // The tables are made by hand with no constraints, so tests can store payloads that are cut
    // short or not JSON at all. The payload columns have no declared type, so SQLite keeps text as
    // text and bytes as bytes, which the case with a payload that is not text relies on.
    void SetUp() override
    {
        db = factory.open(dir.filePath(QStringLiteral("clinic.db")));
        db->executeScript(QStringLiteral(
            "CREATE TABLE clinical_resources (tenant_namespace TEXT, module_id TEXT, schema_name TEXT, payload_json);"
            "CREATE TABLE drive_outbox (entity_type TEXT, payload);"));
    }
    void TearDown() override { db->close(); }
    // The defaults mark the row as a screening batch of the module the check looks at. A test
    // overrides one of them to show that the row is then passed over.
    void store(const QString& tenant, const SqlValue& payload,
               const QString& schema = QStringLiteral("dental.screening_batch.v1"),
               const QString& module = QStringLiteral("dental.paediatric"))
    {
        db->execute(QStringLiteral("INSERT INTO clinical_resources VALUES (?1, ?2, ?3, ?4)"), {tenant, module, schema, payload});
    }
    void queue(const SqlValue& payload, const QString& entityType = QStringLiteral("clinical_resource"))
    {
        db->execute(QStringLiteral("INSERT INTO drive_outbox VALUES (?1, ?2)"), {entityType, payload});
    }
    // Writes many rows in one statement by counting from 1 up to the given number, which must be
    // at least 1. The table and the row are pasted into the SQL as they stand, so the row has to
    // be a list of SQL literals with their own quotes.
    void fill(const QString& table, int rows, const QString& row)
    {
        db->execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %2) "
                                   "INSERT INTO %1 SELECT %3 FROM n")
                        .arg(table, QString::number(rows), row));
    }
    bool detect(const QString& tenant) { return ScreeningBatchWorkingNameStore::detectLegacyIdentity(*db, tenant); }
    // Empties the tables but not the set of blocked tenants, which lives in the process. A test
    // that needs a clean start also needs a new tenant.
    void clear() { db->executeScript(QStringLiteral("DELETE FROM clinical_resources; DELETE FROM drive_outbox;")); }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

// A batch resource as the outbox carries it, around the given payload.
QString queuedBatch(const QString& tenantJson, const QString& payload)
{
    // The tenant is placed between the quotes without escaping, so the caller passes it as it
    // should look inside a JSON string. This lets a test write a slash as an escaped one.
    return QStringLiteral("{\"resource\":{\"id\":\"b-1\",\"module_id\":\"dental.paediatric\",\"schema_name\":"
                          "\"dental.screening_batch.v1\",\"tenant_namespace\":\"%1\",\"payload\":%2}}")
        .arg(tenantJson, payload);
}

}  // namespace

TEST_F(ScreeningLegacyIdentity, StoredBatchesAndQueuedResourcesWithNamesAreFound)
{
    const QString named = QStringLiteral("{\"site\":\"Ward 4\",\"entries\":[{\"entry_id\":\"e\",\"display_name\":\"Asha\"}]}");
    const QString clean = QStringLiteral("{\"site\":\"Ward 4\",\"entries\":[{\"entry_id\":\"e\",\"state\":\"staged\"}]}");
    // The key written with an escape: only decoding finds it.
    const QString escaped = QStringLiteral("{\"entries\":[{\"display\\u005fname\":\"Asha\"}]}");
    struct Case {
        const char* name;
        // The stem matters in two cases: one needs a slash that JSON may escape, the other a dot
        // that a pattern would treat as a wildcard.
        QString stem;  // of the tenant under test
        // Puts the rows in, given the tenant under test.
        std::function<void(const QString&)> rows;
        bool expected;
    };
    // The two tables are read differently. A stored payload is decoded, so an escaped name key
    // counts, and one that does not decode gives no. A queued text counts even when it is cut
    // short after the name key, but an escaped name key in it is not found. In both, another
    // tenant, module, schema or entity type makes the row irrelevant.
    const QList<Case> cases = {
        {"nothing stored", "tenant", [](const QString&) {}, false},
        {"a batch without names", "tenant", [&](const QString& t) { store(t, clean); }, false},
        {"a name in an entry", "tenant", [&](const QString& t) { store(t, named); }, true},
        {"a name key written with an escape", "tenant", [&](const QString& t) { store(t, escaped); }, true},
        {"an escaped key in a text that is not JSON", "tenant",
         [&](const QString& t) { store(t, escaped.left(escaped.size() - 4)); }, false},
        {"a named batch of another tenant", "tenant", [&](const QString& t) { store(t + "x", named); }, false},
        {"a name in another schema of the module", "tenant",
         [&](const QString& t) { store(t, named, "dental.screening_entry_event.v1"); }, false},
        {"a name under another module", "tenant",
         [&](const QString& t) { store(t, named, "dental.screening_batch.v1", "dental.core"); }, false},
        {"a payload that is not text", "tenant", [&](const QString& t) { store(t, named.toUtf8()); }, false},

        {"a queued batch of the tenant with a name", "tenant",
         [&](const QString& t) { queue(queuedBatch(t, named)); }, true},
        {"a queued batch of the tenant without names", "tenant",
         [&](const QString& t) { queue(queuedBatch(t, clean)); }, false},
        {"a queued named batch of another tenant", "tenant",
         [&](const QString& t) { queue(queuedBatch(t + "x", named)); }, false},
        {"a queued named batch of another entity type", "tenant",
         [&](const QString& t) { queue(queuedBatch(t, named), "patient"); }, false},
        {"a queued batch whose name key is escaped", "tenant",
         [&](const QString& t) { queue(queuedBatch(t, escaped)); }, false},
        {"a queued text cut short after the name key", "tenant",
         [&](const QString& t) { queue(queuedBatch(t, named).left(queuedBatch(t, named).indexOf("Asha"))); },
         true},
        {"a queued batch whose tenant is written with an escape", "clinic/7",
         [&](const QString& t) { queue(queuedBatch(QString(t).replace("/", "\\/"), named)); }, true},
        {"a queued text with the batch markers, the tenant and a name outside the batch", "tenant",
         [&](const QString& t) {
             // The batch markers and the tenant sit under "a", the name under "b", and there is no
             // resource object around them. The answer is still yes, so a queued text is not
             // required to have the name inside the batch itself. The spaces around the tenant's
             // colon must not hide it either.
             queue(QStringLiteral("{\"a\":{\"module_id\":\"dental.paediatric\",\"schema_name\":\"dental.screening_batch."
                                    "v1\",\"tenant_namespace\" : \"%1\"},\"b\":{\"display_name\":\"Asha\"}}")
                         .arg(t));
         },
         true},
        {"a queued text cut short for a tenant the pattern must not read as a pattern", "a.b",
         [&](const QString& t) {
             // For a tenant such as a.b-5 the queued text belongs to aXb-5. An unescaped dot in a
             // pattern would match the X and give a wrong yes. The text is cut short so that
             // decoding it cannot settle the question.
             const QString other = QString(t).replace(".", "X");
             queue(queuedBatch(other, named).left(queuedBatch(other, named).indexOf("Asha")));
         },
         false},
    };
    for (const Case& c : cases) {
        clear();
        // A yes is remembered for the process, so reusing a tenant would turn each later case that
        // expects no into a yes.
        const QString tenant = freshTenant(c.stem);
        c.rows(tenant);
        EXPECT_EQ(detect(tenant), c.expected) << c.name;
    }
}

TEST_F(ScreeningLegacyIdentity, MoreRowsThanAScanReadsCountAsAName)
{
    // Already an SQL literal, single quotes included, because fill pastes it into the statement.
    const QString clean = QStringLiteral("'{\"site\":\"Ward 4\"}'");
    const QString full = freshTenant();
    fill("clinical_resources", 4096, "'" + full + "', 'dental.paediatric', 'dental.screening_batch.v1', " + clean);
    EXPECT_FALSE(detect(full)) << "4,096 stored batches are all read";
    // The added payload is an empty object without a name, so the yes comes from the row count
    // alone: what lies beyond the 4,096 rows is unread and is taken to hold a name.
    store(full, QStringLiteral("{}"));
    EXPECT_TRUE(detect(full)) << "a 4,097th stored batch";

    clear();
    // These rows mention no tenant, yet the extra one below turns the answer to yes. The outbox
    // limit therefore counts all queued clinical resources and not those of the tenant asked
    // about.
    fill("drive_outbox", 4096, "'clinical_resource', " + clean);
    const QString queued = freshTenant();
    EXPECT_FALSE(detect(queued)) << "4,096 queued resources are all read";
    queue(QStringLiteral("{}"));
    EXPECT_TRUE(detect(queued)) << "a 4,097th queued resource";
}

TEST_F(ScreeningLegacyIdentity, AYesBlocksTheTenantForTheProcessAndANoIsAskedAgain)
{
    const QString tenant = freshTenant();
    EXPECT_FALSE(detect(tenant));
    // The name key stands at the top of the payload and not inside an entry, and it is found there
    // too.
    store(tenant, QStringLiteral("{\"display_name\":\"Asha\"}"));
    EXPECT_TRUE(detect(tenant)) << "a no is not remembered";

    // Once blocked, the answer comes without reading the database.
    db->executeScript(QStringLiteral("DROP TABLE clinical_resources; DROP TABLE drive_outbox;"));
    // With both tables dropped, a yes can come from nothing but the remembered set.
    EXPECT_TRUE(detect(tenant));
    // The contrast that makes the line above meaningful: a tenant that is not blocked gets no from
    // the same database, and no exception reaches the caller.
    EXPECT_FALSE(detect(freshTenant())) << "another tenant is read from the database, whose tables are gone";
}

TEST_F(ScreeningLegacyIdentity, ATenantOutsideTheIdentifierRuleIsAnArgumentError)
{
    const QString law = QStringLiteral("identifier is outside the 128-character law");
    // An empty text, white space at either end, one character above the limit, and a control
    // character in the middle. The last two are 0x01 and 0x7f, so the delete character counts as a
    // control character as well.
    const QStringList refused = {"", " t", "t ", "\tt", QString(129, u'a'), QString("a") + QChar(0x01) + "b",
                                 QString("a") + QChar(0x7f) + "b"};
    for (const QString& tenant : refused) {
        try {
            // Caught by hand because the argument's name is checked along with the message. A
            // value that is wrongly accepted is recorded as a failure and the loop goes on to the
            // next.
            detect(tenant);
            ADD_FAILURE() << "accepted '" << tenant.toStdString() << "'";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.name(), QStringLiteral("tenantNamespace"));
            EXPECT_EQ(e.message(), law);
        }
    }
    // The limit counts code points: 128 teeth outside the basic plane are 256 UTF-16 units.
    QString teeth;
    // Each tooth is one code point stored as a surrogate pair, so a limit that counted QString
    // units would refuse this text at twice the allowed length.
    for (int i = 0; i < 128; ++i)
        teeth += QString::fromUcs4(U"\U0001F9B7", 1);
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { detect(teeth); }), "<accepted>");
    // One plain letter more makes 129 code points, which is refused.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { detect(teeth + u'a'); }), law);
}
