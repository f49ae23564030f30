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
        writerPtr = std::make_unique<AtomicCsvPatientWriter>(records(), [this] { return active; });
    }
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
                      active = &batch;
                      (void)writer().upsert(db(), row);
                      return 0;
                  });
              }),
              QStringLiteral("CSV patient writes require the active sync batch."));
    active = nullptr;
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 0);
}

TEST_F(AtomicCsvPatientWriterTest, CreatesThenUpdatesUnderTheSameNumberWithOneEventEach)
{
    PatientWriteResult first, second;
    inBatch([&](SyncMutationBatch& b) {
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
    EXPECT_ANY_THROW(inBatch([&](SyncMutationBatch& b) {
        (void)writer().upsert(b.transaction(), JsonObject{{QStringLiteral("patient_number"), "P1"},
                                                        {QStringLiteral("patient_name"), "Ravi"}});
        (void)writer().upsert(b.transaction(), JsonObject{{QStringLiteral("patient_number"), "  "},
                                                        {QStringLiteral("patient_name"), "Meena"}});
    }));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 0);
    EXPECT_EQ(device->outbox(), 0);
}

}  // namespace
