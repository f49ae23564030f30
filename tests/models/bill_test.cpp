/*
 * Checks how a bill is made from a draft, written to its JSON map and read back from maps in good
 * and bad shape. The fixture fixes the clock and installs an age rule that toJson() depends on, so
 * dates and ages have exact expected values. Reading does not fail on the odd values tried here:
 * it puts a default in place and lists the field in readFaults(). Writing is stricter and throws
 * on an age it cannot put in canonical form.
 */
#include "models/bill.h"

#include "models/payload_age_canonicalizer.h"
#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "support/settable_clock.h"
#include "utils/value_text.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {
// The payload contract's age rule, as the sync event core answers it.
class ContractAge final : public PayloadAgeCanonicalizer {
public:
    // Null and blank text give null, a nonnegative integer passes through, and digit text becomes
    // a number, so "034" gives 34. The rest throws: the integer -1 fails as it is not text, and
    // the text "-1" fails at its sign.
    JsonValue canonicalAge(const JsonValue& value) const override
    {
        if (value.isNull())
            return JsonValue();
        if (value.isInteger() && value.toInteger() >= 0)
            return value;
        const QString* raw = value.stringPtr();
        if (!raw)
            throw FormatError(QStringLiteral("Age must be a nonnegative decimal integer or null."));
        // Trimming comes before the empty check so that an age of only blanks counts as no age
        // rather than a bad one.
        const QString text = TextUtils::trim(*raw);
        if (text.isEmpty())
            return JsonValue();
        for (QChar c : text) {
            // Compares with ASCII digits on purpose: QChar::isDigit() would also let Devanagari
            // digits through.
            if (c < u'0' || c > u'9')
                throw FormatError(QStringLiteral("Age must be a nonnegative decimal integer or null."));
        }
        return JsonValue(text.toLongLong());
    }
};

class BillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The rule is installed for the whole process, not per bill, so each test sets it up
        // afresh and TearDown() takes it away again before the next one.
        PayloadAgeCanonicalizer::install(std::make_shared<ContractAge>());
        _clock.setLocal(2024, 5, 12, 10, 15, 30);
    }
    void TearDown() override { PayloadAgeCanonicalizer::install(nullptr); }

    static Bill::Draft draft()
    {
        Bill::Draft d;
        d.amount = 1150;
        d.consultingDoctor = QStringLiteral("Dr. Mehta");
        d.createdBy = QStringLiteral("reception");
        d.description = QStringLiteral("Consultation, X-ray");
        d.patientAddress = QStringLiteral("Pune");
        // The leading zero lets the tests tell the text as typed from its canonical form, 34.
        d.patientAge = QStringLiteral("034");
        d.patientGender = QStringLiteral("F");
        d.patientId = QStringLiteral("P12");
        d.patientName = QStringLiteral(u"सीमा देशमुख");
        d.patientPhone = QStringLiteral("+919876543210");
        d.paymentMode = QStringLiteral("UPI");
        d.referredBy = QStringLiteral("");
        d.services = {{QStringLiteral("Consultation"), 800.0}, {QStringLiteral("X-ray"), 350.0}};
        d.status = QStringLiteral("Paid");
        d.type = BillType::oldPatient;
        return d;
    }

    SettableClock _clock;
};

TEST_F(BillTest, MapHasTheTwentyKeysInOrder)
{
    const Bill bill = Bill::create(draft(), _clock);
    const JsonObject map = bill.toJson();
    // Compares lists, so a key that moves fails the test just as a missing one does.
    EXPECT_EQ(map.keys(), QStringList({"id", "invoiceNo", "transactionId", "patientId", "patientName", "patientPhone",
                                       "patientAge", "patientGender", "patientAddress", "amount", "description", "type",
                                       "date", "isSeen", "paymentMode", "status", "consultingDoctor", "referredBy",
                                       "createdBy", "services"}));
    EXPECT_EQ(map.value("patientAge"), JsonValue(34));
    // The amount is a real even when whole, which is why the JSON text below shows 1150.0 and not
    // 1150.
    EXPECT_EQ(map.value("amount"), JsonValue(1150.0));
    EXPECT_EQ(map.value("type"), JsonValue(1));
    // A local time is written without a zone suffix; a UTC one keeps its Z, as the reading test
    // shows.
    EXPECT_EQ(map.value("date"), JsonValue("2024-05-12T10:15:30.000"));
    EXPECT_EQ(map.value("isSeen"), JsonValue(false));
    // Services travel as JSON text, never as a nested object; amounts as reals.
    EXPECT_EQ(map.value("services"), JsonValue("{\"Consultation\":800.0,\"X-ray\":350.0}"));

    // The whole map as JSON, byte for byte (identifiers set to known values).
    JsonObject fixed = map;
    // These three values differ on each create(), so they are overwritten before the text is
    // compared. Replacing a value leaves its key in place, which the expected text relies on.
    fixed.insert("id", "b");
    fixed.insert("invoiceNo", "i");
    fixed.insert("transactionId", "t");
    EXPECT_EQ(QString::fromUtf8(JsonWriter::write(fixed)),
              QStringLiteral(u"{\"id\":\"b\",\"invoiceNo\":\"i\",\"transactionId\":\"t\",\"patientId\":\"P12\","
                             u"\"patientName\":\"सीमा देशमुख\",\"patientPhone\":\"+919876543210\",\"patientAge\":34,"
                             u"\"patientGender\":\"F\",\"patientAddress\":\"Pune\",\"amount\":1150.0,"
                             u"\"description\":\"Consultation, X-ray\",\"type\":1,\"date\":\"2024-05-12T10:15:30.000\","
                             u"\"isSeen\":false,\"paymentMode\":\"UPI\",\"status\":\"Paid\",\"consultingDoctor\":"
                             u"\"Dr. Mehta\",\"referredBy\":\"\",\"createdBy\":\"reception\",\"services\":"
                             u"\"{\\\"Consultation\\\":800.0,\\\"X-ray\\\":350.0}\"}"));

    // The stored age is canonical ("034" is read back as "34"); everything else
    // round-trips unchanged.
    const Bill back = Bill::fromJson(map, _clock);
    EXPECT_EQ(back.patientAge(), QStringLiteral("34"));
    EXPECT_TRUE(back.readFaults().isEmpty());
    // The compare below needs an age that is already canonical: with "034" the bill read back
    // would hold "34" and differ from the one written.
    Bill::Draft canonical = draft();
    canonical.patientAge = QStringLiteral("34");
    const Bill plain = Bill::create(canonical, _clock);
    EXPECT_EQ(Bill::fromJson(plain.toJson(), _clock), plain);
}

TEST_F(BillTest, CreateGivesFreshIdentifiers)
{
    // Both bills see the same fixed time, so identifiers built from the clock alone would collide
    // here.
    const Bill a = Bill::create(draft(), _clock);
    const Bill b = Bill::create(draft(), _clock);  // same second
    EXPECT_NE(a.id(), b.id());
    EXPECT_NE(a.invoiceNo(), b.invoiceNo());
    EXPECT_NE(a.transactionId(), b.transactionId());
    // The date part comes from the clock's local day, 12 May 2024, followed by twelve uppercase
    // hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^INV-20240512-[0-9A-F]{12}$")).match(a.invoiceNo()).hasMatch())
        << a.invoiceNo().toStdString();
    // Sixteen hex digits with a 4 in thirteenth place, the shape in which a version 4 UUID begins.
    // The id below is such a UUID in full, in lowercase and with its dashes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^TXN-[0-9A-F]{12}4[0-9A-F]{3}$")).match(a.transactionId()).hasMatch())
        << a.transactionId().toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(a.id())
                    .hasMatch());
    EXPECT_FALSE(a.isSeen());
    EXPECT_EQ(a.amount(), 1150.0);  // taken as given, no totals computed
    // 23:50 on 12 May in India is still the 12th (18:20 UTC).
    _clock.setLocal(2024, 5, 12, 23, 50);
    EXPECT_TRUE(Bill::create(draft(), _clock).invoiceNo().startsWith(QStringLiteral("INV-20240512-")));
}

TEST_F(BillTest, EmptyMapDefaults)
{
    const Bill bill = Bill::fromJson(JsonObject(), _clock);
    for (const QString& text : {bill.id(), bill.invoiceNo(), bill.transactionId(), bill.patientId(), bill.patientName(),
                                bill.patientPhone(), bill.patientAge(), bill.patientGender(), bill.patientAddress(),
                                bill.description(), bill.consultingDoctor(), bill.referredBy()})
        EXPECT_EQ(text, QStringLiteral(""));
    EXPECT_EQ(bill.amount(), 0.0);
    EXPECT_EQ(bill.type(), BillType::newPatient);
    // Exact equality works only because the clock stands still between the read and this line.
    EXPECT_EQ(bill.date(), ClinicDateTime::now(_clock));
    EXPECT_FALSE(bill.isSeen());
    EXPECT_EQ(bill.paymentMode(), QStringLiteral("Cash"));
    EXPECT_EQ(bill.status(), QStringLiteral("Pending"));
    EXPECT_EQ(bill.createdBy(), QStringLiteral("Unknown"));
    EXPECT_TRUE(bill.services().isEmpty());
    // The date was made up: that is named.
    EXPECT_EQ(bill.readFaults(), QStringList({"date"}));

    // An empty stored status stays empty; null takes the default.
    EXPECT_EQ(Bill::fromJson(JsonObject{{"status", ""}}, _clock).status(), QStringLiteral(""));
    EXPECT_EQ(Bill::fromJson(JsonObject{{"status", nullptr}}, _clock).status(), QStringLiteral("Pending"));
    // The age is a number in the map but text in the bill, so 34 comes back as "34".
    EXPECT_EQ(Bill::fromJson(JsonObject{{"patientAge", 34}}, _clock).patientAge(), QStringLiteral("34"));
}

TEST(BillType, TextFormIsTheTypeNameAndTheValueName)
{
    // This form carries the type's name as a prefix, unlike the bare "oldPatient" fed to the
    // reader in the next test.
    EXPECT_EQ(billTypeText(BillType::newPatient), QStringLiteral("BillType.newPatient"));
    EXPECT_EQ(billTypeText(BillType::oldPatient), QStringLiteral("BillType.oldPatient"));
    EXPECT_EQ(billTypeText(BillType::freePatient), QStringLiteral("BillType.freePatient"));
}

TEST_F(BillTest, ReadingVisitTypeSeenAndAmount)
{
    // A readable date goes into each map so that a missing one does not add its own fault. When
    // the key under test is "date", insert() replaces this value.
    const JsonObject dated{{"date", "2024-05-12T10:00:00.000"}};
    const auto read = [&](const char* key, const JsonValue& v) {
        JsonObject m = dated;
        m.insert(QString::fromLatin1(key), v);
        return Bill::fromJson(m, _clock);
    };
    // A type is read from an integer, its digits as text, or the exact value name. "OldPatient"
    // fails on case, 7 and -1 on range, and 1.0 because a real is not taken as an integer. These
    // fall back to newPatient with a fault, while null gives the same default without one.
    const struct {
        JsonValue value;
        BillType type;
        bool fault;
    } types[] = {
        {1, BillType::oldPatient, false},          {"1", BillType::oldPatient, false},
        {"oldPatient", BillType::oldPatient, false}, {2, BillType::freePatient, false},
        {"freePatient", BillType::freePatient, false}, {"OldPatient", BillType::newPatient, true},
        {7, BillType::newPatient, true},            {-1, BillType::newPatient, true},
        {1.0, BillType::newPatient, true},           {true, BillType::newPatient, true},
        {JsonValue(), BillType::newPatient, false},
    };
    for (const auto& t : types) {
        const Bill b = read("type", t.value);
        EXPECT_EQ(b.type(), t.type) << ValueText::of(t.value).toStdString();
        EXPECT_EQ(b.readFaults().contains("type"), t.fault) << ValueText::of(t.value).toStdString();
    }

    // Only 1, "1", "true" and true count as seen. Other values in the table read as not seen,
    // including 2, "TRUE" and the real 1.0.
    const struct {
        JsonValue value;
        bool seen;
    } seen[] = {{1, true},       {"1", true},  {"true", true},   {true, true},  {2, false},
                {"TRUE", false}, {"yes", false}, {0, false},     {false, false}, {1.0, false}};
    for (const auto& s : seen)
        EXPECT_EQ(read("isSeen", s.value).isSeen(), s.seen) << ValueText::of(s.value).toStdString();

    // Text must be a number as a whole: " 499.5 " is trimmed and read, while "Rs 800" gives 0.0
    // and a fault instead of a partial 800. "NaN" and "Infinity" are refused too, so an amount
    // stays finite. Empty text is a fault, null is not.
    const struct {
        JsonValue value;
        double amount;
        bool fault;
    } amounts[] = {
        {800, 800.0, false},     {"800", 800.0, false},  {800.0, 800.0, false}, {" 499.5 ", 499.5, false},
        {"Rs 800", 0.0, true},   {"800 INR", 0.0, true}, {"", 0.0, true},       {"NaN", 0.0, true},
        {"Infinity", 0.0, true}, {true, 0.0, true},      {JsonValue(), 0.0, false},
    };
    for (const auto& a : amounts) {
        const Bill b = read("amount", a.value);
        EXPECT_EQ(b.amount(), a.amount) << ValueText::of(a.value).toStdString();
        EXPECT_EQ(b.readFaults().contains("amount"), a.fault) << ValueText::of(a.value).toStdString();
    }

    // Dates: stored forms read back; an unreadable one is now, and named.
    EXPECT_EQ(read("date", "2024-05-12T10:00:00.000123").date(), ClinicDateTime::local(2024, 5, 12, 10, 0, 0, 0, 123));
    EXPECT_EQ(read("date", "2024-05-12").date(), ClinicDateTime::local(2024, 5, 12));
    // The Z makes the date UTC, and it is written back as UTC, not shifted to local time.
    const Bill utc = read("date", "2024-05-12T04:30:00.000Z");
    EXPECT_TRUE(utc.date().isUtc());
    EXPECT_EQ(utc.toJson().value("date"), JsonValue("2024-05-12T04:30:00.000Z"));
    const Bill bad = read("date", "12/05/2024");
    EXPECT_EQ(bad.date(), ClinicDateTime::now(_clock));
    EXPECT_EQ(bad.readFaults(), QStringList({"date"}));
}

TEST_F(BillTest, ReadingServices)
{
    // Services come as JSON text or as a nested object, and their order is kept: "b" stays before
    // "a". A price that is bad text keeps its service at 0.0 with a fault, while a null price
    // gives 0.0 without one. Anything that is not an object gives no services and a fault, but
    // empty text and null simply mean none.
    const struct {
        JsonValue value;
        Bill::Services services;
        bool fault;
    } cases[] = {
        {"{\"Consultation\":800,\"X-ray\":\"350\"}", {{"Consultation", 800.0}, {"X-ray", 350.0}}, false},
        {JsonObject{{"X-ray", 350}, {"Dressing", nullptr}}, {{"X-ray", 350.0}, {"Dressing", 0.0}}, false},
        {"  {\"b\":1,\"a\":2}", {{"b", 1.0}, {"a", 2.0}}, false},
        {"{\"X-ray\":\"three fifty\"}", {{"X-ray", 0.0}}, true},
        {"[\"X-ray\"]", {}, true},
        {"{not json", {}, true},
        {"X-ray", {}, true},
        {JsonArray{1}, {}, true},
        {350, {}, true},
        {"", {}, false},
        {JsonValue(), {}, false},
    };
    for (const auto& c : cases) {
        const Bill b = Bill::fromJson(JsonObject{{"date", "2024-05-12"}, {"services", c.value}}, _clock);
        EXPECT_EQ(b.services(), c.services) << ValueText::of(c.value).toStdString();
        EXPECT_EQ(b.readFaults().contains("services"), c.fault) << ValueText::of(c.value).toStdString();
    }
}

TEST_F(BillTest, AgeAndServicesOnTheWayOut)
{
    Bill::Draft d = draft();
    d.services.clear();
    d.patientAge = QStringLiteral("  ");
    const JsonObject map = Bill::create(d, _clock).toJson();
    EXPECT_TRUE(map.value("services").isNull());
    // No services is written as a null under a key that is still there, so the map keeps its full
    // set of keys.
    EXPECT_TRUE(map.contains("services"));
    EXPECT_TRUE(map.value("patientAge").isNull());

    // create() accepts this text as it is; the error comes only from toJson(), where the age rule
    // stops at the space after 34.
    d.patientAge = QStringLiteral("34 years");
    const Bill lettered = Bill::create(d, _clock);
    try {
        lettered.toJson();
        ADD_FAILURE() << "an age with letters must not be written";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Age must be a nonnegative decimal integer or null."));
    }

    // Without the sync contract installed, nothing is written.
    PayloadAgeCanonicalizer::install(nullptr);
    // The draft's age is a good one, so the throw can only come from the missing rule, and its
    // type differs from that of a bad age.
    EXPECT_THROW(Bill::create(draft(), _clock).toJson(), StateError);
}
}  // namespace
