/*
 * Checks the listing, counting and clearing of sync_quarantine rows, and the key listings of
 * patients, documents and bills, on small tables made by hand. The quarantine rows fall into two
 * families by transport: drive_outbox is the outbound one, and the rest, a null transport
 * included, is inbound. The views are given a function that returns the database instead of the
 * database itself, so a null result is a case they must handle.
 */
#include "services/local_db/local_db_sync_quarantine_views.h"

#include "services/local_db/local_db_test_support.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class LocalDbSyncQuarantineViewsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Plain options leave the file without the clinic schema, so the tables below hold just
        // the columns these tests need.
        db = factory.open(dir.filePath("clinic.db"), local_db_test::plainOptions());
        db->execute("CREATE TABLE sync_quarantine (quarantine_id TEXT PRIMARY KEY, event_id TEXT, transport TEXT, "
                    "source_ref TEXT, error_code TEXT, attempt_count INTEGER, first_seen_at TEXT, last_attempt_at TEXT, "
                    "next_attempt_at TEXT, status TEXT)");
        db->execute("CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_number TEXT, updated_at TEXT, deleted_at TEXT)");
        db->execute("CREATE TABLE local_documents (id TEXT PRIMARY KEY, deleted_at TEXT)");
        db->execute("CREATE TABLE bills (id TEXT PRIMARY KEY)");
    }
    // Transport and status are SqlValue so that a test can pass null for them. The attempt count
    // is fixed at 1 and the columns not named stay null.
    void row(const QString& id, const SqlValue& transport, const SqlValue& status, const QString& lastAttempt)
    {
        db->execute("INSERT INTO sync_quarantine (quarantine_id, transport, status, last_attempt_at, attempt_count) VALUES "
                    "(?, ?, ?, ?, 1)",
                    {id, transport, status, lastAttempt});
    }
    static QStringList ids(const QList<JsonObject>& rows)
    {
        QStringList out;
        for (const JsonObject& r : rows)
            out << r.value("quarantine_id").toString();
        return out;
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    // The lambda reads db each time it is called, so the views can be built here, while db is
    // still null and SetUp has not run.
    LocalDbSyncQuarantineViews views{[this] { return db; }};
};

TEST_F(LocalDbSyncQuarantineViewsTest, TheTwoFamiliesAreListedCountedAndClearedApart)
{
    // Inbound: a row without a transport, open rows of three transports, closed ones.
    row("in-null", nullptr, nullptr, "2024-05-01T09:00:01.000Z");
    row("in-lan", "lan", "pending", "2024-05-01T09:00:03.000Z");
    row("in-drive", "drive_event", "needs_attention", "2024-05-01T09:00:02.000Z");
    row("in-setting", "supabase_setting", "resolved", "2024-05-01T09:00:04.000Z");
    row("in-super", "lan", "superseded", "2024-05-01T09:00:05.000Z");
    // Drive outbox: 25 open rows and a resolved one.
    for (int i = 0; i < 25; ++i)
        row(QStringLiteral("out-%1").arg(i, 2, 10, QChar(u'0')), "drive_outbox", i % 2 ? SqlValue("pending") : SqlValue(),
            QStringLiteral("2024-05-01T10:00:%1.000Z").arg(i, 2, 10, QChar(u'0')));
    row("out-resolved", "drive_outbox", "resolved", "2024-05-01T11:00:00.000Z");

    // Newest attempt first: seconds 03, 02 and 01. The closed rows at 04 and 05 are later still
    // but are left out.
    EXPECT_EQ(ids(views.listInboundQuarantine()), (QStringList{"in-lan", "in-drive", "in-null"}));
    EXPECT_EQ(views.getInboundQuarantineCount(), 3);
    const auto outbound = views.listDriveOutboxQuarantine();
    // Without an argument the list stops at 20 rows, while the count below covers all 25.
    ASSERT_EQ(outbound.size(), 20);
    EXPECT_EQ(outbound.first().value("quarantine_id").toString(), "out-24");  // newest attempt first
    EXPECT_EQ(outbound.first().value("attempt_count").toInteger(), 1);
    EXPECT_EQ(views.listDriveOutboxQuarantine(3).size(), 3);
    EXPECT_EQ(views.getDriveOutboxQuarantineCount(), 25);

    // Clearing deletes every inbound row, closed ones too, and no Drive outbox row.
    EXPECT_EQ(views.clearInboundQuarantine(), 5);
    EXPECT_EQ(views.getInboundQuarantineCount(), 0);
    // The 25 open outbox rows and the resolved one are left.
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM sync_quarantine").toInteger(), 26);
}

TEST_F(LocalDbSyncQuarantineViewsTest, TheKeyListingsIncludeDeletedRows)
{
    db->execute("INSERT INTO patients (patient_number, updated_at, deleted_at) VALUES ('P1-7K3M9QXD', "
                "'2024-05-01T09:00:00.000Z', NULL), ('P2-7K3M9QXD', NULL, '2024-05-01T09:00:00.000Z')");
    db->execute("INSERT INTO local_documents (id, deleted_at) VALUES ('doc-1', NULL), ('doc-2', 'x')");
    db->execute("INSERT INTO bills (id) VALUES ('B-1')");
    QStringList numbers = views.getAllPatientNumbers();
    numbers.sort();
    // Each entry is the chart number, a colon and updated_at, with the word null for a missing
    // time. P2 is deleted and still listed. The list was sorted first, so the order of the query
    // does not matter.
    EXPECT_EQ(numbers, (QStringList{"P1-7K3M9QXD:2024-05-01T09:00:00.000Z", "P2-7K3M9QXD:null"}));
    QStringList docs = views.getAllDocumentIds();
    docs.sort();
    EXPECT_EQ(docs, (QStringList{"doc-1", "doc-2"}));
    EXPECT_EQ(views.getAllBillIds(), QStringList{"B-1"});
}

TEST_F(LocalDbSyncQuarantineViewsTest, WithNoDatabaseOpenEverythingIsEmpty)
{
    // A null pointer stands for no open database: the lists are empty, the counts are 0, and
    // clearing reports 0 deleted rows instead of throwing.
    LocalDbSyncQuarantineViews closed{[] { return std::shared_ptr<Database>(); }};
    EXPECT_TRUE(closed.listDriveOutboxQuarantine().isEmpty());
    EXPECT_TRUE(closed.listInboundQuarantine().isEmpty());
    EXPECT_EQ(closed.getDriveOutboxQuarantineCount(), 0);
    EXPECT_EQ(closed.getInboundQuarantineCount(), 0);
    EXPECT_EQ(closed.clearInboundQuarantine(), 0);
    EXPECT_TRUE(closed.getAllPatientNumbers().isEmpty());
    EXPECT_TRUE(closed.getAllDocumentIds().isEmpty());
    EXPECT_TRUE(closed.getAllBillIds().isEmpty());
}

}  // namespace
