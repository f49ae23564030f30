/*
 * Simulates restored databases by filling or damaging the resource and projection state tables by
 * hand and then running the rebuilder over them. A successful run regenerates reader-health rows
 * from the stored resources and renews the completion time in the state row, and the tests read
 * both tables back. The gallery dispatcher does the rebuilding and is optional, so a rebuilder
 * without one can be tested too. Tables must exist before rows go in, and the fixture leaves their
 * creation to each test.
 */
#include "clinical_resource_test_support.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_projection_invalid.h"
#include "services/clinical_resources/clinical_resource_projection_ownership_catalog.h"
#include "services/clinical_resources/clinical_resource_projection_rebuilder.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "services/clinical_resources/clinical_resource_projection_unavailable.h"
#include "services/clinical_resources/clinical_resource_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/settable_clock.h"
#include "support/thrown_message.h"

#include <QCryptographicHash>
#include <functional>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace clinical_resource_test;

namespace {

class ClinicalResourceRestore : public ::testing::Test {
protected:
    // The file is new for each test and starts without tables, because several tests need an empty
    // database or an older table layout.
    void SetUp() override
    {
        DatabaseOpenOptions options;
        options.singleInstance = false;
        db = factory.open(dir.filePath(QStringLiteral("restored.db")), std::move(options));
    }

    // The steps run in version order. Tests that need only the resource and state tables call the
    // first step alone.
    void installSchema()
    {
        ClinicalResourceSchema::installV29(*db);
        ClinicalResourceSchema::installV35(*db);
    }

    void insert(const SyncStoredRow& row) { insertRow(*db, row); }

    // The dispatcher serves tenant-a and tenant-b only, so rows of a third tenant must stay out of
    // its digest and its rebuild.
    std::shared_ptr<const ClinicalResourceProjectionDispatcher> gallery(int pageSize = 250)
    {
        return std::make_shared<ClinicalResourceProjectionDispatcher>(*ClinicalResourceProjectionOwnershipCatalog::dispatcherFor(
            dentalStorage().decoder(), {QStringLiteral("tenant-a"), QStringLiteral("tenant-b")}, pageSize));
    }

    // Passing the fixture's clock makes the recorded completion time predictable. Tests that need
    // a rebuilder without a dispatcher construct one directly from the database.
    ClinicalResourceProjectionRebuilder rebuilder(std::shared_ptr<const ClinicalResourceProjectionDispatcher> dispatcher)
    {
        return ClinicalResourceProjectionRebuilder(*db, {}, std::move(dispatcher), clock);
    }

    qint64 count(const char* table)
    {
        // A table name cannot be bound as an SQL parameter, so it is placed in the text; callers
        // pass literals.
        return db->queryValue(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table))).integer();
    }

    // Members are destroyed in reverse order, so the fixture lets go of the database before the
    // temporary directory is removed.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    // The final microsecond gives a time of 06:13:20.000001, so a writer that dropped or shortened
    // the fraction would be noticed.
    SettableClock clock{Instant::fromMicros(1'718'000'000'000'001LL)};
};

// The digest of the gallery's source as the restore records it, written out here by hand.
QByteArray expectedDigest(const QStringList& tenants, const QList<std::array<QString, 3>>& rows)
{
    // The digest covers compact JSON arrays joined without separators: a header naming the format,
    // projection, version and tenants, then one [tenant, id, hash] array per row. Values are not
    // escaped, which holds only while they contain no quotes or backslashes.
    QCryptographicHash digest(QCryptographicHash::Sha256);
    digest.addData(QByteArray("[\"clinical-projection-source-v1\",\"dental-image-gallery-v1\",1,[\"")
                   + tenants.join(QStringLiteral("\",\"")).toUtf8() + "\"]]");
    // Row order changes the digest, so the caller must pass the rows already sorted.
    for (const auto& [tenant, id, hash] : rows)
        digest.addData(QStringLiteral("[\"%1\",\"%2\",\"%3\"]").arg(tenant, id, hash).toUtf8());
    return digest.result().toHex();
}

} // namespace

TEST_F(ClinicalResourceRestore, ThousandRowGalleryRebuildMatchesItsDigest)
{
    installSchema();
    QList<std::array<QString, 3>> expected;
    db->transaction([&](Database&) {
        for (int i = 0; i < 1000; ++i) {
            const QString tenant = i % 4 == 0 ? QStringLiteral("tenant-b") : QStringLiteral("tenant-a");
            // 7919 shares no factor with 1000, so the numbers are all different but arrive out of
            // order: i = 1 gives G919 and i = 2 gives g838. Mixing upper and lower case makes a
            // case-insensitive sort produce a different digest.
            const QString id = (i % 2 ? QStringLiteral("G") : QStringLiteral("g")) + QString::number(i * 7919 % 1000);
            const SyncStoredRow row = rowOf(imageEnvelope(id, tenant, QStringLiteral("P%1").arg(i % 25)));
            insert(row);
            expected.append({tenant, id, row.value(QStringLiteral("content_hash")).json().toString()});
        }
        // Near misses of the source filter: another case, "_" used as a wildcard, a foreign tenant.
        insert(rowOf(with(imageEnvelope(QStringLiteral("case"), QStringLiteral("tenant-a"), QStringLiteral("P1")),
                          QStringLiteral("schema_name"), QStringLiteral("DENTAL.IMAGE_METADATA.v1"))));
        insert(rowOf(imageEnvelope(QStringLiteral("far"), QStringLiteral("tenant-z"), QStringLiteral("P1"))));
    });
    // Tenant decides first, then id by code unit, so G919 comes before g838 and g10 before g2. The
    // rebuild has to read its source in this same order to reach the same digest.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
    });
    const QByteArray digest = expectedDigest({QStringLiteral("tenant-a"), QStringLiteral("tenant-b")}, expected);
    // 1000 accepted rows: with 500 a page the walk ends on an empty third page.
    for (int pageSize : {1, 250, 500}) {
        SCOPED_TRACE(pageSize);
        // Only tenant-a's health rows are removed. From the second pass on tenant-b's 250 are
        // still there, so a total of 1000 shows that missing rows are restored and existing ones
        // are not doubled.
        db->execute(QStringLiteral("DELETE FROM clinical_resource_reader_health WHERE tenant_namespace = 'tenant-a'"));
        // The rebuild works inside the caller's transaction and returns the source digest as hex
        // text, which must not depend on the page size.
        const QString root = db->transaction([&](Database& tx) { return gallery(pageSize)->rebuild(tx); });
        EXPECT_EQ(root.toLatin1(), digest);
        EXPECT_EQ(db->queryValue(QStringLiteral("SELECT count(*) FROM clinical_resource_reader_health WHERE "
                                                "tenant_namespace IN ('tenant-a', 'tenant-b')")).integer(),
                  1000);
    }

    // The restore path keeps the recorded source root and renews the completion time.
    db->execute(QStringLiteral("INSERT INTO clinical_resource_projection_state VALUES "
                               "('dental-image-gallery-v1', 1, '2024-01-02T03:04:05.000000Z', ?)"),
                {QString::fromLatin1(digest)});
    // SQLite's LIKE ignores ASCII case by default, so this removes both g10 and G11: the 111 ids
    // whose number starts with 1.
    db->execute(QStringLiteral("DELETE FROM clinical_resource_reader_health WHERE resource_id LIKE 'g1%'"));
    rebuilder(gallery()).rebuildRestored();
    const SqlRow state = db->query(QStringLiteral("SELECT completed_at, source_root FROM clinical_resource_projection_state")).front();
    EXPECT_EQ(state.at(0).text(), QStringLiteral("2024-06-10T06:13:20.000001Z"));
    EXPECT_EQ(state.at(1).text().toLatin1(), digest);
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT count(*) FROM clinical_resource_reader_health WHERE "
                                            "tenant_namespace IN ('tenant-a', 'tenant-b')")).integer(),
              1000);
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT count(*) FROM clinical_resource_reader_health WHERE "
                                            "tenant_namespace = 'tenant-z'")).integer(),
              1);  // other tenants' rows are left alone
    const auto read = ClinicalResourceProjectionStateStore(*db).read(QStringLiteral("dental-image-gallery-v1"));
    ASSERT_TRUE(read);
    // The stored text is parsed back to the clock's exact instant, with the microsecond intact. An
    // unknown projection id gives an empty result and not an error.
    EXPECT_EQ(read->completedAt, clock.now());
    EXPECT_FALSE(ClinicalResourceProjectionStateStore(*db).read(QStringLiteral("other")));
}

TEST_F(ClinicalResourceRestore, WhatARestoredDatabaseMayHold)
{
    // No tables at all, then empty tables without states: nothing to do, nothing written.
    EXPECT_NO_THROW(rebuilder(gallery()).rebuildRestored());
    // Without a dispatcher the run still succeeds, because with neither resources nor states there
    // is nothing to rebuild.
    EXPECT_NO_THROW(ClinicalResourceProjectionRebuilder(*db).rebuildRestored());
    installSchema();
    EXPECT_NO_THROW(rebuilder(gallery()).rebuildRestored());
    EXPECT_EQ(count("clinical_resource_projection_state"), 0);

    // Resources without states: the restore must record one through the dispatcher itself.
    insert(rowOf(imageEnvelope(QStringLiteral("img-1"), QStringLiteral("tenant-a"), QStringLiteral("P1"))));
    // The same database gives two codes: with a dispatcher the absent state is the complaint,
    // while without one the absent rebuilder is reported.
    EXPECT_EQ(thrownMessage<StateError>([&] { rebuilder(gallery()).rebuildRestored(); }),
              QStringLiteral("clinical_resource_projection_state_unavailable"));
    EXPECT_EQ(thrownMessage<StateError>([&] { ClinicalResourceProjectionRebuilder(*db).rebuildRestored(); }),
              QStringLiteral("clinical_resource_projection_rebuilder_unavailable"));

    // A state the dispatcher cannot rebuild.
    db->execute(QStringLiteral("INSERT INTO clinical_resource_projection_state VALUES "
                               "('dental-chart-v1', 1, '2024-01-02T03:04:05.000000Z', 'root')"));
    EXPECT_EQ(thrownMessage<StateError>([&] { rebuilder(gallery()).rebuildRestored(); }),
              QStringLiteral("clinical_resource_projection_rebuilder_unavailable"));
    // The refused run leaves the state row it could not serve in place.
    EXPECT_EQ(count("clinical_resource_projection_state"), 1);
}

TEST_F(ClinicalResourceRestore, OlderStateTables)
{
    // The key/value layout: emptied when there are no resources, refused when there are.
    db->execute(QStringLiteral("CREATE TABLE clinical_resource_projection_state (key TEXT PRIMARY KEY, value TEXT)"));
    db->execute(QStringLiteral("INSERT INTO clinical_resource_projection_state VALUES ('gallery', 'x')"));
    // There is no resource table at this point, so the old rows describe nothing and are cleared
    // without an error.
    rebuilder(gallery()).rebuildRestored();
    EXPECT_EQ(count("clinical_resource_projection_state"), 0);
    // Installing the schema over the old key/value table does not convert it, so the next run
    // meets the old layout together with a resource.
    ClinicalResourceSchema::installV29(*db);
    insert(rowOf(imageEnvelope(QStringLiteral("img-1"), QStringLiteral("tenant-a"), QStringLiteral("P1"))));
    EXPECT_EQ(thrownMessage<StateError>([&] { rebuilder(gallery()).rebuildRestored(); }),
              QStringLiteral("clinical_resource_projection_state_schema_invalid"));

    // A state row written without the six fraction digits.
    db->execute(QStringLiteral("DROP TABLE clinical_resource_projection_state"));
    // The table is created by hand with the expected columns but no constraints, so malformed
    // values can be stored and reach the code that reads them.
    db->execute(QStringLiteral("CREATE TABLE clinical_resource_projection_state (projection_id TEXT PRIMARY KEY, "
                               "version INTEGER, completed_at TEXT, source_root TEXT)"));
    db->execute(QStringLiteral("INSERT INTO clinical_resource_projection_state VALUES "
                               "('dental-image-gallery-v1', 1, '2024-01-02T03:04:05Z', 'root')"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { rebuilder(gallery()).rebuildRestored(); }),
              QStringLiteral("Projection timestamp is not canonical UTC."));
    // The timestamp is repaired in the same statement that breaks the version, so the next read
    // gets past the time and fails on the version alone.
    db->execute(QStringLiteral("UPDATE clinical_resource_projection_state SET completed_at = "
                               "'2024-01-02T03:04:05.000000Z', version = 0"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalResourceProjectionStateStore(*db).read(QStringLiteral("dental-image-gallery-v1")); }),
              QStringLiteral("Projection version must be positive."));
    // A malformed id from the caller raises ArgumentError, whereas malformed stored values raise
    // FormatError.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { ClinicalResourceProjectionStateStore(*db).read(QStringLiteral(" x")); }),
              QStringLiteral("Must be non-empty and trimmed."));
}

namespace {

// How a restored projection's rebuild ended: the family type it arrived as and its code.
std::string projectionOutcome(const std::function<void()>& rebuild)
{
    // The general handler comes last so that the two projection types are matched first. A run
    // that throws nothing returns "rebuilt", which equals none of the expected outcomes and so
    // fails its case.
    try {
        rebuild();
    } catch (const ClinicalResourceProjectionUnavailable& e) {
        return std::string("unavailable ") + e.what();
    } catch (const ClinicalResourceProjectionInvalid& e) {
        return std::string("invalid ") + e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected ") + e.what();
    }
    return "rebuilt";
}

}  // namespace

// Every way a restored projection cannot be rebuilt arrives as one of the projection family's two
// types, which is what blocks a restore; each keeps its code.
TEST_F(ClinicalResourceRestore, EachRebuildFailureArrivesAsAProjectionTypeWithItsCode)
{
    // The timestamp has all six fraction digits and the version is positive, so reading this row
    // is not what fails in the cases that use it. It needs the four-column state table.
    const QString galleryState = QStringLiteral("INSERT INTO clinical_resource_projection_state VALUES "
                                                "('dental-image-gallery-v1', 1, '2024-01-02T03:04:05.000000Z', 'root')");
    const auto image = [&](const char* id) {
        insert(rowOf(imageEnvelope(QString::fromLatin1(id), QStringLiteral("tenant-a"), QStringLiteral("P1"))));
    };
    // The arrange functions reach the database through the fixture when they run, so they act on
    // the file opened for their own case. Malformed stored values are expected as "invalid"; a
    // missing table, rebuilder or supported layout or version is expected as "unavailable".
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool withDispatcher;
        const char* outcome;
    } cases[] = {
        {"resources without a state table",
         [&] {
             installSchema();
             image("img-1");
             db->execute(QStringLiteral("DROP TABLE clinical_resource_projection_state"));
         },
         true, "unavailable clinical_resource_projection_state_unavailable"},
        {"resources without a rebuilder",
         [&] {
             installSchema();
             image("img-1");
         },
         false, "unavailable clinical_resource_projection_rebuilder_unavailable"},
        {"a state with no source table",
         [&] {
             // The state table is created by hand because the schema installer would create the
             // resource table too, and this case needs that one absent.
             db->execute(QStringLiteral("CREATE TABLE clinical_resource_projection_state (projection_id TEXT PRIMARY KEY, "
                                        "version INTEGER, completed_at TEXT, source_root TEXT)"));
             db->execute(galleryState);
         },
         true, "unavailable clinical_resource_projection_source_unavailable"},
        {"a state the dispatcher does not serve",
         [&] {
             installSchema();
             // No resource is inserted: a recorded state alone is enough to require a rebuild.
             db->execute(QStringLiteral("INSERT INTO clinical_resource_projection_state VALUES "
                                        "('dental-chart-v1', 1, '2024-01-02T03:04:05.000000Z', 'root')"));
         },
         true, "unavailable clinical_resource_projection_rebuilder_unavailable"},
        {"an older key/value state table over resources",
         [&] {
             ClinicalResourceSchema::installV29(*db);
             // The installer has just created the current layout, which must go before a table of
             // the same name can be made in the old one.
             db->execute(QStringLiteral("DROP TABLE clinical_resource_projection_state"));
             db->execute(QStringLiteral("CREATE TABLE clinical_resource_projection_state (key TEXT PRIMARY KEY, value TEXT)"));
             image("img-1");
         },
         true, "unavailable clinical_resource_projection_state_schema_invalid"},
        {"a projection id that is not text",
         [&] {
             ClinicalResourceSchema::installV29(*db);
             db->execute(QStringLiteral("DROP TABLE clinical_resource_projection_state"));
             // Columns without a declared type keep the number 7 as an integer. A TEXT column
             // would convert it to the string '7', and the case would no longer test a non-text
             // id.
             db->execute(QStringLiteral("CREATE TABLE clinical_resource_projection_state (projection_id, version, "
                                        "completed_at, source_root)"));
             db->execute(QStringLiteral("INSERT INTO clinical_resource_projection_state VALUES "
                                        "(7, 1, '2024-01-02T03:04:05.000000Z', 'root')"));
         },
         true, "invalid clinical_resource_projection_state_invalid"},
        {"a source row whose id is not canonical",
         [&] {
             installSchema();
             image("img-1");
             // The row is stored in proper form first, and the trailing space is then added
             // directly in SQL.
             db->execute(QStringLiteral("UPDATE clinical_resources SET id = 'img-1 '"));
             db->execute(galleryState);
         },
         true, "invalid clinical_resource_projection_source_invalid"},
        {"a newer schema version the gallery cannot read",
         [&] {
             installSchema();
             // The tenant and schema name still match the gallery's source, so the row is not
             // passed over: its version 2 stops the rebuild.
             insert(rowOf(with(imageEnvelope(QStringLiteral("img-2"), QStringLiteral("tenant-a"), QStringLiteral("P1")),
                               QStringLiteral("schema_version"), 2)));
             db->execute(galleryState);
         },
         true, "unavailable clinical_resource_projection_schema_unsupported"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, case-1.db and onwards, so tables dropped or reshaped by one
        // case cannot affect the next. The previous handle is closed before it is replaced.
        db->close();
        DatabaseOpenOptions options;
        options.singleInstance = false;
        db = factory.open(dir.filePath(QStringLiteral("case-%1.db").arg(++n)), std::move(options));
        c.arrange();
        EXPECT_EQ(projectionOutcome([&] {
                      (c.withDispatcher ? rebuilder(gallery()) : ClinicalResourceProjectionRebuilder(*db)).rebuildRestored();
                  }),
                  c.outcome);
    }
}
