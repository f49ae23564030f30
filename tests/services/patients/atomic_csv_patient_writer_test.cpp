/*
 * Checks the CSV patient writer against the fixture's store. The writer asks a callback for the
 * active sync batch, and the fixture answers with its active pointer, so a test sets that pointer
 * inside commitBatch and clears it before the batch ends. Rows go in through upsert on the batch's
 * own transaction, and their search rows follow when flushSearchRows is called. The tests compare
 * the tables and the outbox with those of ordinary patient commits, and cover refused, failed and
 * discarded writes.
 */
#include "services/patients/atomic_csv_patient_writer.h"

#include "patient_store_fixture.h"
#include "runtime/halvyra_error.h"
#include "support/thrown_message.h"

#include <QDir>

using namespace patienttest;

namespace {

class AtomicCsvPatientWriterTest : public PatientStoreTest {
protected:
    void SetUp() override
    {
        PatientStoreTest::SetUp();
        // The base set-up comes first because the writer is built on its records(). The lambda
        // reads active when it is called, so a batch opened later is seen without building a new
        // writer.
        writerPtr = std::make_unique<AtomicCsvPatientWriter>(records(), [this] { return active; });
    }
    // Not owned, and null while no batch is open. It points at a batch that exists only inside the
    // commitBatch callback, so it must not be used after that call.
    SyncMutationBatch* active = nullptr;
    std::unique_ptr<AtomicCsvPatientWriter> writerPtr;
    AtomicCsvPatientWriter& writer() { return *writerPtr; }

    // Runs body inside one batch of the store, the writer's active batch meanwhile.
    void inBatch(const std::function<void(SyncMutationBatch&)>& body)
    {
        device->store->commitBatch<int>([&](SyncMutationBatch& batch) {
            active = &batch;
            try {
                body(batch);
            } catch (...) {
                // Cleared before the exception goes on, or a later write would find a pointer to a
                // batch already ended. The rethrow is what lets commitBatch roll the batch back.
                active = nullptr;
                throw;
            }
            active = nullptr;
            return 0;
        });
    }
};

TEST_F(AtomicCsvPatientWriterTest, RefusesWritesOutsideTheActiveBatch)
{
    const JsonObject row{{QStringLiteral("patient_number"), "P12"}, {QStringLiteral("patient_name"), "Asha Rao"}};
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { (void)writer().upsert(db(), row); }),
              QStringLiteral("CSV patient writes require the active sync batch."));
    // A batch is active, but on another clinic database than the executor handed in.
    QDir(dir.path()).mkpath(QStringLiteral("other"));
    Device other(factory, dir.path() + QStringLiteral("/other"), QStringLiteral("dev-b2"), clock);
    EXPECT_EQ(thrownMessage<HalvyraError>([&] {
                  other.store->commitBatch<int>([&](SyncMutationBatch& batch) {
                      // The active batch is the other device's while db() is the first device's
                      // database; that mismatch alone must refuse the write.
                      active = &batch;
                      (void)writer().upsert(db(), row);
                      return 0;
                  });
              }),
              QStringLiteral("CSV patient writes require the active sync batch."));
    // The exception left the callback before anything could reset the pointer, so it is cleared by
    // hand.
    active = nullptr;
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 0);
}

TEST_F(AtomicCsvPatientWriterTest, CreatesThenUpdatesUnderTheSameNumberWithOneEventEach)
{
    PatientWriteResult first, second;
    inBatch([&](SyncMutationBatch& b) {
        // The bare 12 is stored as P12, which is why the second batch, giving P12, meets the same
        // row.
        first = writer().upsert(b.transaction(), JsonObject{{QStringLiteral("patient_number"), "12"},
                                                          {QStringLiteral("patient_name"), "Asha Rao"}});
    });
    EXPECT_TRUE(first.created);
    EXPECT_EQ(first.patientId, QStringLiteral("P12"));
    inBatch([&](SyncMutationBatch& b) {
        second = writer().upsert(b.transaction(), JsonObject{{QStringLiteral("patient_number"), "P12"},
                                                           {QStringLiteral("patient_name"), "Asha R. Rao"}});
    });
    EXPECT_FALSE(second.created);
    EXPECT_EQ(second.rowId, first.rowId);
    EXPECT_EQ(second.payload.value(QStringLiteral("patient_name")).toString(), QStringLiteral("Asha R. Rao"));
    EXPECT_EQ(device->outbox(QStringLiteral("patient"), QStringLiteral("upsert")), 2);
}

TEST_F(AtomicCsvPatientWriterTest, AFailedRowRollsTheWholeBatchBack)
{
    // The first row is good; the blank number of the second then throws, and the first row and its
    // event must go with it.
    EXPECT_ANY_THROW(inBatch([&](SyncMutationBatch& b) {
        (void)writer().upsert(b.transaction(), JsonObject{{QStringLiteral("patient_number"), "P1"},
                                                        {QStringLiteral("patient_name"), "Ravi"}});
        (void)writer().upsert(b.transaction(), JsonObject{{QStringLiteral("patient_number"), "  "},
                                                        {QStringLiteral("patient_name"), "Meena"}});
    }));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 0);
    EXPECT_EQ(device->outbox(), 0);
}

// The import's way of writing (one batch holding its clock and sequence rows, search rows
// written per page) stores byte for byte what one ordinary patient commit per row stores: the
// rows, the events with their ids, versions, sequences, payload texts and hashes, the entity
// states, the clock and sequence rows and both search projections.
TEST_F(AtomicCsvPatientWriterTest, TheImportPathStoresWhatOneCommitPerPatientStores)
{
    // The rows cover a line break in a field, a bare number (15) with a name outside Latin script,
    // a second write to P12 within the batch, and a suffixed number with its own display number.
    const QList<JsonObject> rows{
        {{QStringLiteral("patient_number"), "P12"}, {QStringLiteral("patient_name"), "Asha Rao"},
         {QStringLiteral("mobile_number"), "9810012345"}, {QStringLiteral("address"), "12 MG Road\nWard 4"}},
        {{QStringLiteral("patient_number"), "15"}, {QStringLiteral("patient_name"), QString::fromUtf16(u"\u0930\u093e\u092e")},
         {QStringLiteral("city"), "Pune"}},
        {{QStringLiteral("patient_number"), "P12"}, {QStringLiteral("patient_name"), "Asha R. Rao"},
         {QStringLiteral("remarks"), "knee pain"}},
        {{QStringLiteral("patient_number"), "P20-ABCDEFGH"}, {QStringLiteral("display_number"), "P20"},
         {QStringLiteral("patient_name"), "Meena"}}};
    // Two rows at the same instant (the logical part moves), the others a millisecond apart.
    const auto timeOf = [](qsizetype i) { return Instant::fromMillis(1'717'000'000'123 + (i < 2 ? 0 : i)); };
    const auto dump = [](Database& d) {
        QStringList out;
        for (const char* sql :
             {"SELECT * FROM patients ORDER BY id", "SELECT * FROM drive_outbox ORDER BY v2_sequence",
              "SELECT * FROM sync_entity_state ORDER BY entity_type, entity_id", "SELECT * FROM sync_clock",
              "SELECT * FROM sync_local_sequences", "SELECT * FROM sync_logical_clock",
              "SELECT rowid, patient_name, mobile_number FROM patients_search ORDER BY rowid",
              "SELECT entity_type, entity_id, patient_id, title, subtitle, occurred_at, haystack FROM clinical_search_index "
              "ORDER BY entity_type, entity_id"})
            for (const auto& row : d.query(QString::fromLatin1(sql))) {
                QStringList cells;
                for (qsizetype i = 0; i < row.size(); ++i) {
                    const SqlValue& v = row.at(i);
                    // Null is written apart from empty text, and blobs go in as hex, so that a
                    // difference in either shows in the comparison.
                    cells.append(v.isNull() ? QStringLiteral("<null>")
                                 : v.type() == SqlValue::Type::Blob ? QString::fromLatin1(v.blob().toHex())
                                                                    : v.toText());
                }
                out.append(cells.join(u'|'));
            }
        return out.join(u'\n');
    };

    QDir(dir.path()).mkpath(QStringLiteral("slow"));
    // The same device id and clock as the fixture's device, as otherwise the stored events would
    // differ by origin and time alone.
    Device slow(factory, dir.path() + QStringLiteral("/slow"), QStringLiteral("dev-a1"), clock);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Rows 0 and 1 are written at 1717000000123, row 2 at 1717000000125 and row 3 at
        // 1717000000126; the import below sets the same times.
        clock->set(timeOf(i));
        SyncStoredRow f;
        for (const auto& [k, v] : rows.at(i))
            f.insert(k, v);
        ASSERT_TRUE(slow.records->upsertPatient(f));
    }

    device->store->commitBatch<int>([&](SyncMutationBatch& batch) {
        // Called before the first upsert, so that the whole batch works on the held clock and
        // sequence rows.
        batch.holdCounterRows();
        active = &batch;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            clock->set(timeOf(i));
            (void)writer().upsert(batch.transaction(), rows.at(i));
        }
        // Runs after the last row and within the same transaction: search rows wait for this call,
        // and without it the two dumps would differ.
        writer().flushSearchRows(batch.transaction());
        active = nullptr;
        return 0;
    });
    const QString imported = dump(db());
    EXPECT_EQ(imported, dump(*slow.db));
    // Four writes give four events though there are only three patients, P12 being written twice.
    EXPECT_EQ(device->outbox(), 4);
}

// A write whose event turns out an exact duplicate of a queued one is discarded with it (its row
// rolled back): the page's search rows then leave it out and keep the others of the page.
TEST_F(AtomicCsvPatientWriterTest, ADiscardedDuplicateWriteGetsNoSearchRows)
{
    const JsonObject asha{{QStringLiteral("patient_number"), "P30"}, {QStringLiteral("patient_name"), "Asha Rao"}};
    const auto importRows = [&](const QList<JsonObject>& rows) {
        device->store->commitBatch<int>([&](SyncMutationBatch& batch) {
            batch.holdCounterRows();
            active = &batch;
            for (qsizetype i = 0; i < rows.size(); ++i) {
                // Row 0 gets 1717000000123 in each import, so Asha's second write falls on the
                // same instant as her first.
                clock->set(Instant::fromMillis(1'717'000'000'123 + i));  // a later row, a later version
                (void)writer().upsert(batch.transaction(), rows.at(i));
            }
            writer().flushSearchRows(batch.transaction());
            active = nullptr;
            return 0;
        });
    };
    importRows({asha});
    // The same write again at the same instant from a clock row put back: the same event.
    db().execute(QStringLiteral("DELETE FROM sync_clock"));
    // Rows and search entries go but the outbox stays: the queued event of the first import is
    // what the next one duplicates.
    db().execute(QStringLiteral("DELETE FROM patients"));
    db().execute(QStringLiteral("DELETE FROM patients_search"));
    db().execute(QStringLiteral("DELETE FROM clinical_search_index"));
    importRows({asha, JsonObject{{QStringLiteral("patient_number"), "P31"}, {QStringLiteral("patient_name"), "Ravi"}}});
    // One event from the first import and one for P31; the repeated P30 adds none.
    EXPECT_EQ(device->outbox(), 2);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_number = 'P30'")), 0);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM clinical_search_index WHERE entity_id = 'P30'")), 0);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM clinical_search_index WHERE entity_id = 'P31'")), 1);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients_search")), 1);
}

}  // namespace
