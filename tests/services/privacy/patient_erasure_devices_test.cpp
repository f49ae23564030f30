// One erasure on three encrypted devices of a clinic. A files a patient with a photo, a document,
// a bill, a visit, a rating and messages; B and C take A's events. A erases the patient; B
// replays A's events through applySyncEvent and ends with exactly A's rows. C, offline, edits the
// patient and reconnects: its edit is held back everywhere and written in erased form, nothing
// of the patient comes back, and a new registration under the erased number is refused.

#include "support/media_clinic_device.h"

#include "erasable_patient.h"

#include "app/local_db_composition.h"
#include "runtime/halvyra_error.h"
#include "screens/patients/patient_screens_environment.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/media/media_test_environment.h"
#include "services/privacy/erasure_receipt.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention_service.h"

#include <QBuffer>
#include <QImage>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace patient_erasure_devices_test {
using media_clinic::deliver;
using media_clinic::Device;
using media_clinic::kTenant;
using media_clinic::Peers;

QByteArray jpeg()
{
    QImage image(48, 48, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

class PatientErasureDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock->set(Instant::fromUtc(2020, 3, 1, 4, 30, 0));
        a = std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA1234"), clock, peers, nullptr);
        b = std::make_unique<Device>(dir.path() + QStringLiteral("/b"), QStringLiteral("DEVB5678"), clock, peers, nullptr);
        c = std::make_unique<Device>(dir.path() + QStringLiteral("/c"), QStringLiteral("DEVC9012"), clock, peers, nullptr);
        for (Device* d : {a.get(), b.get(), c.get()}) {
            // The program's erasure seams, with its scheduler's timer and wakes left out.
            LocalDbPatientErasure::Seams seams = LocalDbComposition::patientErasureSeams(*d->service);
            seams.timerFactory = {};
            seams.runWake = [](std::function<void()> wake) { wake(); };
            d->service->patientErasure().configure(std::move(seams));
        }
    }
    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone();
        c.reset();
        b.reset();
        a.reset();
    }
    void exchange(Device& from, Device& to)
    {
        deliver(from, to, peers, clock);
        to.settle();
        // As the program's apply hook does once a batch of events is in.
        to.service->patientErasure().drainPatientErasureMediaQueue();
    }
    ErasureReceipt erase(Device& d, const QString& number)
    {
        return PatientErasure(*d.service, [&d](const QString& n) {
                   return RetentionService::statusForDatabase(*d.db(), n, {kTenant});
               }).erase(number);
    }
    // A files a patient with a photo and a scanned document besides the rest of a visit.
    QString fileAPatientOnA()
    {
        const QString number = a->registerWithPhoto(QStringLiteral("Asha Rao"), jpeg());
        PatientScreensWiring::forLocalDb(*a->service).fileDocument(number, jpeg(), QStringLiteral("x-ray of 36"));
        erasable_patient::fileVisitRows(*a->service, number, QStringLiteral("Asha Rao"));
        return number;
    }
    qint64 liveTraces(Device& d, const QString& number) { return erasable_patient::liveTraces(*d.db(), number, "Asha"); }

    MediaStoreBinding media;
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234", "DEVB5678", "DEVC9012"});
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
    std::unique_ptr<Device> c;
};

TEST_F(PatientErasureDevicesTest, ErasedOnOneDeviceReplayedOnTwoAndHeldBackEverywhere)
{
    const QString number = fileAPatientOnA();
    exchange(*a, *b);
    exchange(*a, *c);
    ASSERT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM bills WHERE patientId = ? AND deleted_at IS NULL"), {number}), 1);
    ASSERT_EQ(liveTraces(*c, number), liveTraces(*a, number));

    // C is offline: its receptionist corrects the patient's name there.
    clock->set(Instant::fromUtc(2020, 3, 1, 5, 0, 0));
    SyncStoredRow edit;
    edit.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
    edit.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha R. Rao")));
    ASSERT_TRUE(c->service->patients().upsertPatient(edit));

    // A erases the patient: the receipt counts what was there.
    clock->set(Instant::fromUtc(2020, 3, 1, 6, 0, 0));
    const ErasureReceipt receipt = erase(*a, number);
    ASSERT_FALSE(receipt.reason) << receipt.reason->toStdString();
    EXPECT_EQ(receipt.visits, 1);
    EXPECT_EQ(receipt.bills, 1);
    EXPECT_EQ(receipt.documents, 2);
    EXPECT_EQ(receipt.ratings, 1);
    EXPECT_EQ(receipt.syncedMessages, 1);
    EXPECT_EQ(liveTraces(*a, number), 0);
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key = 'tombstone_patient_' || ?"), {number}),
              1);

    // B replays A's events: the same rows, state and queue as A.
    exchange(*a, *b);
    EXPECT_EQ(liveTraces(*b, number), 0);
    EXPECT_EQ(erasable_patient::differences(erasable_patient::erasureRows(*a->db(), number), erasable_patient::erasureRows(*b->db(), number)), "");

    // C reconnects: it takes A's erasure, and A and B take C's offline edit.
    exchange(*a, *c);
    exchange(*c, *a);
    exchange(*c, *b);
    for (Device* d : {a.get(), b.get(), c.get()}) {
        SCOPED_TRACE(d->id.toStdString());
        EXPECT_EQ(liveTraces(*d, number), 0);
        EXPECT_EQ(d->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name LIKE '%Asha%'")), 0);
        EXPECT_EQ(d->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_barriers WHERE patient_id = ?"), {number}), 1);
    }
    EXPECT_EQ(erasable_patient::differences(erasable_patient::erasureRows(*a->db(), number), erasable_patient::erasureRows(*b->db(), number)), "");
    EXPECT_EQ(erasable_patient::differences(erasable_patient::erasureRows(*a->db(), number), erasable_patient::erasureRows(*c->db(), number)), "");

    // A new registration under the erased number is refused on every device.
    for (Device* d : {a.get(), c.get()}) {
        SyncStoredRow again;
        again.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        again.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
        QString refusal = QStringLiteral("<accepted>");
        try {
            if (!d->service->patients().upsertPatient(again))
                refusal = QStringLiteral("<not saved>");
        } catch (const HalvyraError& e) {
            refusal = e.message();
        }
        EXPECT_EQ(refusal, QStringLiteral("patient_erased")) << d->id.toStdString();
    }
    EXPECT_EQ(liveTraces(*c, number), 0);
}

}  // namespace patient_erasure_devices_test
