// The store room's stored records as other devices and older builds leave them: what a reader
// keeps, what it leaves out, and the exact text forms a write produces.

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/stock/stock_batch.h"
#include "services/stock/stock_issue.h"
#include "services/stock/stock_item.h"

#include <gtest/gtest.h>

namespace {

// A parse failure is recorded together with the text but does not end the test, since a fatal
// ASSERT cannot be used in a function that returns a value. The caller then works on whatever
// value the reader left.
JsonValue parse(const char* text)
{
    const JsonReader::Result read = JsonReader::read(QByteArray(text));
    EXPECT_TRUE(read.ok()) << text;
    return read.value;
}

QString written(const JsonObject& object)
{
    return QString::fromUtf8(JsonWriter::write(JsonValue(object)));
}

}  // namespace

TEST(StockItemJson, ReadsStoredElementsLeniently)
{
    // For a row with reads set to false the remaining fields are placeholders and are not
    // compared.
    struct Case {
        const char* json;
        bool reads;
        const char* name;
        qint64 reorder;
        bool active;
        const char* unit;
    };
    // The name is trimmed but the unit keeps its spaces. A reorder level may be a number or
    // numeric text, so "7" gives 7, while "seven" and 2.5 give 0 and -4 is kept. Only a real false
    // switches an item off here; the text "false" leaves it active. A numeric id is accepted, but
    // a missing id, a blank name or a value that is not an object yields no item.
    const Case cases[] = {
        {R"({"id":" a ","name":" Paracetamol ","unit":" tablet ","reorder_level":5,"active":true})", true, "Paracetamol", 5,
         true, " tablet "},
        {R"({"id":"a","name":"x","active":"false"})", true, "x", 0, true, ""},
        {R"({"id":"a","name":"x","active":false})", true, "x", 0, false, ""},
        {R"({"id":"a","name":"x","reorder_level":"7"})", true, "x", 7, true, ""},
        {R"({"id":"a","name":"x","reorder_level":"seven"})", true, "x", 0, true, ""},
        {R"({"id":"a","name":"x","reorder_level":-4})", true, "x", -4, true, ""},
        {R"({"id":"a","name":"x","reorder_level":2.5})", true, "x", 0, true, ""},
        {R"({"id":7,"name":"x"})", true, "x", 0, true, ""},
        {R"({"id":"a","name":"   "})", false, "", 0, true, ""},
        {R"({"name":"x"})", false, "", 0, true, ""},
        {R"(["a","x"])", false, "", 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const std::optional<StockItem> item = StockItem::tryFromJson(parse(c.json));
        ASSERT_EQ(item.has_value(), c.reads);
        if (!item)
            continue;
        EXPECT_EQ(item->name, QString::fromUtf8(c.name));
        EXPECT_EQ(item->reorderLevel, c.reorder);
        EXPECT_EQ(item->active, c.active);
        EXPECT_EQ(item->unit, QString::fromUtf8(c.unit));
    }
}

TEST(StockBatchJson, NeedsIdsAWholeQuantityAndAReceiptTime)
{
    // Quantity and purchase rate arrive as text, and the null sale rate reads as 0. The receipt
    // time 10:01:07 at +05:30 becomes 04:31:07 UTC, while the expiry carries no offset and is
    // taken as midnight of that local day.
    const char* good = R"({"id":"b1","item_id":"i1","batch_no":"B 7","expiry":"2027-03-05T00:00:00.000",)"
                       R"("purchase_rate":"2.5","sale_rate":null,"quantity_received":"12","received_at":"2026-03-05T10:01:07+05:30"})";
    const std::optional<StockBatch> batch = StockBatch::tryFromJson(parse(good));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->quantityReceived, 12);
    EXPECT_EQ(batch->batchNo, QStringLiteral("B 7"));
    EXPECT_DOUBLE_EQ(batch->purchaseRate, 2.5);
    EXPECT_DOUBLE_EQ(batch->saleRate, 0);
    EXPECT_TRUE(batch->receivedAt.isUtc());
    EXPECT_EQ(batch->receivedAt.toIsoString(), QStringLiteral("2026-03-05T04:31:07.000Z"));
    ASSERT_TRUE(batch->expiry);
    EXPECT_EQ(batch->expiry->instant(), ClinicDateTime::local(2027, 3, 5).instant());

    struct Case {
        const char* json;
        bool reads;
        bool expiry;
    };
    // Quantity text has to be a whole number, so "12" passes above but "3.0" is refused here. An
    // unreadable receipt time costs the whole batch, whereas an unreadable expiry costs only the
    // expiry and the batch is still read.
    const Case cases[] = {
        {R"({"id":"b","item_id":"i","quantity_received":3})", false, false},  // no received_at
        {R"({"id":"b","item_id":"i","quantity_received":3,"received_at":"soon"})", false, false},
        {R"({"id":"b","item_id":"i","quantity_received":"3.0","received_at":"2026-01-01"})", false, false},
        {R"({"id":" ","item_id":"i","quantity_received":3,"received_at":"2026-01-01"})", false, false},
        {R"({"id":"b","item_id":"i","quantity_received":3,"received_at":"2026-01-01","expiry":"next year"})", true, false},
        {R"({"id":"b","item_id":"i","quantity_received":3,"received_at":"2026-01-01","expiry":"2027-01-31"})", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const std::optional<StockBatch> read = StockBatch::tryFromJson(parse(c.json));
        ASSERT_EQ(read.has_value(), c.reads);
        if (read)
            EXPECT_EQ(read->expiry.has_value(), c.expiry);
    }
}

TEST(StockRecordsJson, WriteTheStoredFormsAndReadThemBack)
{
    StockBatch batch;
    batch.id = QStringLiteral("b1");
    batch.itemId = QStringLiteral("i1");
    batch.batchNo = QStringLiteral("X9");
    batch.expiry = ClinicDateTime::local(2027, 3, 5);
    batch.quantityReceived = 10;
    // This instant has no microseconds beyond the millisecond, so it is written with three
    // decimals (.412). The issue further down adds 345 microseconds and is written with six
    // (.412345).
    batch.receivedAt = ClinicDateTime::fromInstant(Instant::fromMicros(1772685067412000), true);
    // Comparing whole text also pins the key order and the 0.0 form of the rates. The expiry is
    // written as local time without a zone mark, the receipt time as UTC with a Z.
    EXPECT_EQ(written(batch.toJson()),
              QStringLiteral(R"({"id":"b1","item_id":"i1","batch_no":"X9","expiry":"2027-03-05T00:00:00.000",)"
                             R"("purchase_rate":0.0,"sale_rate":0.0,"quantity_received":10,"received_at":"2026-03-05T04:31:07.412Z"})"));
    batch.expiry.reset();
    EXPECT_TRUE(batch.toJson().value(QStringLiteral("expiry")).isNull());
    const std::optional<StockBatch> back = StockBatch::tryFromJson(JsonValue(batch.toJson()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->receivedAt, batch.receivedAt);

    StockIssue issue;
    issue.id = QStringLiteral("s1");
    issue.itemId = QStringLiteral("i1");
    issue.batchId = QStringLiteral("b1");
    issue.patientId = QStringLiteral("p-12");
    issue.quantity = 2;
    issue.issuedAt = ClinicDateTime::fromInstant(Instant::fromMicros(1772685067412345), true);
    EXPECT_EQ(issue.toJsonText(),
              QStringLiteral(R"({"id":"s1","item_id":"i1","batch_id":"b1","patient_id":"p-12","quantity":2,)"
                             R"("issued_at":"2026-03-05T04:31:07.412345Z","encounter_id":null,"issued_by":""})"));
    // The null encounter_id written above has to come back as an empty string, and the issue time
    // has to keep its microseconds.
    const std::optional<StockIssue> read = StockIssue::tryFromJson(JsonValue(issue.toJson()));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->issuedAt, issue.issuedAt);
    EXPECT_EQ(read->encounterId, QString());
    EXPECT_FALSE(StockIssue::tryFromJson(parse(R"({"id":"s","item_id":"i","quantity":1,"issued_at":"2026-01-01"})")))
        << "an issue names its batch";

    // The active flag is left alone here, so the true in the expected text is the default of a new
    // item.
    StockItem item;
    item.id = QStringLiteral("i1");
    item.name = QStringLiteral("Amoxicillin");
    item.unit = QStringLiteral("capsule");
    item.reorderLevel = 20;
    EXPECT_EQ(written(item.toJson()),
              QStringLiteral(R"({"id":"i1","name":"Amoxicillin","unit":"capsule","reorder_level":20,"active":true})"));
}
