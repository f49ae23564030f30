/*
 * Runs DriveSegmentCrypto::openSegment over stored containers and over hand-written ones. The
 * first test replays rows of a JSON fixture: a row with events must open to exactly those events,
 * and a row whose events are null must throw FormatError. The second test passes malformed or
 * unsupported containers and compares the full error text, so a reworded message fails here even
 * if the container is still refused.
 */
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/drive/drive_segment_crypto.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {
// Segments sealed by tests/services/drive/fixtures/make_legacy_segments.py (Python's
// cryptography package, written from the container description, not from this code).
JsonArray legacyFixtures()
{
    QFile file(QStringLiteral(HALVYRA_SOURCE_DIR "/tests/services/drive/fixtures/legacy_segments.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return JsonReader::read(file.readAll()).value.toArray();
}

TEST(DriveSegmentCryptoTest, OpensEveryLegacyVersionAndRefusesTamperedOrForeignSegments)
{
    DriveSegmentCrypto crypto;
    const JsonArray cases = legacyFixtures();
    // Without a fixed count, a fixture that lost rows or could not be read would let the loop run
    // over too few cases and still pass.
    ASSERT_EQ(cases.size(), 7);
    for (const JsonValue& item : cases) {
        const JsonObject& row = item.toObject();
        SCOPED_TRACE(row.value(QStringLiteral("name")).toString().toStdString());
        const QByteArray container = JsonWriter::write(row.value(QStringLiteral("container")));
        // The blanks around the code are deliberate input: a row opens only if openSegment copes
        // with them.
        const QString code = QStringLiteral("  ") + row.value(QStringLiteral("code")).toString() + QStringLiteral(" ");
        if (row.value(QStringLiteral("events")).isNull()) {
            // Tampered and foreign rows share one message, so the error does not tell which check
            // refused the segment.
            EXPECT_EQ(thrownMessage<FormatError>([&] { crypto.openSegment(code, container); }),
                      QStringLiteral("Encrypted segment could not be opened."));
            continue;
        }
        const QList<JsonObject> events = crypto.openSegment(code, container);
        const JsonArray& expected = row.value(QStringLiteral("events")).toArray();
        // Stops the test before the loop below could index past the end of expected.
        ASSERT_EQ(events.size(), expected.size());
        for (qsizetype i = 0; i < events.size(); ++i)
            EXPECT_EQ(JsonValue(events[i]), expected[i]);
    }
}

TEST(DriveSegmentCryptoTest, ProfilesOutsideTheKnownVersionsAreRefusedByName)
{
    const QString salt15 = QStringLiteral("AAAAAAAAAAAAAAAAAAAA");  // 15 bytes
    const QString salt16 = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA==");
    struct Row {
        QByteArray container;
        QString error;
    };
    // Each row isolates one refusal. The first has a known version, algorithm and derivation, so
    // the salt length is what fails it; the version "3" as a string is refused although the number
    // 3 is known.
    const Row rows[] = {
        {R"({"v":3,"alg":"AES-256-GCM","kdf":"HKDF-SHA256","salt":")" + salt15.toLatin1() + R"("})",
         QStringLiteral("Encrypted payload salt length is invalid.")},
        {R"({"v":2,"alg":"AES-256-GCM","kdf":"PBKDF2-HMAC-SHA256","iterations":100000,"salt":")" + salt16.toLatin1() + R"("})",
         QStringLiteral("Unsupported encrypted payload profile.")},
        {R"({"v":3,"alg":"AES-128-GCM","kdf":"HKDF-SHA256","salt":")" + salt16.toLatin1() + R"("})",
         QStringLiteral("Unsupported encrypted payload profile.")},
        {R"({"v":5})", QStringLiteral("Unsupported encrypted segment version.")},
        {R"({"v":null})", QStringLiteral("Unsupported encrypted segment version.")},
        {R"({"v":"3"})", QStringLiteral("Unsupported encrypted segment version.")},
        {R"({"nonce":"***"})", QStringLiteral("Encrypted segment is malformed.")},
        {R"([1])", QStringLiteral("Encrypted segment is malformed.")},
    };
    DriveSegmentCrypto crypto;
    for (const Row& row : rows)
        EXPECT_EQ(thrownMessage<FormatError>([&] { crypto.openSegment(QStringLiteral("CLINIC-42"), row.container); }), row.error)
            << row.container.constData();
}
}  // namespace
