// The lab order and result records: their stored JSON, the tolerant reading of what peers and
// older versions wrote, the numeric reading of report values, flags, range labels and the views
// by test.

#include "runtime/json_reader.h"
#include "services/labs/lab_order.h"
#include "services/labs/lab_result.h"
#include "services/labs/lab_results.h"

#include <gtest/gtest.h>
#include <cmath>

namespace {

// Builds a result for patient P-1. The minute goes into both the id and the report time, so a test
// that needs an order in time sets just that argument.
LabResult result(const QString& analyte, const QString& value, std::optional<double> low = std::nullopt,
                 std::optional<double> high = std::nullopt, const QString& unit = QString(), int minute = 0)
{
    LabResult r;
    r.id = QStringLiteral("r-") + analyte + QString::number(minute);
    r.patientId = QStringLiteral("P-1");
    r.analyte = analyte;
    r.value = value;
    r.unit = unit;
    r.refLow = low;
    r.refHigh = high;
    r.reportedOn = Instant::fromUtc(2028, 1, 31, 4, minute);
    return r;
}

}  // namespace

TEST(LabRecords, writesTheOrderAndResultKeysInOrderWithRealBoundsAndMillisecondTimes)
{
    LabOrder order;
    order.id = QStringLiteral("0b0c");
    order.patientId = QStringLiteral("P-7");
    order.analyte = QStringLiteral("Haemoglobin");
    order.orderedOn = Instant::fromUtc(2028, 1, 31, 4, 30);
    // The whole text is compared, so the order of the keys is fixed too. Links that are not set
    // are written as empty strings, while a missing cancel time is null.
    EXPECT_EQ(order.encode(),
              QStringLiteral("{\"id\":\"0b0c\",\"patient_id\":\"P-7\",\"analyte\":\"Haemoglobin\",\"ordered_on\":\"2028-01-31T04:30:00.000Z\","
                             "\"encounter_id\":\"\",\"result_id\":\"\",\"cancelled_on\":null}"));

    LabResult r = result(QStringLiteral("Haemoglobin"), QStringLiteral("9.8"), 12.0, 16.0, QStringLiteral("g/dL"));
    r.id = QStringLiteral("77");
    // 1500 microseconds past the minute forces six decimals, ".001500Z"; the order above, on a
    // whole millisecond, is written with three. The bounds keep their ".0" although they are whole
    // numbers.
    r.reportedOn = Instant::fromMicros(Instant::fromUtc(2028, 1, 31, 4, 30).micros() + 1500);
    EXPECT_EQ(r.encode(),
              QStringLiteral("{\"id\":\"77\",\"patient_id\":\"P-1\",\"analyte\":\"Haemoglobin\",\"value\":\"9.8\",\"unit\":\"g/dL\","
                             "\"ref_low\":12.0,\"ref_high\":16.0,\"reported_on\":\"2028-01-31T04:30:00.001500Z\","
                             "\"encounter_id\":\"\",\"source_document_id\":\"\",\"note\":\"\"}"));
    // An open bound keeps its key and is written as null. The decoding below uses this same
    // record, which is why refHigh is expected to be missing there.
    r.refHigh.reset();
    EXPECT_TRUE(r.encode().contains(QStringLiteral("\"ref_high\":null")));

    // Both read back as they were written.
    const auto back = LabResult::tryDecode(r.encode());
    ASSERT_TRUE(back);
    // Equality here shows that the microseconds survive the round trip.
    EXPECT_EQ(back->reportedOn, r.reportedOn);
    EXPECT_EQ(back->refLow, 12.0);
    EXPECT_FALSE(back->refHigh);
    const auto order2 = LabOrder::tryDecode(order.encode());
    ASSERT_TRUE(order2);
    EXPECT_TRUE(order2->isOutstanding());
    EXPECT_EQ(order2->orderedOn, order.orderedOn);
}

TEST(LabRecords, readsTolerantlyAndRefusesWhatLacksATestValueOrTime)
{
    struct Case {
        const char* json;
        bool readable;
    };
    // Test, value and time are required, and blanks are trimmed before the check, so an analyte of
    // two spaces is refused. A missing id or unit is accepted and reads as empty.
    const Case results[] = {
        {R"({"analyte":" TSH ","value":" 2.1 ","reported_on":"2028-01-31T04:30:00Z"})", true},
        {R"({"analyte":"TSH","value":3,"reported_on":"2028-01-31T04:30:00.123456Z","ref_low":"0.4","ref_high":"x"})", true},
        {R"({"analyte":"  ","value":"1","reported_on":"2028-01-31T04:30:00Z"})", false},
        {R"({"analyte":"TSH","value":"","reported_on":"2028-01-31T04:30:00Z"})", false},
        {R"({"analyte":"TSH","value":"1","reported_on":"yesterday"})", false},
        {R"({"analyte":"TSH","value":"1"})", false},
        {R"(["TSH"])", false},
        {R"(not json)", false},
    };
    for (const Case& c : results)
        EXPECT_EQ(LabResult::tryDecode(QString::fromUtf8(c.json)).has_value(), c.readable) << c.json;

    const auto first = LabResult::tryDecode(QString::fromUtf8(results[0].json));
    EXPECT_EQ(first->analyte, QStringLiteral("TSH"));
    EXPECT_EQ(first->value, QStringLiteral("2.1"));
    EXPECT_TRUE(first->id.isEmpty());
    EXPECT_TRUE(first->unit.isEmpty());
    const auto second = LabResult::tryDecode(QString::fromUtf8(results[1].json));
    // A value stored as a JSON number is read as text, 3 as "3", while a bound stored as text is
    // read as a number, "0.4" as 0.4.
    EXPECT_EQ(second->value, QStringLiteral("3"));
    EXPECT_EQ(second->refLow, 0.4);
    // The bound "x" is dropped by itself; it does not make the record unreadable.
    EXPECT_FALSE(second->refHigh);

    // An order whose cancel time does not read stands; one closed by a result does not.
    const auto standing = LabOrder::tryDecode(
        QStringLiteral(R"({"analyte":"TSH","ordered_on":"2028-01-31T04:30:00Z","cancelled_on":"soon","result_id":""})"));
    // "soon" is no time, so the order counts as not cancelled, and its empty result_id leaves it
    // outstanding.
    ASSERT_TRUE(standing);
    EXPECT_TRUE(standing->isOutstanding());
    const auto closed = LabOrder::tryDecode(QStringLiteral(R"({"analyte":"TSH","ordered_on":"2028-01-31T04:30:00Z","result_id":"r1"})"));
    EXPECT_FALSE(closed->isOutstanding());
    const auto cancelled = LabOrder::tryDecode(
        QStringLiteral(R"({"analyte":"TSH","ordered_on":"2028-01-31T04:30:00Z","cancelled_on":"2028-02-01T04:30:00Z"})"));
    EXPECT_FALSE(cancelled->isOutstanding());
    // An order needs its time as well as its test.
    EXPECT_FALSE(LabOrder::tryDecode(QStringLiteral(R"({"analyte":"TSH"})")));
}

// Checks the number read from the text together with the flag drawn from it, since the flag
// depends on whether there is a number at all.
TEST(LabRecords, readsValuesAndFlagsThemAgainstTheirRange)
{
    struct Case {
        const char* value;
        std::optional<double> low, high;
        std::optional<double> numeric;
        LabFlag flag;
    };
    // Commas are dropped wherever they stand, so "1,20,000" is 120000, which is under 150000 and
    // low. A value with a comparison sign gives no number and is qualitative even when a range is
    // present. A missing bound cannot be broken: "-1.5e2" is -150, above -200, with no upper limit
    // to exceed.
    const Case cases[] = {
        {"9.8", 12.0, 16.0, 9.8, LabFlag::low},
        {"1,20,000", 150000.0, 450000.0, 120000.0, LabFlag::low},
        {"4,80,000", 150000.0, 450000.0, 480000.0, LabFlag::high},
        {"12", 12.0, 16.0, 12.0, LabFlag::normal},  // equal to a bound
        {"16", 12.0, 16.0, 16.0, LabFlag::normal},
        {"<0.01", 0.0, 0.04, std::nullopt, LabFlag::qualitative},
        {">1000", std::nullopt, 200.0, std::nullopt, LabFlag::qualitative},
        {"Positive", std::nullopt, std::nullopt, std::nullopt, LabFlag::qualitative},
        {"-1.5e2", -200.0, std::nullopt, -150.0, LabFlag::normal},
        {"250", std::nullopt, 200.0, 250.0, LabFlag::high},
        {"3", 5.0, std::nullopt, 3.0, LabFlag::low},
    };
    for (const Case& c : cases) {
        const LabResult r = result(QStringLiteral("T"), QString::fromUtf8(c.value), c.low, c.high);
        EXPECT_EQ(r.numeric(), c.numeric) << c.value;
        EXPECT_EQ(r.flag(), c.flag) << c.value;
    }
    // Comparisons with a NaN are false, so neither bound is broken and the flag is normal rather
    // than qualitative. It stands apart from the table because a NaN does not equal itself and
    // numeric() could not be matched there.
    EXPECT_EQ(result(QStringLiteral("T"), QStringLiteral("NaN"), 1.0, 2.0).flag(), LabFlag::normal);
}

TEST(LabRecords, labelsRangesWithTheirBoundsWrittenShort)
{
    struct Case {
        std::optional<double> low, high;
        const char* unit;
        const char* label;
    };
    const Case cases[] = {
        {4.0, 11.0, "", "4\u201311"},
        {4.0, 11.0, "g/dL", "4\u201311 g/dL"},
        {std::nullopt, 200.0, "", "\u2264 200"},
        {5.0, std::nullopt, "mg/dL", "\u2265 5 mg/dL"},
        {0.5, 150.0, "", "0.5\u2013150"},
        {0.01, 4.5, "", "0.01\u20134.5"},
        {std::nullopt, std::nullopt, "g/dL", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(result(QStringLiteral("T"), QStringLiteral("1"), c.low, c.high, QString::fromUtf8(c.unit)).rangeLabel(),
                  QString::fromUtf8(c.label));
}

TEST(LabRecords, groupsTrendsByExactNameNewestTrendFirstAndFlagsOnlyTheNewestValue)
{
    // The last argument is the minute of the report, and the list is deliberately out of time
    // order. The newest minutes are 5 for "Haemoglobin", 4 for "haemoglobin" and 3 for "TSH",
    // which gives the order of the trends below.
    const QList<LabResult> results{
        result(QStringLiteral("Haemoglobin"), QStringLiteral("9.8"), 12.0, 16.0, QStringLiteral("g/dL"), 5),
        result(QStringLiteral("TSH"), QStringLiteral("9"), 0.4, 4.0, QString(), 1),
        result(QStringLiteral("TSH"), QStringLiteral("2"), 0.4, 4.0, QString(), 3),  // normal since
        result(QStringLiteral("Haemoglobin"), QStringLiteral("13"), 12.0, 16.0, QStringLiteral("g/dL"), 2),
        result(QStringLiteral("haemoglobin"), QStringLiteral("11"), 12.0, 16.0, QStringLiteral("g/dL"), 4),
    };
    const QList<LabTrend> trends = LabResults::trends(results);
    ASSERT_EQ(trends.size(), 3);
    EXPECT_EQ(trends[0].analyte, QStringLiteral("Haemoglobin"));
    EXPECT_EQ(trends[0].results.first().value, QStringLiteral("13"));  // oldest first
    EXPECT_EQ(trends[0].results.last().value, QStringLiteral("9.8"));
    // Two values make a trend plottable; the single value of the other spelling does not.
    EXPECT_TRUE(trends[0].isPlottable());
    EXPECT_EQ(trends[1].analyte, QStringLiteral("haemoglobin"));  // another spelling, its own trend
    EXPECT_FALSE(trends[1].isPlottable());
    EXPECT_EQ(trends[2].analyte, QStringLiteral("TSH"));

    // TSH was 9, above its limit of 4.0, but its newest value 2 is within range, so it is left
    // out. The newest values of both haemoglobin spellings, 9.8 and 11, are under 12.0.
    const QList<LabResult> abnormal = LabResults::outOfRange(results);
    ASSERT_EQ(abnormal.size(), 2);
    EXPECT_EQ(abnormal[0].value, QStringLiteral("9.8"));
    EXPECT_EQ(abnormal[1].value, QStringLiteral("11"));
}

// A day counts once 24 full hours have passed: 23 hours 59 minutes give 0 and one more minute
// gives 1.
TEST(LabRecords, countsWholeDaysOutstandingTowardZero)
{
    LabOrder order;
    order.orderedOn = Instant::fromUtc(2028, 1, 1, 12);
    EXPECT_EQ(order.daysOutstanding(Instant::fromUtc(2028, 1, 2, 11, 59)), 0);
    EXPECT_EQ(order.daysOutstanding(Instant::fromUtc(2028, 1, 2, 12)), 1);
    EXPECT_EQ(order.daysOutstanding(Instant::fromUtc(2028, 1, 31, 12)), 30);
    // This moment lies 23 hours before the order. Rounding down would give -1; cutting toward zero
    // gives 0.
    EXPECT_EQ(order.daysOutstanding(Instant::fromUtc(2027, 12, 31, 13)), 0);
}
