/*
 * Runs the recall service against a real encrypted database file and checks who is listed as due,
 * how complete a read claims to be, and how rules are saved. The fixture freezes the clock and
 * offers helpers that insert patients, appointments, conditions and messages dated relative to it.
 * Tests seed rows, store rules through the codec and then ask for the due list. A hook in the
 * pacer lets a test change the database while a read is under way. Flags on the fixture's helper
 * objects simulate a replaced or closed database.
 */
#include "outreach_fixture.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/outreach/recall_service.h"
#include "services/perf/cooperative_pacer.h"
#include "services/sync/sync_db_fixture.h"
#include "utils/clinic_date_utils.h"

using namespace outreachtest;

namespace {

inline DatabaseOpenOptions encrypted()
{
    DatabaseOpenOptions o = local_db_test::plainOptions();
    o.key = SecureBuffer(QByteArrayView("x'6ad29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d11'"));
    return o;
}

// One day in microseconds, 86,400,000,000. The LL suffix keeps the product in 64 bits, since it
// does not fit in 32.
constexpr std::int64_t kDay = 24LL * 3600 * 1'000'000;

}  // namespace

// A seeded, encrypted clinic database with the recall service over it. The clock stands at
// 2024-05-29 16:00 in Kolkata.
class RecallServiceTest : public ::testing::Test {
public:
    // The order matters: the device takes the clock and the encrypted options, the outreach
    // objects are built on the device, and the service borrows the limits store from them.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock->setLocal(2024, 5, 29, 16, 0);
        device = std::make_unique<patienttest::Device>(factory, dir.path(), QStringLiteral("dev-r1"), clock, encrypted());
        out = std::make_unique<Outreach>(*device);
        RecallService::Dependencies deps;
        deps.limits = out->limits.get();
        // Asks for the binding at each call instead of storing one, so the service sees changes a
        // test makes after setup.
        deps.captureBinding = [this] { return out->binding(); };
        deps.clock = clock;
        deps.pacer = [this] {
            // Yields on every item, so a test can act in the middle of a read.
            auto ticks = std::make_shared<std::int64_t>(0);
            // Each look at this clock moves it on by 10,000 ticks, so time seems to pass without
            // any waiting. The counter sits behind a shared pointer because the callable must be
            // copyable and still keep one count. The second callable is what runs at a yield.
            return std::make_unique<CooperativePacer>([ticks] { return *ticks += 10'000; }, [this] {
                // The hook is cleared before it is called, so it fires once even if its own work
                // leads to another yield.
                if (midRead)
                    std::exchange(midRead, nullptr)();
            });
        };
        service = std::make_unique<RecallService>(std::move(deps));
    }
    // Takes things down in the reverse order of SetUp, because the service holds a raw pointer
    // into the outreach objects, which in turn were built on the device.
    void TearDown() override
    {
        service.reset();
        out.reset();
        device.reset();
    }

    Database& db() { return *device->db; }
    // Gives an instant in the past as ISO text. Fractions are allowed: 120.01 days is 120 days and
    // about 14 minutes.
    QString daysAgo(double days) const
    {
        return ClinicDateTime::fromInstant(Instant::fromMicros(clock->now().micros() - std::int64_t(days * kDay)), true).toIsoString();
    }
    // Counts forwards, unlike daysAgo, and gives a calendar date without a time. With the clock on
    // 29 May 2024, an offset of 1 is 30 May.
    QString localDate(int offsetDays) const
    {
        return ClinicDateUtils::storageDate(ClinicDateTime::now(*clock).toLocal().date().addDays(offsetDays));
    }
    // The patient number is the key that appointments and conditions refer to as patient_id, so
    // pass the same text to those helpers.
    void patient(const QString& number, const QString& name, const QString& mobile = QStringLiteral("9876543210"),
                 const QString& dob = QString())
    {
        db().execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, date_of_birth, created_at, "
                                    "updated_at) VALUES (?, ?, ?, ?, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')"),
                     {number, name, mobile, dob});
    }
    // Ids run a1, a2 and so on, and the counter is never reset within a test. The current value of
    // appointments therefore names the row inserted last.
    void appointment(const QString& patientNumber, const QString& date, const QString& status)
    {
        db().execute(QStringLiteral("INSERT INTO appointments (id, patient_id, appointment_date, status) VALUES (?, ?, ?, ?)"),
                     {QStringLiteral("a%1").arg(++appointments), patientNumber, date, status});
    }
    // A condition is a JSON document kept in local_documents. The tag also serves as the label and
    // goes into the JSON unescaped, so it must not contain quotes or backslashes.
    void condition(const QString& patientNumber, const QString& tag, const QString& status = QStringLiteral("active"))
    {
        const QString id = QStringLiteral("c%1").arg(++conditions);
        const QString json = QStringLiteral("{\"id\":\"%1\",\"patient_id\":\"%2\",\"label\":\"%3\",\"tag\":\"%3\",\"onset\":\"\","
                                            "\"status\":\"%4\",\"recorded_at\":\"2024-01-01T00:00:00.000Z\",\"recorded_by\":\"\"}")
                                 .arg(id, patientNumber, tag, status);
        db().execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, file_content, "
                                    "created_at) VALUES (?, ?, '', 'condition', 'condition', ?, '2024-01-01T00:00:00.000Z')"),
                     {id, patientNumber, json});
    }
    // The message is a birthday greeting, not a recall. The table test relies on this to show that
    // contact of another kind also holds a recall back.
    void message(const QString& target, double daysAgoSent)
    {
        db().execute(QStringLiteral("INSERT INTO message_logs (target_id, message_type, status, sent_at) VALUES (?, 'birthday', "
                                    "'opened', ?)"),
                     {target, daysAgo(daysAgoSent)});
    }
    // Goes through encode, so an invalid list throws before anything is stored. A test that needs
    // malformed text has to write the setting directly.
    void storeRules(const QList<RecallRule>& rules)
    {
        PatientRowSql::putSetting(db(), MessagingLimitsStore::kRecallRulesKey, RecallRule::encode(rules));
    }
    // Picks the first built-in rule by position, so reordering the defaults would change what most
    // of these tests exercise.
    RecallRule diabetes(bool active = true) const { return RecallEngine::defaults().at(0).copyWith(active); }
    // Dereferences the binding, so it may be called only while the fixture has one to give.
    RecallDueReadResult due() { return service->dueListResult(*out->binding()); }
    QStringList dueNumbers()
    {
        const RecallDueReadResult r = due();
        // EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(r.isExact());
        QStringList numbers;
        for (const RecallDue& d : r.items)
            numbers << d.candidate.patientNumber;
        return numbers;
    }

    // Declared first and so destroyed last, after the objects that keep the database file open.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<patienttest::Device> device;
    std::unique_ptr<Outreach> out;
    std::unique_ptr<RecallService> service;
    // When set, runs at the next yield of a read and is then empty again.
    std::function<void()> midRead;
    int appointments = 0;
    int conditions = 0;
};

TEST_F(RecallServiceTest, DueTableOverASeededClinic)
{
    struct Case {
        const char* what;
        std::function<void(RecallServiceTest&)> seed;
        bool due;
        // Compared only when the patient is expected to be due.
        RecallReason reason = RecallReason::lapsed;
        // Three leaves room for the two no-shows some cases add. Cases that test the limit lower
        // it to 1.
        std::optional<std::int64_t> maximumNoShows = 3;
    };
    // Each case changes one thing about a patient who is due. The threshold is inclusive: 120 days
    // since the visit is due, 119 is not. A message 100 days old blocks the recall, even when
    // logged against the appointment id, and one slightly older than 120 days no longer does. A
    // future booking blocks it unless cancelled.
    const Case cases[] = {
        {"seen 120 days ago", [](RecallServiceTest&) {}, true},
        {"seen 119 days ago", [](RecallServiceTest& t) { t.db().execute(QStringLiteral("UPDATE appointments SET appointment_date = ?"), {t.daysAgo(119)}); }, false},
        {"booked tomorrow", [](RecallServiceTest& t) { t.appointment(QStringLiteral("P1"), t.localDate(1), QStringLiteral("scheduled")); }, false},
        {"cancelled tomorrow", [](RecallServiceTest& t) { t.appointment(QStringLiteral("P1"), t.localDate(1), QStringLiteral("cancelled")); }, true},
        {"messaged 100 days ago", [](RecallServiceTest& t) { t.message(QStringLiteral("P1"), 100); }, false},
        {"messaged 120 days ago", [](RecallServiceTest& t) { t.message(QStringLiteral("p1"), 120.01); }, true},
        {"messaged 100 days ago against an appointment", [](RecallServiceTest& t) { t.message(QStringLiteral("a%1").arg(t.appointments), 100); }, false},
        {"two no-shows", [](RecallServiceTest& t) {
             // Both no-shows are later than the visit 120 days ago. They do not count as visits,
             // so the patient stays due, but the reason changes.
             t.appointment(QStringLiteral("P1"), t.daysAgo(60), QStringLiteral("no_show"));
             t.appointment(QStringLiteral("P1"), t.daysAgo(30), QStringLiteral("no_show"));
         }, true, RecallReason::repeatedNoShow},
        {"two no-shows, at most one allowed", [](RecallServiceTest& t) {
             // Same rows with a limit of 1: two no-shows exceed it, and the patient is dropped.
             t.appointment(QStringLiteral("P1"), t.daysAgo(60), QStringLiteral("no_show"));
             t.appointment(QStringLiteral("P1"), t.daysAgo(30), QStringLiteral("no_show"));
         }, false, RecallReason::lapsed, 1},
        {"two no-shows before the last visit", [](RecallServiceTest& t) {
             // These lie 200 and 190 days back, before the visit at 120 days. The patient is still
             // due under a limit of 1 and the reason stays lapsed, so only no-shows since the last
             // visit count.
             t.appointment(QStringLiteral("P1"), t.daysAgo(200), QStringLiteral("no_show"));
             t.appointment(QStringLiteral("P1"), t.daysAgo(190), QStringLiteral("no_show"));
         }, true, RecallReason::lapsed, 1},
        {"tag in other case and spacing", [](RecallServiceTest& t) {
             // The standard condition is removed first. Otherwise it would match by itself and the
             // odd spelling would prove nothing.
             t.db().execute(QStringLiteral("DELETE FROM local_documents"));
             t.condition(QStringLiteral("P1"), QStringLiteral("  DIABETES  "));
         }, true},
        {"resolved condition", [](RecallServiceTest& t) {
             // Only the resolved condition may remain, since the active one would still select the
             // patient.
             t.db().execute(QStringLiteral("DELETE FROM local_documents"));
             t.condition(QStringLiteral("P1"), QStringLiteral("Diabetes"), QStringLiteral("resolved"));
         }, false},
        {"no phone", [](RecallServiceTest& t) { t.db().execute(QStringLiteral("UPDATE patients SET mobile_number = ''")); }, false},
        {"opted out", [](RecallServiceTest& t) { t.out->limits->commitMessagingOptOutMutation(true, QStringLiteral("9876543210")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears everything a previous case may have left, including the opt-out setting, so the
        // cases do not depend on their order.
        db().execute(QStringLiteral("DELETE FROM patients"));
        db().execute(QStringLiteral("DELETE FROM appointments"));
        db().execute(QStringLiteral("DELETE FROM local_documents"));
        db().execute(QStringLiteral("DELETE FROM message_logs"));
        db().execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {MessagingLimitsStore::kOptOutKey});
        patient(QStringLiteral("P1"), QStringLiteral("Asha Rao"));
        appointment(QStringLiteral("P1"), daysAgo(120), QStringLiteral("done"));
        condition(QStringLiteral("P1"), QStringLiteral("Diabetes"));
        RecallRule rule = diabetes();
        rule.maximumNoShows = c.maximumNoShows;
        storeRules({rule});
        // Runs after the standard rows are in place, so a case can update or delete them as well
        // as add to them.
        c.seed(*this);
        const RecallDueReadResult r = due();
        ASSERT_TRUE(r.isExact());
        // The total counts the patients looked at, not those due, so it is 1 even when the list is
        // empty.
        EXPECT_EQ(r.totalCount, 1);
        // Must be an ASSERT, because first() on an empty list is not allowed.
        ASSERT_EQ(r.items.size(), c.due ? 1 : 0);
        if (c.due)
            EXPECT_EQ(r.items.first().reason, c.reason);
    }
}

TEST_F(RecallServiceTest, RulesOffOrMissingSelectNobodyAndOrderIsByName)
{
    // Nothing stored: the three built-in rules, all off.
    const RecallRulesRead none = service->readRules(db());
    // An absent setting gives no raw text, while a stored "[]" gives that text. Both fall back to
    // the three built-in rules, but saveRules compares the raw value, so the difference has to
    // survive.
    EXPECT_FALSE(none.raw);
    EXPECT_EQ(none.rules, RecallEngine::defaults());
    PatientRowSql::putSetting(db(), MessagingLimitsStore::kRecallRulesKey, QStringLiteral("[]"));
    EXPECT_EQ(service->readRules(db()).raw, QStringLiteral("[]"));
    EXPECT_EQ(service->readRules(db()).rules.size(), 3);

    // P2 becomes "Name A", P1 and P3 become "Name B". P3 is inserted first so that insertion order
    // cannot pass for the expected order. The phones are padded to ten digits and differ:
    // 9876543210 for P1, 9876543220 for P2.
    for (const char* n : {"P3", "P1", "P2"}) {
        patient(QString::fromLatin1(n), QStringLiteral("Name %1").arg(QString::fromLatin1(n).right(1) == u'2' ? u'A' : u'B'),
                QStringLiteral("98765432%1").arg(QString::fromLatin1(n).right(1)).leftJustified(10, u'0'));
        appointment(QString::fromLatin1(n), daysAgo(400), QStringLiteral("done"));
        condition(QString::fromLatin1(n), QStringLiteral("Diabetes"));
    }
    // All three patients were last seen 400 days ago and carry the tag, so only the switched-off
    // rules keep the list empty.
    EXPECT_TRUE(dueNumbers().isEmpty());

    // A patient selected by two rules is listed once, under the earlier rule.
    RecallRule lapsed = RecallEngine::defaults().at(2).copyWith(true);
    // Both rules match every patient. The lapsed rule is stored first, although it comes third
    // among the defaults, so stored order decides.
    storeRules({lapsed, diabetes()});
    const RecallDueReadResult r = due();
    ASSERT_TRUE(r.isExact());
    ASSERT_EQ(r.items.size(), 3);
    EXPECT_EQ(r.items[0].candidate.patientNumber, QStringLiteral("P2"));  // "Name A"
    EXPECT_EQ(r.items[1].candidate.patientNumber, QStringLiteral("P1"));
    for (const RecallDue& d : r.items)
        EXPECT_EQ(d.rule.id, QStringLiteral("seed-lapsed"));

    // An age bound skips a patient without a date of birth.
    RecallRule aged = diabetes();
    aged.minAge = 60;
    storeRules({aged});
    EXPECT_TRUE(dueNumbers().isEmpty());
    // Born in 1950, P3 is 74 on the fixture's date and passes the minimum of 60. The other two
    // still have no date of birth.
    db().execute(QStringLiteral("UPDATE patients SET date_of_birth = '1950-01-01' WHERE patient_number = 'P3'"));
    EXPECT_EQ(dueNumbers(), QStringList{QStringLiteral("P3")});
}

TEST_F(RecallServiceTest, CompletenessCappedUnreadableAndSkippedRows)
{
    patient(QStringLiteral("P1"), QStringLiteral("Asha"));
    appointment(QStringLiteral("P1"), daysAgo(130), QStringLiteral("done"));
    condition(QStringLiteral("P1"), QStringLiteral("Diabetes"));
    storeRules({diabetes()});

    // A live patient without a usable chart number is counted apart: the list stays exact.
    patient(QStringLiteral("   "), QStringLiteral("Nameless"));
    RecallDueReadResult r = due();
    EXPECT_TRUE(r.isExact());
    // Both patients count towards the total, but only the one with a usable number is read.
    EXPECT_EQ(r.totalCount, 2);
    EXPECT_EQ(r.readCount, 1);
    EXPECT_EQ(r.items.size(), 1);

    // A patient registered by a second connection in the middle of the read.
    auto second = syncdb::openClinic(factory, dir.path() + QStringLiteral("/clinic_local.db"), patienttest::kTenant, encrypted());
    // Commits from another connection while the list is being built. The rows already read no
    // longer match the database, so the read gives up and returns no items instead of a mixture.
    midRead = [&] {
        second->execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, created_at, updated_at) "
                                       "VALUES ('P9', 'Late', '9876500000', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')"));
    };
    r = due();
    EXPECT_EQ(r.completeness, RecallDueReadCompleteness::unreadable);
    EXPECT_TRUE(r.items.isEmpty());
    second->close();
    // The next read sees the late patient from the start and is exact again.
    EXPECT_TRUE(due().isExact());

    // A phone that cannot be read, a malformed rule list, a stale binding, an undecodable condition.
    db().execute(QStringLiteral("UPDATE patients SET mobile_number = '12' WHERE patient_number = 'P9'"));
    EXPECT_EQ(due().completeness, RecallDueReadCompleteness::unreadable);
    db().execute(QStringLiteral("UPDATE patients SET mobile_number = '' WHERE patient_number = 'P9'"));
    EXPECT_TRUE(due().isExact());
    // This rule has no name. Unreadable rules are not replaced by the defaults, since that would
    // hide the problem behind a normal-looking list.
    PatientRowSql::putSetting(db(), MessagingLimitsStore::kRecallRulesKey, QStringLiteral("[{\"id\":\"x\"}]"));
    EXPECT_EQ(due().completeness, RecallDueReadCompleteness::unreadable);
    storeRules({diabetes()});
    // Taken while still current, so the service is handed a binding that goes stale before the
    // call.
    const auto binding = out->binding();
    out->current = false;
    EXPECT_EQ(service->dueListResult(*binding).completeness, RecallDueReadCompleteness::unreadable);
    out->current = true;
    db().execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, file_content, created_at) "
                                "VALUES ('bad', 'P1', '', 'c', 'condition', '{', '2024-01-01')"));
    EXPECT_EQ(due().completeness, RecallDueReadCompleteness::unreadable);
    // Removed so that the next check fails only for the reason it is about.
    db().execute(QStringLiteral("DELETE FROM local_documents WHERE id = 'bad'"));

    // 10,001 live patients: capped, total 10,001, no items.
    db().transaction([](Database& tx) {
        // Three live patients are already there: P1, the one without a number, and P9. 3 + 9,998 =
        // 10,001. A single transaction avoids a commit per row.
        for (int i = 0; i < 9'998; ++i)
            tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, created_at, updated_at) "
                                      "VALUES (?, 'Bulk', '', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')"),
                       {QStringLiteral("B%1").arg(i)});
    });
    r = due();
    EXPECT_EQ(r.completeness, RecallDueReadCompleteness::capped);
    EXPECT_EQ(r.totalCount, 10'001);
    // Nothing is read once the count is over the cap, so the caller gets a true total but no
    // partial list.
    EXPECT_EQ(r.readCount, 0);
    EXPECT_TRUE(r.items.isEmpty());
}

TEST_F(RecallServiceTest, SaveIsACompareAndSetAgainstTheTextReadBefore)
{
    const RecallRulesRead loaded = service->readRules(db());
    QList<RecallRule> switched = loaded.rules;
    switched[0] = switched[0].copyWith(true);
    // Nothing is stored yet, so loaded.raw is empty and the save succeeds only because the setting
    // is still absent.
    service->saveRules(switched, out->binding(), loaded.raw);
    EXPECT_EQ(device->setting(MessagingLimitsStore::kRecallRulesKey), RecallRule::encode(switched));
    EXPECT_EQ(service->readRules(db()).rules, switched);

    // Saving again against the old expectation fails and keeps the stored change.
    EXPECT_EQ(thrownMessage<StateError>([&] { service->saveRules(loaded.rules, out->binding(), loaded.raw); }),
              QStringLiteral("recall_rules_write_conflict"));
    EXPECT_EQ(service->readRules(db()).rules, switched);
    out->current = false;
    // The expected text is right this time, so the refusal can come only from the binding.
    EXPECT_EQ(thrownMessage<StateError>([&] { service->saveRules(loaded.rules, out->binding(), RecallRule::encode(switched)); }),
              QStringLiteral("recall_rules_database_rebound"));
    out->current = true;
    device->open = false;
    // A closed database has its own code, apart from the one for a database that was replaced.
    EXPECT_EQ(thrownMessage<StateError>([&] { service->saveRules(loaded.rules, std::nullopt, std::nullopt); }),
              QStringLiteral("recall_rules_database_unavailable"));
    device->open = true;
    // The expectation is stale as well, yet the duplicate ids are what gets reported, so the list
    // is validated before the stored text is compared.
    QList<RecallRule> twice{switched[0], switched[0]};
    EXPECT_EQ(thrownMessage<FormatError>([&] { service->saveRules(twice, out->binding(), std::nullopt); }),
              QString::fromLatin1(RecallRule::kDuplicateIds));
}
