/*
 * Builds one row with a value of each kind and checks, key by key, which kinds come back as text.
 */
#include "services/sync/sync_stored_row.h"

#include <gtest/gtest.h>

namespace {

// A row holding one value of each kind a stored row can carry.
SyncStoredRow everyKind()
{
    return SyncStoredRow{
        {QStringLiteral("name"), JsonValue(QStringLiteral("Asha"))},
        {QStringLiteral("blank"), JsonValue(QString())},
        {QStringLiteral("count"), JsonValue(42)},
        {QStringLiteral("negative"), JsonValue(-7)},
        {QStringLiteral("zero"), JsonValue(0)},
        {QStringLiteral("real"), JsonValue(2.5)},
        {QStringLiteral("flag"), JsonValue(true)},
        {QStringLiteral("list"), JsonValue(JsonArray{JsonValue(QStringLiteral("a"))})},
        {QStringLiteral("null"), JsonValue()},
        {QStringLiteral("blob"), SyncStoredValue::blob(QByteArrayLiteral("Asha"))},
    };
}

// Integers come back as decimal text, zero and negatives included. Every other non-string kind
// gives an empty string, as a key that is not in the row does, so a caller cannot tell these apart
// from a blank string.
TEST(SyncStoredRowText, ReadsStringsAndIntegersAndNothingElse)
{
    // The blob holds the same bytes as the name, so reading it as text would show up as "Asha".
    const SyncStoredRow row = everyKind();
    const struct {
        const char* key;
        QString expected;
    } cases[] = {
        {"name", QStringLiteral("Asha")},
        {"blank", QString()},
        {"count", QStringLiteral("42")},
        {"negative", QStringLiteral("-7")},
        {"zero", QStringLiteral("0")},
        {"real", QString()},
        {"flag", QString()},
        {"list", QString()},
        {"null", QString()},
        {"blob", QString()},
        {"absent", QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(row.text(QString::fromLatin1(c.key)), c.expected) << c.key;
}

}  // namespace
