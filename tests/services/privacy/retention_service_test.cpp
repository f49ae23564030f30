/*
 * Pins how long a patient record is kept: the policy figures read from a setting, the retain-until
 * date worked out from them, the list due for review, and the writes of a patient's retention and
 * of the policy. The first two tests run tables of cases through static functions. The others use
 * a fixture that gives RetentionService callbacks over a test database; some of its fields steer
 * those callbacks and others record what reached them. The callbacks read the fields when called,
 * so a test can move the date or withdraw a permission between two calls on the same service.
 */
#include "services/privacy/retention_policy_change_denied.h"
#include "services/privacy/retention_service.h"
#include "services/patients/patient_store_fixture.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_grant.h"
#include "runtime/json_value.h"

#include <gtest/gtest.h>

namespace {

using patienttest::PatientStoreTest;

// Returning an optional lets the case tables mix dates and std::nullopt in the same column.
std::optional<QDate> d(int y, int m, int day) { return QDate(y, m, day); }

TEST(RetentionPolicyTest, EachMemberFallsBackToItsOwnDefault)
{
    struct Case {
        const char* stored;
        RetentionPolicy expected;
    };
    // Figures stand in the order standard, paediatric, medico-legal, majority age, with defaults
    // 3, 3, 10, 18. In the first row the text "5" is accepted, 0 is out of range and becomes 3,
    // the missing figure becomes 10, and 21 is kept. The last two rows probe the limits: 1 and 99
    // pass, 100 and -4 fall back, 1.5 is not a whole number, and " 12 " is trimmed. One bad figure
    // leaves its neighbours alone.
    const Case cases[] = {
        {R"({"standard_years":"5","paediatric_years":0,"majority_age":21})", {5, 3, 10, 21}},
        {R"([1,2,3])", {}},
        {"not json", {}},
        {"   ", {}},
        {R"({"standard_years":100,"paediatric_years":1.5,"medico_legal_years":"x","majority_age":99})", {3, 3, 10, 99}},
        {R"({"standard_years":1,"paediatric_years":99,"medico_legal_years":" 12 ","majority_age":-4})", {1, 99, 12, 18}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RetentionPolicy::fromRaw(QString::fromUtf8(c.stored)), c.expected) << c.stored;
    EXPECT_EQ(RetentionPolicy::fromRaw(std::nullopt), RetentionPolicy());
    EXPECT_EQ(RetentionPolicy({5, 3, 10, 21}).toJson(),
              QStringLiteral(R"({"standard_years":5,"paediatric_years":3,"medico_legal_years":10,"majority_age":21})"));
    // The digest covers the exact figures.
    EXPECT_EQ(RetentionService::policyDigest(RetentionPolicy()).size(), 32);
    // The two policies differ in one figure, 10 against 11 medico-legal years, so a digest that
    // left that figure out would fail here.
    EXPECT_NE(RetentionService::policyDigest(RetentionPolicy()), RetentionService::policyDigest({3, 3, 11, 18}));
    // A figure typed by a person follows the same range of 1 to 99, but here a bad one gives no
    // value instead of a default, so the caller can tell that it was refused.
    for (const char* bad : {"0", "100", "3.5", "", "ten", "-1"})
        EXPECT_FALSE(RetentionPolicy::parseFigure(QString::fromUtf8(bad))) << bad;
    EXPECT_EQ(RetentionPolicy::parseFigure(QStringLiteral(" 99 ")), 99);
}

TEST(RetentionTest, RetainUntilFollowsProfileMajorityAndLeapDays)
{
    const RetentionPolicy policy;
    struct Case {
        std::optional<QDate> born, last;
        bool held;
        RetentionProfile profile;
        std::optional<QDate> expected;
    };
    // Standard adds 3 years to the last contact. Paediatric takes the later of that and majority
    // plus 3 years: born 2015-06-01 gives 2033 + 3 = 2036-06-01, which beats 2025-01-10, while
    // born 1990-06-01 gives 2011, so the contact decides. From 29 February 2020, ten years on has
    // no such day and the result rolls forward to 1 March; QDate::addYears would give 28 February,
    // a day too early for this rule. A hold, or no contact at all, gives no date.
    const Case cases[] = {
        {std::nullopt, d(2021, 3, 15), false, RetentionProfile::standard, d(2024, 3, 15)},
        {d(2015, 6, 1), d(2022, 1, 10), false, RetentionProfile::paediatric, d(2036, 6, 1)},
        {d(1990, 6, 1), d(2022, 1, 10), false, RetentionProfile::paediatric, d(2025, 1, 10)},
        {std::nullopt, d(2020, 2, 29), false, RetentionProfile::medicoLegal, d(2030, 3, 1)},
        {std::nullopt, d(2020, 2, 29), true, RetentionProfile::standard, std::nullopt},
        {std::nullopt, std::nullopt, false, RetentionProfile::standard, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Retention::retainUntil(c.born, c.last, c.held, policy, c.profile), c.expected)
            << (c.last ? c.last->toString(Qt::ISODate).toStdString() : "none");
    // The day is taken as written, whatever time or offset follows it. A day-first date is
    // refused, not guessed at.
    EXPECT_EQ(Retention::parseDate(QStringLiteral("2024-03-15T23:30:00+05:30")), d(2024, 3, 15));
    EXPECT_EQ(Retention::parseDate(QStringLiteral(" 2024-03-15 ")), d(2024, 3, 15));
    EXPECT_EQ(Retention::parseDate(QStringLiteral("2024-03-15 08:00:00")), d(2024, 3, 15));
    EXPECT_FALSE(Retention::parseDate(QStringLiteral("15/03/2024")));
    EXPECT_FALSE(Retention::parseDate(QStringLiteral("")));
}

class RetentionServiceTest : public PatientStoreTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first so that the service is built over a prepared store.
        PatientStoreTest::SetUp();
        RetentionService::Backend b;
        b.database = [this]() -> std::shared_ptr<Database> { return device->db; };
        b.getSetting = [this](const QString& key) { return device->setting(key); };
        b.saveSetting = [this](const QString& key, const QString& value) {
            device->db->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?, ?)"), {key, value});
        };
        b.can = [this](ClinicCapability) { return mayChange; };
        // The digest is recorded before the refusal, so consumed holds refused attempts too. A
        // kind other than changeRetentionPolicy also throws, which makes a successful savePolicy
        // proof that it asked for the right action.
        b.consume = [this](const PrivilegedActionGrant&, HighRiskActionKind kind, const QByteArray& digest) {
            consumed.append(digest);
            if (kind != HighRiskActionKind::changeRetentionPolicy || refuseGrant)
                throw PrivilegedActionDenied(QStringLiteral("grant_invalid"));
        };
        b.appendAccessLog = [this](const QString& action, const QString& id, const QString& type) {
            logged.append(action + QLatin1Char('|') + id + QLatin1Char('|') + type);
        };
        b.acceptedTenantNamespaces = [] { return QStringList{patienttest::kTenant}; };
        // Notes whether the caller already has a transaction open, then passes that same
        // transaction on, so the patient write belongs to it and does not stand on its own.
        b.upsertPatient = [this](const SyncStoredRow& row, const LocalWriteBinding& binding, Database& tx) {
            upsertsInTransaction.append(tx.inTransaction());
            PatientRecords::UpsertOptions o;
            o.binding = binding;
            o.transaction = &tx;
            return records().upsertPatient(row, o);
        };
        b.today = [this] { return today; };
        // The callbacks capture this, so the service must not be used once the fixture is gone.
        service = std::make_unique<RetentionService>(std::move(b));
    }

    // ASSERT_TRUE in a helper leaves just the helper: after a failed insert the test is marked
    // failed but carries on.
    void patient(const QString& number, const QString& name, const QString& born = QString(),
                 const QString& profile = QString(), int hold = 0)
    {
        ASSERT_TRUE(records().upsertPatient({{"patient_number", number},
                                             {"patient_name", name},
                                             {"mobile_number", QStringLiteral("9876543210")},
                                             {"date_of_birth", born},
                                             {"retention_profile", profile},
                                             {"retention_hold", std::int64_t(hold)}}));
    }
    // Writes the row directly, with the patient id exactly as given, so a test can store an untidy
    // spelling. The counter is shared with bill and keeps ids distinct within a test.
    void visit(const QString& patientId, const QString& date)
    {
        device->db->execute(QStringLiteral("INSERT INTO appointments (id, patient_id, appointment_date) VALUES (?, ?, ?)"),
                            {QStringLiteral("a-") + QString::number(++seq), patientId, date});
    }
    void bill(const QString& patientId, const QString& date)
    {
        device->db->execute(
            QStringLiteral("INSERT INTO bills (id, patientId, patientName, amount, date, createdBy) VALUES (?, ?, 'x', 100, ?, 'dev')"),
            {QStringLiteral("b-") + QString::number(++seq), patientId, date});
    }
    // Both callbacks look at the flag when asked, so clearing current makes a binding stale even
    // if it was handed out earlier.
    LocalWriteBinding binding()
    {
        LocalWriteBinding b;
        b.database = device->db;
        b.isCurrent = [this] { return current; };
        b.isCurrentInTransaction = [this](Database&) { return current; };
        return b;
    }
    // Keeps the order the service returned, since the tests check the sorting as well as the
    // members.
    QStringList dueNames()
    {
        QStringList names;
        for (const auto& r : service->dueForReview())
            names.append(r.patientName);
        return names;
    }

    std::unique_ptr<RetentionService> service;
    bool mayChange = true;
    bool refuseGrant = false;
    bool current = true;
    int seq = 0;
    // A fixed day keeps the expected dates independent of when the tests run.
    QDate today{2024, 3, 15};
    QList<QByteArray> consumed;
    QStringList logged;
    QList<bool> upsertsInTransaction;
};

TEST_F(RetentionServiceTest, DueForReviewListsRunOutRecordsByNameFromTheirRetainUntilDay)
{
    patient(QStringLiteral("P1"), QStringLiteral("Zoya"));
    patient(QStringLiteral("P2"), QStringLiteral("Arun"));
    patient(QStringLiteral("P3"), QStringLiteral("Held"), QString(), QString(), 1);
    // A hold value of 2 does not count as a hold: this record is expected in the due list, while
    // P3 with 1 is not.
    patient(QStringLiteral("P4"), QStringLiteral("Hold two"), QString(), QString(), 2);
    patient(QStringLiteral("P5"), QStringLiteral("Never seen"));
    patient(QStringLiteral("P6"), QStringLiteral("Child"), QStringLiteral("2015-06-01"), QStringLiteral("paediatric"));
    patient(QStringLiteral("P7"), QStringLiteral("Recent"));
    visit(QStringLiteral("P1"), QStringLiteral("2021-03-15"));
    bill(QStringLiteral(" p2 "), QStringLiteral("2020-01-01T10:00:00.000Z"));  // raw ids canonicalise alike
    visit(QStringLiteral("P3"), QStringLiteral("2001-01-01"));
    visit(QStringLiteral("P4"), QStringLiteral("2001-01-01"));
    visit(QStringLiteral("P6"), QStringLiteral("2016-01-01"));
    visit(QStringLiteral("P7"), QStringLiteral("2021-03-15"));
    bill(QStringLiteral("P7"), QStringLiteral("2021-03-16"));  // a later bill moves the contact

    // Patients were added with Zoya first, so the order shows sorting by name. Zoya's 2021-03-15
    // plus 3 years is today, and that day already counts as due. Recent misses by one day because
    // the bill moves the date to 2024-03-16, and Never seen has no contact to count from.
    EXPECT_EQ(dueNames(), (QStringList{QStringLiteral("Arun"), QStringLiteral("Hold two"), QStringLiteral("Zoya")}));
    today = QDate(2024, 3, 14);
    EXPECT_EQ(dueNames(), (QStringList{QStringLiteral("Arun"), QStringLiteral("Hold two")}));

    // Status is given whether or not the record is due, and the lower-case number finds P1.
    const auto zoya = service->statusFor(QStringLiteral("p1"));
    ASSERT_TRUE(zoya);
    EXPECT_EQ(zoya->lastContact, QDate(2021, 3, 15));
    EXPECT_EQ(zoya->retainUntil, QDate(2024, 3, 15));
    const auto held = service->statusFor(QStringLiteral("P3"));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->held);
    // The 2001 visit would have run out long ago; the hold removes the date altogether.
    EXPECT_FALSE(held->retainUntil);
    const auto child = service->statusFor(QStringLiteral("P6"));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->profile, RetentionProfile::paediatric);
    EXPECT_EQ(child->retainUntil, QDate(2036, 6, 1));
    EXPECT_FALSE(service->statusFor(QStringLiteral("P99")));
}

// What a record shows as its last contact has happened: a booking still ahead is not one, and
// one on today's date is.
TEST_F(RetentionServiceTest, ABookingStillAheadIsNotTheLastContact)
{
    patient(QStringLiteral("P1"), QStringLiteral("Zoya"));
    visit(QStringLiteral("P1"), QStringLiteral("2023-01-10T00:00:00.000"));
    visit(QStringLiteral("P1"), QStringLiteral("2024-04-02T00:00:00.000"));  // booked, not yet seen
    auto status = service->statusFor(QStringLiteral("P1"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->lastContact, QDate(2023, 1, 10));
    // Nothing is written between the two reads: the booking becomes the last contact simply
    // because its day has come.
    today = QDate(2024, 4, 2);
    status = service->statusFor(QStringLiteral("P1"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->lastContact, QDate(2024, 4, 2));
    patient(QStringLiteral("P2"), QStringLiteral("Only booked"));
    visit(QStringLiteral("P2"), QStringLiteral("2025-01-01T00:00:00.000"));
    status = service->statusFor(QStringLiteral("P2"));
    ASSERT_TRUE(status);
    // A patient with nothing but a future booking still has a status, just without a contact date.
    EXPECT_FALSE(status->lastContact);
}

TEST_F(RetentionServiceTest, ExactNumberWinsForStatusForButIsAmbiguousInsideATransaction)
{
    patient(QStringLiteral("P12"), QStringLiteral("Prefixed"), QString(), QStringLiteral("medico_legal"));
    // A bare-digit row as an older import left it (the upsert would write it as P12).
    device->db->execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name) VALUES ('12', 'Bare')"));
    visit(QStringLiteral("P12"), QStringLiteral("2020-02-29"));
    // The medico-legal profile shows that "12" resolved to P12, since the bare row was inserted
    // without a profile.
    const auto status = service->statusFor(QStringLiteral("12"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->profile, RetentionProfile::medicoLegal);
    EXPECT_EQ(status->retainUntil, QDate(2030, 3, 1));
    // Here the same number matches two rows, and the answer is no status instead of a choice
    // between them.
    EXPECT_FALSE(RetentionService::statusForDatabase(*device->db, QStringLiteral("12"), {patienttest::kTenant}));
}

TEST_F(RetentionServiceTest, StatusForDatabaseReadsThePolicyThroughTheExecutor)
{
    patient(QStringLiteral("P8"), QStringLiteral("Asha"));
    visit(QStringLiteral("P8"), QStringLiteral("2021-03-15"));
    device->db->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES ('retention_policy', ?)"),
                        {QStringLiteral(R"({"standard_years":7})")});
    // Seven years from 2021-03-15 gives 2028-03-15. The default of three would give 2024-03-15, so
    // the date proves that the stored policy was read through the database handed in.
    const auto status = device->db->transaction(
        [](Database& tx) { return RetentionService::statusForDatabase(tx, QStringLiteral("P8"), {patienttest::kTenant}); });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->retainUntil, QDate(2028, 3, 15));
}

TEST_F(RetentionServiceTest, SetRetentionWritesInsideOneTransactionAndRefusesAStaleBinding)
{
    patient(QStringLiteral("P9"), QStringLiteral("Meera"));
    ASSERT_TRUE(service->setRetention(QStringLiteral("p9"), binding(), true, RetentionProfile::medicoLegal));
    // Comparing with a one-element list checks two things: there was a single upsert, and it ran
    // inside a transaction.
    EXPECT_EQ(upsertsInTransaction, QList<bool>{true});
    auto row = device->db->query(QStringLiteral("SELECT * FROM patients WHERE patient_number = 'P9'"));
    ASSERT_EQ(row.size(), 1);
    EXPECT_EQ(row.first().value(QStringLiteral("retention_profile")).toText(), QStringLiteral("medico_legal"));
    EXPECT_EQ(row.first().value(QStringLiteral("retention_hold")).toInteger(), 1);
    // Setting retention must leave the other columns as they were, so the name is read back too.
    EXPECT_EQ(row.first().value(QStringLiteral("patient_name")).toText(), QStringLiteral("Meera"));

    current = false;
    EXPECT_FALSE(service->setRetention(QStringLiteral("P9"), binding(), false, RetentionProfile::standard));
    current = true;
    EXPECT_FALSE(service->setRetention(QStringLiteral("  "), binding(), false, RetentionProfile::standard));
    EXPECT_FALSE(service->setRetention(QStringLiteral("P404"), binding(), false, RetentionProfile::standard));
    // Each refused call asked for the hold to be lifted, so a hold still at 1 shows that none of
    // them wrote to this record.
    row = device->db->query(QStringLiteral("SELECT retention_hold FROM patients WHERE patient_number = 'P9'"));
    EXPECT_EQ(row.first().value(QStringLiteral("retention_hold")).toInteger(), 1);
}

TEST_F(RetentionServiceTest, SavePolicyNeedsTheCapabilityAndAMatchingGrant)
{
    // Three of the figures differ from the defaults, so reading this policy back later cannot be
    // the fallback at work.
    const RetentionPolicy next{5, 4, 12, 18};
    mayChange = false;
    EXPECT_THROW(service->savePolicy(next, PrivilegedActionGrant{}), RetentionPolicyChangeDenied);
    // The capability is checked before the grant, so a person without it does not use a grant up.
    EXPECT_TRUE(consumed.isEmpty());
    mayChange = true;
    refuseGrant = true;
    EXPECT_THROW(service->savePolicy(next, PrivilegedActionGrant{}), PrivilegedActionDenied);
    // A refused grant must stop the change before both the setting and the access log, or the log
    // would report a change that never happened.
    EXPECT_FALSE(device->setting(RetentionPolicy::kSettingKey));
    EXPECT_TRUE(logged.isEmpty());
    refuseGrant = false;
    service->savePolicy(next, PrivilegedActionGrant{});
    // The grant is matched against the digest of these exact figures. The last entry is taken
    // because the refused attempt left one as well.
    EXPECT_EQ(consumed.last(), RetentionService::policyDigest(next));
    EXPECT_EQ(service->policy(), next);
    EXPECT_EQ(logged, QStringList{QStringLiteral("change_retention_policy|clinic_policy|retention")});
}

}  // namespace
