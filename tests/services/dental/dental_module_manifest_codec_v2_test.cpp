/*
 * Builds one receipt by hand and uses its encoded text as the known good input. That text first
 * makes a round trip through decode, encode and the hash, then serves as the base for edited
 * copies that decode must refuse. Refusals arrive as exceptions, which a helper turns into strings
 * so that a table can compare them. The edits search for literal pieces of the encoded text, so
 * they depend on the receipt's values.
 */
#include "services/dental/dental_module_manifest_codec_v2.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "services/security/crypto_primitives.h"

#include <gtest/gtest.h>

// The manifest codec: a decoded text encodes back to itself and hashes as its bytes, and every
// text that is not exactly a valid canonical manifest is refused with its sentence.
namespace {

// Fields not set here keep their defaults, and the edits below count on two of them encoding as
// "moduleStates":{} and "dentalModeEnabled":false.
DentalModuleManifestReceiptV2 receipt()
{
    DentalModuleManifestReceiptV2 r;
    DentalModuleManifestClaimsV2& c = r.claims;
    c.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    c.revision = 2;
    c.previousManifestHash = QString(64, u'a');
    c.manifestId = QStringLiteral("manifest-0000000002");
    // 1714555800 seconds is 2024-05-01T09:30:00Z, and the remaining 123456 microseconds need all
    // six fraction digits.
    c.issuedAt = Instant::fromMicros(1714555800123456);
    c.signerDeviceId = QStringLiteral("device-1");
    c.signingKeyId = QString(64, u'c');
    c.authorityCertificateId = QStringLiteral("registry.clinic-1");
    r.signature = QByteArray(64, '\0');
    // Bytes 31 and 63 end the two 32-byte halves, so each half, read big-endian, is the number 1.
    r.signature[31] = 1;
    r.signature[63] = 1;
    return r;
}

// An empty result means decode accepted the text. An exception that is not a FormatError passes
// through and fails the calling test.
QString messageOf(const QString& text)
{
    try {
        (void)DentalModuleManifestCodecV2::decode(text);
    } catch (const FormatError& e) {
        return e.code();
    }
    return QString();
}

}  // namespace

TEST(DentalModuleManifestCodecV2, ADecodedManifestEncodesBackToItsOwnText)
{
    const QString text = DentalModuleManifestCodecV2::encode(receipt());
    EXPECT_TRUE(text.startsWith(QLatin1String("{\"authorityCertificateId\":\"registry.clinic-1\",\"authorityMode\":\"registry\"")));
    EXPECT_TRUE(text.contains(QLatin1String("\"issuedAt\":\"2024-05-01T09:30:00.123456Z\"")));
    const DentalModuleManifestReceiptV2 decoded = DentalModuleManifestCodecV2::decode(text);
    EXPECT_EQ(DentalModuleManifestCodecV2::encode(decoded), text);
    EXPECT_EQ(DentalModuleManifestCodecV2::manifestHash(decoded),
              ByteCodecs::hexEncode(CryptoPrimitives::sha256(text.toUtf8())));
    EXPECT_EQ(decoded.claims.revision, 2);
    EXPECT_EQ(decoded.claims.issuedAt, receipt().claims.issuedAt);
}

TEST(DentalModuleManifestCodecV2, EveryOtherTextIsRefused)
{
    const QString good = DentalModuleManifestCodecV2::encode(receipt());
    // An edit that matches nothing returns the good text unchanged, so its row fails with an empty
    // message instead of passing unnoticed.
    const auto replaced = [&](const char* from, const char* to) {
        QString t = good;
        return t.replace(QString::fromLatin1(from), QString::fromLatin1(to));
    };
    QString highS = good;
    {
        const QString sig = QStringLiteral("\"signature\":\"");
        const qsizetype at = good.indexOf(sig) + sig.size();
        QByteArray bad(64, '\xff');
        // Unpadded base64url turns 64 bytes into 86 characters: 21 groups of three give 84, and
        // the last byte gives 2.
        highS.replace(at, 86, ByteCodecs::base64UrlEncode(bad, ByteCodecs::Padding::Unpadded));
    }
    struct Case {
        const char* name;
        QString text;
        const char* message;
    };
    // The extra member "aaa" sorts before "authorityCertificateId", so key order is not what
    // spoils that text. The 16384 trailing spaces exceed the limit whatever the manifest's own
    // length, and the size message must win over the canonical one.
    const Case cases[] = {
        {"a space between members", replaced(",\"authorityMode\"", ", \"authorityMode\""), "Dental manifest is not canonical."},
        {"a seventeenth member", QString(good).insert(1, QStringLiteral("\"aaa\":1,")), "Dental manifest is not canonical."},
        {"not JSON", replaced("\"dentalModeEnabled\":false", "\"dentalModeEnabled\":fals"), "Dental manifest is not valid JSON."},
        {"version 3", replaced("\"version\":2", "\"version\":3"), "Dental manifest fields are invalid."},
        {"a capital authority mode", replaced("\"registry\",", "\"Registry\","), "Dental manifest fields are invalid."},
        {"revision 0", replaced("\"revision\":2", "\"revision\":0"), "Dental manifest metadata is invalid."},
        {"six fraction digits for whole milliseconds",
         replaced("09:30:00.123456Z", "09:30:00.123000Z"), "Dental manifest timestamp is invalid."},
        {"an offset in place of Z", replaced("09:30:00.123456Z", "09:30:00.123456+00:00"),
         "Dental manifest timestamp is invalid."},
        {"an unknown module", replaced("\"moduleStates\":{}", "\"moduleStates\":{\"dental.nothing\":\"disabled\"}"),
         "Dental module is unknown."},
        {"a state that names no state", replaced("\"moduleStates\":{}", "\"moduleStates\":{\"dental.core\":\"on\"}"),
         "Dental module state is invalid."},
        {"a high-S signature", highS, "Dental manifest signature is invalid."},
        {"more than 16 KiB", good + QString(16384, u' '), "Dental manifest exceeds 16 KiB."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf(c.text), QString::fromLatin1(c.message)) << c.name;
    // The unedited text must pass, which ties the refusals above to their edits.
    EXPECT_EQ(messageOf(good), QString());
}
