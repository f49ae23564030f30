// The older media cipher: objects of versions 1-3 sealed by a Python script open to their bytes;
// tampered, foreign, mislabelled and unknown-profile objects are refused with their own texts.

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/drive/media_backup_crypto.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {
// Objects sealed by tests/services/drive/fixtures/make_legacy_media.py (Python's cryptography
// package, written from the object description, not from this code).
JsonArray legacyMediaFixtures()
{
    // HALVYRA_SOURCE_DIR is a string macro joined to the path at compile time.
    QFile file(QStringLiteral(HALVYRA_SOURCE_DIR "/tests/services/drive/fixtures/legacy_media.json"));
    // ASSERT_TRUE cannot be used in a function that returns a value, so after a failed open the
    // code still goes on to read.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return JsonReader::read(file.readAll()).value.toArray();
}

// Rebuilds a large plaintext from its length, so the fixture need not store it. Byte i is (i * 31)
// % 251: 0, 31, 62, and at i = 9, 279 % 251 = 28. The sequence repeats after 251 bytes, a prime,
// so it never lines up with power-of-two block sizes and swapped blocks would show.
QByteArray pattern(qint64 size)
{
    QByteArray out(size, '\0');
    for (qint64 i = 0; i < size; ++i)
        out[i] = char((i * 31) % 251);
    return out;
}

TEST(MediaBackupCryptoTest, OpensEveryOlderVersionAndRefusesWhatDoesNotBelong)
{
    MediaBackupCrypto crypto;
    const JsonArray cases = legacyMediaFixtures();
    // The exact count keeps an empty or shortened fixture from passing with too few loop turns.
    ASSERT_EQ(cases.size(), 11);
    for (const JsonValue& item : cases) {
        const JsonObject& row = item.toObject();
        SCOPED_TRACE(row.value(QStringLiteral("name")).toString().toStdString());
        // The sealed object is nested in the row as JSON, while open() takes bytes, so it is
        // serialised again first.
        const QByteArray object = JsonWriter::write(row.value(QStringLiteral("object")));
        // Codes differing only in surrounding blanks are the same clinic's.
        const QString code = QStringLiteral(" ") + row.value(QStringLiteral("code")).toString() + QStringLiteral("  ");
        const QString path = row.value(QStringLiteral("path")).toString();
        // Rows with an error member must fail with exactly that text; they have no plaintext to
        // compare.
        if (row.contains(QStringLiteral("error"))) {
            EXPECT_EQ(thrownMessage<FormatError>([&] { crypto.open(code, path, object); }),
                      row.value(QStringLiteral("error")).toString());
            continue;
        }
        const QByteArray expected = row.contains(QStringLiteral("pattern_bytes"))
                                        ? pattern(row.value(QStringLiteral("pattern_bytes")).toInteger())
                                        : ByteCodecs::base64Decode(row.value(QStringLiteral("plain")).toString()).value();
        EXPECT_EQ(crypto.open(code, path, object).toByteArray(), expected);
    }
}

TEST(MediaBackupCryptoTest, MalformedObjectsAreFormatErrors)
{
    MediaBackupCrypto crypto;
    const QString path = QStringLiteral("CLINIC7/P1/2026-12-15/images/face.jpg");
    // In turn: an array, text that is no JSON, no members at all, a nonce that is not base64, a
    // version given as a string, and a numeric version 3 with an algorithm that is refused. Only
    // the error type is checked, not the message.
    for (const QByteArray& object : {QByteArray("[1,2]"), QByteArray("not json"), QByteArray("{}"),
                                     QByteArray("{\"nonce\":\"***\",\"data\":\"AAAA\"}"),
                                     QByteArray("{\"v\":\"3\",\"nonce\":\"\",\"data\":\"\"}"),
                                     QByteArray("{\"v\":3,\"alg\":\"AES-128-GCM\",\"kdf\":\"HKDF-SHA256\",\"salt\":\"\"}")}) {
        SCOPED_TRACE(object.toStdString());
        EXPECT_THROW(crypto.open(QStringLiteral("CLINIC7"), path, object), FormatError);
    }
}
}  // namespace
