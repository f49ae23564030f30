// The consent ledger over the encrypted clinic database with the program's record services:
// append-once writes and their equivalence test, conflicts, validation, authority refusals
// (also one that comes after the entry committed), the messaging opt-out follow-up, a caller's
// step in the entries' commit, and reading back with unreadable entries counted.

#include "app/local_db_composition.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/consent/consent_ledger.h"
#include "services/consent/consent_store.h"
#include "services/local_db/local_db_service.h"
#include "services/media/local_document_store.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/patients/patient_records.h"
#include "services/registry/external_url_launcher.h"
#include "storage/database.h"
#include "support/test_clinic_database.h"
#include "support/test_staff_roster.h"

#include <gtest/gtest.h>

namespace {

// Lets the record services be installed without a real launcher: each open request reports success
// and nothing is opened.
class NoUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl&) override { return true; }
};

class ConsentStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The services are installed before the consent store is fetched and before patients are
        // added, so the whole fixture works against one composed database.
        LocalDbComposition::installRecordServices(clinic.db(), std::make_shared<NoUrls>());
        store = clinic.documents().consent;
        // The two patients differ on purpose: P-1 has no mobile number and P-2 has one. The
        // messaging cases turn on that difference, so giving P-1 a number would change what they
        // prove.
        addPatient(QStringLiteral("P-1"), QString());
        addPatient(QStringLiteral("P-2"), QStringLiteral("9876543210"));
    }
    void addPatient(const QString& number, const QString& mobile)
    {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
        fields.insert(QStringLiteral("gender"), SyncStoredValue(QStringLiteral("Female")));
        // With no mobile number the key is left out of the row altogether, rather than stored as
        // an empty string.
        if (!mobile.isEmpty())
            fields.insert(QStringLiteral("mobile_number"), SyncStoredValue(mobile));
        clinic.db().patients().upsertPatient(fields);
    }
    // Counts rows straight from the documents table, independently of the store's own results, so
    // a refused or repeated write that still left a row would show up.
    qint64 consentDocuments()
    {
        return clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE doc_type = 'consent'"));
    }
    // Builds an event through prepare() without writing it. The instant is fixed, so the time part
    // of a file name can be predicted: 1,785,000,000,123,000 microseconds becomes 1785000000123
    // milliseconds.
    ConsentEvent event(ConsentPurpose purpose, bool granted, const QString& patient = QStringLiteral("P-1"))
    {
        return store->prepare(purpose, granted, ConsentMethod::verbal, QStringLiteral("2026-08-05"), QString(), patient,
                              Instant::fromMicros(1'785'000'000'123'000));
    }

    // Members are destroyed in reverse order, so this fixture's reference to the store is released
    // before the database it was taken from.
    TestClinicDatabase clinic;
    std::shared_ptr<ConsentStore> store;
    // The authority check that agrees whenever it is asked. Tests about refusals pass their own
    // callback instead.
    std::function<bool()> yes = [] { return true; };
};

}  // namespace

TEST_F(ConsentStoreTest, TheSameEventIsOneEntryAndAnotherEventUnderItsIdIsAConflict)
{
    // prepare() normalises the patient number: " p-1 " loses its spaces and is upper-cased to P-1,
    // so the entry lands with the registered patient.
    const ConsentEvent first = event(ConsentPurpose::photography, true, QStringLiteral(" p-1 "));
    EXPECT_EQ(first.patientId, QStringLiteral("P-1"));
    EXPECT_TRUE(store->write(first, yes).isCommitted());
    // Writing an identical event again counts as committed but adds no row, so a caller may repeat
    // a write whose outcome it did not learn.
    EXPECT_TRUE(store->write(first, yes).isCommitted());
    EXPECT_EQ(consentDocuments(), 1);
    const auto row = clinic.db().localDocuments().getDocumentById(first.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value(QStringLiteral("file_name")).json().toString(),
              QStringLiteral("consent_1785000000123_") + first.id + QStringLiteral(".json"));
    EXPECT_EQ(row->value(QStringLiteral("search_tags")).json().toString(), QStringLiteral("consent photography"));
    // The stored content must equal encode() character for character.
    EXPECT_EQ(row->value(QStringLiteral("file_content")).json().toString(), first.encode());

    struct Change {
        const char* what;
        std::function<void(ConsentEvent&)> apply;
    };
    // Every change keeps the id and alters one fact of the event. The purpose and its text are
    // changed together so that they still agree, and the time moves by 1,000 microseconds, which
    // is one millisecond.
    const Change changes[] = {
        {"purpose", [](ConsentEvent& e) { e.purpose = ConsentPurpose::messaging; e.purposeText = QStringLiteral("messaging"); }},
        {"grant", [](ConsentEvent& e) { e.granted = false; }},
        {"time", [](ConsentEvent& e) { e.at = Instant::fromMicros(e.at.micros() + 1000); }},
    };
    for (const Change& change : changes) {
        // Starts from the stored event each round, so the changes do not add up and a conflict can
        // be put down to one of them.
        ConsentEvent other = first;
        change.apply(other);
        const ConsentWriteResult result = store->write(other, yes);
        EXPECT_TRUE(result.isFailed()) << change.what;
        EXPECT_EQ(result.failure, ConsentWriteFailure::conflict) << change.what;
        EXPECT_EQ(result.eventId, first.id);
    }

    // Three malformed events: an id with a trailing space, a missing purpose, and a related id
    // with a leading space. They are refused as validation failures, not trimmed or repaired.
    ConsentEvent padded = event(ConsentPurpose::treatment, true);
    padded.id += u' ';
    ConsentEvent unknown = event(ConsentPurpose::treatment, true);
    unknown.purpose.reset();
    ConsentEvent related = event(ConsentPurpose::treatment, true);
    related.setRelatedResourceIds({QStringLiteral(" x")});
    for (const ConsentEvent& bad : {padded, unknown, related}) {
        const ConsentWriteResult result = store->write(bad, yes);
        EXPECT_EQ(result.failure, ConsentWriteFailure::validation);
    }
    // Still the single entry from the start: neither the conflicts nor the invalid events left a
    // row.
    EXPECT_EQ(consentDocuments(), 1);
}

TEST_F(ConsentStoreTest, AuthorityRefusalsAreTypedAndALateOneAfterTheCommitIsReportedDurable)
{
    // An authority that refuses from the first call stops the write before anything is stored. The
    // failure kind says unavailable, and the refusal says why.
    const ConsentWriteResult refused = store->write(event(ConsentPurpose::treatment, true), [] { return false; });
    EXPECT_EQ(refused.failure, ConsentWriteFailure::unavailable);
    EXPECT_EQ(refused.refusal, ConsentWriteRefusal::authorityChanged);
    EXPECT_FALSE(refused.isDurablyStored());
    EXPECT_EQ(consentDocuments(), 0);

    // The authority turns negative at every point of the write in turn: the result is durable
    // exactly when the entry is on file.
    bool sawLateRefusal = false;
    // The callback agrees to the first "allowed" calls and refuses after that. With allowed = 1,
    // call 1 passes (1 <= 1) and call 2 is refused (2 <= 1 is false). Raising the number moves the
    // refusal one check later each round.
    for (int allowed = 1; allowed < 20; ++allowed) {
        int calls = 0;
        const ConsentEvent e = event(ConsentPurpose::treatment, true);
        const ConsentWriteResult result = store->write(e, [&] { return ++calls <= allowed; });
        // Looks the entry up by this round's id, so the durable flag is compared with the database
        // and not with another part of the result.
        const bool onFile = clinic.db().localDocuments().getDocumentById(e.id).has_value();
        EXPECT_EQ(result.isDurablyStored(), onFile) << allowed;
        // Failed and yet on file: the refusal came after the entry's commit. A caller must read
        // isDurablyStored() and not take a failure to mean that nothing was saved.
        if (result.isFailed() && onFile) {
            EXPECT_EQ(result.refusal, ConsentWriteRefusal::authorityChanged);
            sawLateRefusal = true;
        }
        // Once a write gets all its checks answered, a larger allowance would change nothing.
        if (result.isCommitted())
            break;
    }
    // Without this the loop could pass without having met the late refusal at all.
    EXPECT_TRUE(sawLateRefusal);
}

TEST_F(ConsentStoreTest, MessagingEntriesBringTheOptOutListIntoLine)
{
    MessagingConsentService& messaging = MessagingConsentService::instance();
    // No mobile number: nothing to change.
    EXPECT_TRUE(store->write(event(ConsentPurpose::messaging, false, QStringLiteral("P-1")), yes).isCommitted());
    // The entry is kept although there was no number to opt out; the ledger does not depend on the
    // follow-up having work to do.
    EXPECT_EQ(consentDocuments(), 1);

    EXPECT_TRUE(store->write(event(ConsentPurpose::messaging, false, QStringLiteral("P-2")), yes).isCommitted());
    // The opt-out list is asked by mobile number, not by patient number.
    EXPECT_TRUE(messaging.isOptedOut(QStringLiteral("9876543210")));
    // A later grant for the same patient takes the number off the list again.
    EXPECT_TRUE(store->recordTyped(std::nullopt, true, yes, QStringLiteral("P-2"), ConsentPurpose::messaging).isCommitted());
    EXPECT_FALSE(messaging.isOptedOut(QStringLiteral("9876543210")));
}

TEST_F(ConsentStoreTest, ReadingCountsUnreadableEntriesAndSortsTheRestOldestFirst)
{
    LocalDocumentStore& documents = clinic.db().localDocuments();
    // Saves a document directly, past the consent store's validation, which is how malformed
    // entries get on file here. ASSERT_TRUE needs a function returning void, and a failure leaves
    // just the lambda.
    auto raw = [&](const QString& id, const QString& content, const QString& patient = QStringLiteral("P-1")) {
        LocalDocumentSaveOptions options;
        options.fileContent = content;
        ASSERT_TRUE(documents.saveLocalDocument(QStringLiteral("consent"), id + QStringLiteral(".json"), QStringLiteral("text_payload"),
                                                id, patient, QStringLiteral("consent"), options));
    };
    // Written first but dated 2033, while the next event is dated 2001. The order of the result
    // therefore has to come from the event times and not from the order of writing.
    const ConsentEvent later = store->prepare(ConsentPurpose::photography, true, ConsentMethod::written, QStringLiteral("v"),
                                              QString(), QStringLiteral("P-1"), Instant::fromMicros(2'000'000'000'000'000));
    const ConsentEvent earlier = store->prepare(ConsentPurpose::photography, false, ConsentMethod::verbal, QStringLiteral("v"),
                                                QString(), QStringLiteral("P-1"), Instant::fromMicros(1'000'000'000'000'000));
    ASSERT_TRUE(store->write(later, yes).isCommitted());
    ASSERT_TRUE(store->write(earlier, yes).isCommitted());
    // Dated 2020, so it sorts between the other two. The lower-case patient number still matches,
    // and the purpose "Messaging" is not recognised, yet the entry counts as readable with its
    // purpose left empty.
    raw(QStringLiteral("u-1"), QStringLiteral(R"({"id":"u-1","patient_id":"p-1","purpose":"Messaging","at":"2020-01-01T00:00:00Z","granted":true})"));
    // Four entries that must be counted: one is not JSON, one names an id other than its
    // document's, one names P-2 though filed under P-1, and one has no time.
    raw(QStringLiteral("bad-1"), QStringLiteral("{not json"));
    raw(QStringLiteral("bad-2"), QStringLiteral(R"({"id":"other","patient_id":"P-1","purpose":"treatment","at":"2020-01-01"})"));
    raw(QStringLiteral("bad-3"), QStringLiteral(R"({"id":"bad-3","patient_id":"P-2","purpose":"treatment","at":"2020-01-01"})"));
    raw(QStringLiteral("bad-4"), QStringLiteral(R"({"id":"bad-4","patient_id":"P-1","purpose":"treatment"})"));

    const ConsentLedgerReadResult read = store->readEventsFor(QStringLiteral(" p-1"));
    EXPECT_EQ(read.unreadable, 4);
    ASSERT_EQ(read.events.size(), 3);
    EXPECT_EQ(read.events.at(0).id, earlier.id);
    EXPECT_EQ(read.events.at(1).id, QStringLiteral("u-1"));
    EXPECT_FALSE(read.events.at(1).purpose);
    EXPECT_EQ(read.events.at(2).id, later.id);
    EXPECT_EQ(read.events.at(2).method, ConsentMethod::written);
    // The photography refusal is from 2001 and the grant from 2033; the later event decides the
    // current state.
    EXPECT_TRUE(ConsentLedger::currentFor(read.events).value(ConsentPurpose::photography).granted);
}

TEST_F(ConsentStoreTest, AStepJoinsTheLastCommitOfTheWriteOnlyOnceEveryEntryIsStored)
{
    const ConsentEvent used = event(ConsentPurpose::photography, true);
    ASSERT_TRUE(store->write(used, yes).isCommitted());
    // Opts P-2's number out beforehand, so the closing check that it is allowed again can pass
    // only if later follow-ups really ran.
    ASSERT_TRUE(store->write(event(ConsentPurpose::messaging, false, QStringLiteral("P-2")), yes).isCommitted());
    ASSERT_TRUE(MessagingConsentService::instance().isOptedOut(QStringLiteral("9876543210")));
    ConsentEvent clash = event(ConsentPurpose::treatment, true);
    // A different purpose under an id already on file, which the ledger treats as a conflict.
    clash.id = used.id;
    ConsentEvent invalid = event(ConsentPurpose::treatment, true);
    invalid.purpose.reset();
    struct Case {
        const char* what;
        QList<ConsentEvent> events;
        // Whether the step's writes are expected to be committed; the done flag and the probe row
        // are both held against it.
        bool joined;
        bool throws = false;
    };
    const Case cases[] = {
        {"no mobile number: the messaging follow-up has nothing to write",
         {event(ConsentPurpose::treatment, true), event(ConsentPurpose::recordKeeping, true),
          event(ConsentPurpose::messaging, true)},
         true},
        {"no messaging entry", {event(ConsentPurpose::treatment, true, QStringLiteral("P-2"))}, true},
        {"a mobile number: the step goes in the follow-up's commit after the entries",
         {event(ConsentPurpose::treatment, true, QStringLiteral("P-2")), event(ConsentPurpose::messaging, true, QStringLiteral("P-2"))},
         true},
        {"a mobile number and the step fails: the follow-up still commits",
         {event(ConsentPurpose::messaging, false, QStringLiteral("P-2")), event(ConsentPurpose::messaging, true, QStringLiteral("P-2"))},
         false, true},
        {"a conflict ends the batch", {event(ConsentPurpose::treatment, true), clash}, false},
        {"an invalid entry after them", {event(ConsentPurpose::treatment, true), invalid}, false},
        {"the step fails: only its own writes are undone", {event(ConsentPurpose::treatment, true)}, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A key of its own for each case, from consent_step_probe_1 upwards, keeps one case's row
        // out of another's count.
        const QString key = QStringLiteral("consent_step_probe_") + QString::number(++n);
        qint64 seenInCommit = -1;
        // Starts as true, so in the cases that must not join, writeAll has to set it to false
        // itself.
        bool done = true;
        const QList<ConsentWriteResult> results = store->writeAll(
            c.events, yes,
            [&](Database& tx) {
                tx.execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?1, 'x')"), {key});
                // Moves from -1 to 0 and then counts the batch's entries through the same
                // transaction. The first case must reach 3.
                seenInCommit = 0;
                for (const ConsentEvent& e : c.events)
                    seenInCommit += tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = ?1"), {e.id})
                                        .toInteger();
                // Thrown after the insert, so there is a write to undo; the count of 0 below then
                // shows the rollback.
                if (c.throws)
                    throw StateError(QStringLiteral("probe"));
            },
            &done);
        EXPECT_EQ(done, c.joined) << c.what;
        EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key = '") + key + u'\''),
                  c.joined ? 1 : 0)
            << c.what;
        if (c.joined)
            EXPECT_EQ(seenInCommit, c.events.size()) << c.what;  // it ran after every entry was written
        // A failing step does not turn the entries into failures: there is one committed result
        // for each event.
        if (c.throws) {
            EXPECT_EQ(results.size(), c.events.size()) << c.what;
            for (const ConsentWriteResult& result : results)
                EXPECT_TRUE(result.isCommitted()) << c.what;
        }
    }
    // The follow-ups of the cases with a mobile number ran (the last one allowed it again).
    EXPECT_FALSE(MessagingConsentService::instance().isOptedOut(QStringLiteral("9876543210")));
}

// The consent taken by a signed-in clinic user names them as its witness ("captured_by"); a device
// without a staff roster leaves it empty, as before.
TEST_F(ConsentStoreTest, TheSignedInUserWitnessesTheConsent)
{
    EXPECT_EQ(event(ConsentPurpose::photography, true).capturedBy, QString());
    TestStaffRoster staff(clinic.db());
    ASSERT_TRUE(staff.signInAssistant());
    const ConsentEvent taken = event(ConsentPurpose::photography, true);
    // The witness is filled in by prepare(), before any write, and the read below shows that it
    // survives storage.
    EXPECT_EQ(taken.capturedBy, QStringLiteral("Ravi (Assistant)"));
    ASSERT_TRUE(store->write(taken, yes).isCommitted());
    const auto read = store->readEventsFor(QStringLiteral("P-1"));
    ASSERT_EQ(read.events.size(), 1);
    EXPECT_EQ(read.events[0].capturedBy, QStringLiteral("Ravi (Assistant)"));
}
