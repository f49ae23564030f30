/*
 * Checks the waitlist as it is stored on a device: entries are kept as documents of type
 * "waitlist", queued for sync, read back, and matched to a free slot. WaitlistStore writes through
 * LocalDocumentStore and takes its database, session binding and opt-out list from the outreach
 * fixture. Tests change the fixture's state, such as whether the device is open or the binding
 * current, to see the store refuse. Ranking also reads the message log, to find who has already
 * been offered the slot.
 */
#include "services/appointments/waitlist_store.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "services/media/local_document_store.h"
#include "services/outreach/outreach_fixture.h"

using namespace outreachtest;

namespace {

// The waitlist over one device: its local documents, message logs and opt-out list.
class WaitlistStoreTest : public OutreachTest {
protected:
    void SetUp() override
    {
        // The base class has to run first, because the lines below use the clock, device and out
        // that it provides.
        OutreachTest::SetUp();
        clock->setLocal(2025, 3, 10, 9);  // a Monday
        LocalDocumentStore::Dependencies d;
        // The device is looked at on each call, so a test can close it after the stores have been
        // built and they then get no database.
        d.database = [this]() -> std::shared_ptr<Database> { return device->open ? device->db : nullptr; };
        d.readBindingGeneration = [] { return std::uint64_t(1); };
        d.lifecycle = [this] {
            return std::make_shared<const LocalMutationLifecycle>(
                LocalMutationLifecycle{device->store, {patienttest::kTenant}, {}});
        };
        d.acceptedMediaStorageKeys = [] { return QStringList(); };
        d.currentStorageKey = [] { return QString(); };
        d.toLocalPath = [](const QString& p) { return p; };
        d.toRelativePath = [](const QString& p) { return p; };
        d.clock = clock;
        d.eventBus = &device->bus;
        documents = std::make_unique<LocalDocumentStore>(d);
        WaitlistStore::Dependencies w;
        w.database = d.database;
        w.captureBinding = [this] { return out->binding(); };
        // This is a plain pointer, so documents must outlive store.
        w.documents = documents.get();
        w.consent = out->limits.get();
        w.clock = clock;
        store = std::make_unique<WaitlistStore>(w);
    }
    void TearDown() override
    {
        // Objects go in the reverse order of their building: store points to documents, and
        // documents points to the event bus of the device that the base class looks after.
        store.reset();
        documents.reset();
        OutreachTest::TearDown();
    }
    WaitlistEntry add(const QString& patient, const QString& mobile, QSet<int> days = {}, TimeBand band = TimeBand::any)
    {
        auto e = store->add(std::nullopt, patient, QStringLiteral("Name ") + patient, mobile, QStringLiteral(" note "),
                            days, band);
        EXPECT_TRUE(e);
        // A refused add has been reported just above. The empty entry lets the test go on without
        // reading an optional that has no value.
        return e.value_or(WaitlistEntry{});
    }
    static QStringList patients(const QList<WaitlistMatch>& matches)
    {
        QStringList out;
        for (const auto& m : matches)
            out << m.entry.patientId;
        return out;
    }

    std::unique_ptr<LocalDocumentStore> documents;
    std::unique_ptr<WaitlistStore> store;
};

}  // namespace

TEST_F(WaitlistStoreTest, EntriesAreSyncedDocumentsReadOldestFirstWhileWaiting)
{
    const WaitlistEntry first = add(QStringLiteral(" P1 "), QStringLiteral("9876543210"), {1}, TimeBand::morning);
    EXPECT_EQ(first.patientId, QStringLiteral("P1"));
    EXPECT_EQ(first.note, QStringLiteral("note"));
    // Adding one entry queues one document for sync.
    EXPECT_EQ(device->outbox(QStringLiteral("document"), QStringLiteral("upsert")), 1);
    const auto row = documents->getDocumentById(first.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value(QStringLiteral("doc_type")).json().toString(), QStringLiteral("waitlist"));
    EXPECT_EQ(row->value(QStringLiteral("file_name")).json().toString(), QStringLiteral("Waitlist: Name  P1"));  // the name as given, trimmed
    EXPECT_EQ(row->value(QStringLiteral("file_content")).json().toString(), QString::fromUtf8(first.toJsonText()));

    // A minute between the two entries gives them different creation times, so that oldest first
    // is a definite order.
    clock->set(clock->now().plusSeconds(60));
    const WaitlistEntry second = add(QStringLiteral("P2"), QStringLiteral("9876500000"));
    // Written straight to the table, this row has the waitlist type but content that is not JSON.
    // With a date in 2020 it would come first if it were read; instead it is passed over and the
    // other entries still appear.
    db().execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, file_content, "
                                "created_at) VALUES ('junk', 'P3', 'text_payload', 'x', 'waitlist', '{not json', '2020-01-01')"));
    QStringList order;
    for (const auto& e : store->waiting())
        order << e.patientId;
    EXPECT_EQ(order, (QStringList{QStringLiteral("P1"), QStringLiteral("P2")}));

    EXPECT_TRUE(store->fulfil(first));
    order.clear();
    for (const auto& e : store->waiting())
        order << e.patientId;
    EXPECT_EQ(order, (QStringList{QStringLiteral("P2")}));
    // Two adds and one fulfil make three: fulfilling saves the document again rather than deleting
    // it. The row inserted by SQL queued nothing.
    EXPECT_EQ(device->outbox(QStringLiteral("document"), QStringLiteral("upsert")), 3);

    // A patient id of spaces is empty once trimmed, and an entry without a patient is refused.
    EXPECT_FALSE(store->add(std::nullopt, QStringLiteral("   "), QString(), QString(), QString(), {}, TimeBand::any));
    // Once the captured binding is no longer current, both writes are refused.
    out->current = false;
    EXPECT_FALSE(store->add(std::nullopt, QStringLiteral("P4"), QString(), QString(), QString(), {}, TimeBand::any));
    EXPECT_FALSE(store->fulfil(second));
    device->open = false;
    // With the device closed, reading gives an empty list rather than an error.
    EXPECT_TRUE(store->waiting().isEmpty());
}

TEST_F(WaitlistStoreTest, CandidatesLeaveOutOfferedOptedOutAndUnreadableMobiles)
{
    add(QStringLiteral("P1"), QStringLiteral("9876543210"), {1}, TimeBand::morning);
    add(QStringLiteral("P2"), QStringLiteral("9876500001"));
    add(QStringLiteral("P3"), QStringLiteral("9876500002"));
    add(QStringLiteral("P4"), QStringLiteral("12-34"));  // not a phone: skipped, not fatal
    add(QStringLiteral("P5"), QString());
    // The number was entered as 9876500002 and is opted out with a country code and spaces. P3 is
    // still left out, so the two forms are matched as one phone.
    out->limits->commitMessagingOptOutMutation(true, QStringLiteral("+91 98765 00002"));
    const QString slotKey = QStringLiteral("appt-9");
    EXPECT_EQ(WaitlistStore::offerMessageType(QStringLiteral("abc")), QStringLiteral("waitlist_offer:abc"));
    // An offer is remembered through the message log: the slot key is part of the message type,
    // which is how offeredFor finds the patients for one slot.
    out->logs->logMessageOpened(QStringLiteral("P2"), WaitlistStore::offerMessageType(slotKey), out->binding());
    const QSet<QString> offered = store->offeredFor(slotKey);
    EXPECT_EQ(offered, (QSet<QString>{QStringLiteral("P2")}));

    QStringList logged;
    DebugLog::setEnabled(true);
    DebugLog::setSink([&](const QString& line) { logged << line; });
    const auto matches = store->forSlot(offered, ClinicDateTime::local(2025, 3, 17, 10, 0), true);
    // The sink writes to the local list above, so it is removed before the checks, one of which
    // can end the test early.
    DebugLog::setSink(nullptr);
    DebugLog::setEnabled(false);
    EXPECT_EQ(patients(matches), (QStringList{QStringLiteral("P1")}));
    ASSERT_EQ(matches.size(), 1);
    // 17 March 2025 is a Monday and 10:00 is in the morning: 40 points for the day and 20 for the
    // band, with nothing for waiting, as the entry was added today.
    EXPECT_EQ(matches[0].score, 60);
    // P4 alone is logged. P5 has no number at all and is dropped without a line. The next check
    // makes sure that the log does not contain the number itself.
    EXPECT_EQ(logged.filter(QStringLiteral("waitlist_mobile_invalid")).size(), 1);
    EXPECT_TRUE(logged.filter(QStringLiteral("12-34")).isEmpty());

    // An unreadable opt-out list is never read as empty: the ranking fails.
    db().execute(QStringLiteral("UPDATE device_settings SET value = '{' WHERE key = 'messaging_opt_out_v1'"));
    // Falling back to an empty list would offer the slot to people who asked not to be messaged,
    // so the error reaches the caller.
    EXPECT_THROW(store->forSlot({}, ClinicDateTime::local(2025, 3, 17, 10, 0), true), FormatError);
}
