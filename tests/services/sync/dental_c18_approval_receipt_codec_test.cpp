/*
 * Checks that an approval receipt maps to one exact JSON text and back, and that anything else is
 * refused with a fixed message. Most tests start from the same valid receipt. The object tests
 * spoil one field and then call encode, while the document tests encode first, edit the text and
 * hand it to decode. That split matters because encode can only meet bad values, whereas decode
 * must also refuse bad size, syntax, key order, field types and timestamp spelling. tryDecode is
 * run on the same bad documents and must answer with no value instead of throwing.
 */
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "services/dental/offline_dental_authority_certificate_codec.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/dental_c18_approval_receipt_codec.h"
#include "support/thrown_message.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// A raw P-256 signature of the canonical form: r = 1, s = 1.
QByteArray signature(char last = 1)
{
    // The 64 bytes are r followed by s, each 32 bytes big-endian, so index 31 is the lowest byte
    // of r and index 63 the lowest of s. Passing 2 gives r = 2, s = 1, which is still well formed
    // but differs from the default.
    QByteArray bytes(64, '\0');
    bytes[31] = last;
    bytes[63] = 1;
    return bytes;
}

// A receipt that passes all the rules, so a test that changes one field knows that field caused
// the refusal. The scope is left at its default, and the two signatures differ so that swapping
// the clinical and legal ones would break the round trip.
DentalC18ApprovalReceipt receipt()
{
    DentalC18ApprovalReceipt r;
    r.tenantNamespace = QStringLiteral("clinic:east-1");
    r.revision = 7;
    r.receiptId = QStringLiteral("receipt.0001");
    r.evidenceDigest = QString(64, u'a');
    r.clinicalDecision = DentalC18ApprovalDecision::approved;
    r.legalDecision = DentalC18ApprovalDecision::pending;
    // The last argument is in microseconds: 250 appears in the encoded text as ".000250Z". The
    // expiry below has no fraction, so both timestamp forms are covered.
    r.issuedAt = Instant::fromUtc(2026, 5, 1, 6, 0, 0, 250);
    r.validUntil = Instant::fromUtc(2026, 6, 1, 6, 0, 0);
    r.clinicalKeyId = QStringLiteral("clinical-key");
    r.clinicalSignature = signature();
    r.legalKeyId = QStringLiteral("legal_key");
    r.legalSignature = signature(2);
    return r;
}

QString replaced(QString text, const QString& from, const QString& to)
{
    // Without this check, a change in the encoded text would leave the document unedited and the
    // case would test a valid receipt. The failure is not fatal, so the unchanged text is still
    // returned.
    EXPECT_TRUE(text.contains(from)) << from.toStdString();
    return text.replace(from, to);
}

}  // namespace

// The canonical document round-trips; its hash is the SHA-256 of its text. A ":" is allowed in
// the receipt identifiers, unlike the offline authority's.
TEST(DentalC18ApprovalReceiptCodec, EncodesTheCanonicalDocumentAndReadsItBack)
{
    const DentalC18ApprovalReceipt r = receipt();
    const QString text = DentalC18ApprovalReceiptCodec::encode(r);
    // Keys are written in alphabetical order, so clinicalDecision opens the text and version
    // closes it.
    EXPECT_TRUE(text.startsWith(QStringLiteral("{\"clinicalDecision\":\"approved\",\"clinicalKeyId\":\"clinical-key\","
                                               "\"clinicalSignature\":\"")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\"issuedAt\":\"2026-05-01T06:00:00.000250Z\"")));
    // A whole second still carries three fraction digits, while a time with microseconds is
    // written with six.
    EXPECT_TRUE(text.endsWith(QStringLiteral("\"validUntil\":\"2026-06-01T06:00:00.000Z\",\"version\":1}")));
    EXPECT_EQ(DentalC18ApprovalReceiptCodec::decode(text), r);
    EXPECT_EQ(DentalC18ApprovalReceiptCodec::receiptHash(r), ByteCodecs::hexEncode(CryptoPrimitives::sha256(text.toUtf8())));

    DentalC18ApprovalReceipt both = r;
    // Both decisions may hold the same value, and neither has to be approved for a receipt to
    // encode.
    both.clinicalDecision = both.legalDecision = DentalC18ApprovalDecision::pending;
    EXPECT_EQ(DentalC18ApprovalReceiptCodec::decode(DentalC18ApprovalReceiptCodec::encode(both)), both);
}

TEST(DentalC18ApprovalReceiptCodec, RefusesReceiptsThatBreakARule)
{
    const QString invalid = QStringLiteral("C18 approval receipt metadata is invalid.");
    // Some values sit right at a limit: 999 microseconds is less than one whole millisecond, and
    // 9007199254740992 is 2^53, one too many. The high-s case sets the top byte of s to 0xff,
    // which keeps s below the P-256 group order but above half of it. Only the low form of s is
    // accepted, since otherwise one signature would have two valid encodings.
    const std::vector<std::pair<const char*, std::function<void(DentalC18ApprovalReceipt&)>>> cases{
        {"expiry equal to the issue time", [](auto& r) { r.validUntil = r.issuedAt; }},
        {"issued before the first millisecond", [](auto& r) { r.issuedAt = Instant::fromMicros(999); }},
        {"another scope", [](auto& r) { r.scope = QStringLiteral("dental.core"); }},
        {"revision 0", [](auto& r) { r.revision = 0; }},
        {"revision above 2^53-1", [](auto& r) { r.revision = 9007199254740992LL; }},
        {"identifier starting with a dot", [](auto& r) { r.receiptId = QStringLiteral(".r"); }},
        {"identifier of 129 characters", [](auto& r) { r.legalKeyId = QString(129, u'k'); }},
        {"upper-case digest", [](auto& r) { r.evidenceDigest = QString(64, u'A'); }},
        {"high-s signature", [](auto& r) { r.legalSignature[32] = char(0xff); }},
        {"short signature", [](auto& r) { r.clinicalSignature.chop(1); }},
    };
    for (const auto& [name, breakIt] : cases) {
        DentalC18ApprovalReceipt r = receipt();
        // The change is made to a fresh receipt on each pass, so one case cannot affect the next.
        // All of them share a single message, hence the case name in the output.
        breakIt(r);
        EXPECT_EQ(thrownMessage<FormatError>([&] { (void)DentalC18ApprovalReceiptCodec::encode(r); }), invalid) << name;
    }
    // The ":" that receipts allow is refused by the offline authority's identifiers.
    OfflineDentalAuthorityRootCertificate root;
    root.tenantNamespace = receipt().tenantNamespace;
    EXPECT_THROW((void)OfflineDentalAuthorityCertificateCodec::encodeRoot(root), FormatError);
}

// Each refusal of a document, with its message; the canonical test comes before any type test.
// (The wire preflight's own codes, for an unterminated string say, pass through unchanged.)
TEST(DentalC18ApprovalReceiptCodec, RefusesDocumentsWithTheirMessage)
{
    const QString text = DentalC18ApprovalReceiptCodec::encode(receipt());
    // Moves version from the end to the front: the tail is cut first, then mid(1) drops the old
    // opening brace so that a new one can be put before the key. Keys and values stay the same and
    // only their order is wrong.
    QString versionFirst = replaced(text, QStringLiteral(",\"version\":1}"), QStringLiteral("}"));
    versionFirst = QStringLiteral("{\"version\":1,") + versionFirst.mid(1);
    // The size limit counts UTF-8 bytes, not characters: 8193 letters of two bytes each make 16386
    // bytes, over the 16384 allowed. The offset case names the same instant as the original, 11:30
    // at +05:30 being 06:00 UTC, and is still refused because only the Z spelling is canonical.
    const struct {
        const char* name;
        QString document;
        const char* message;
    } cases[] = {
        {"keys out of order", versionFirst, "C18 approval receipt is not canonical."},
        {"a key missing", replaced(text, QStringLiteral(",\"version\":1}"), QStringLiteral("}")),
         "C18 approval receipt is not canonical."},
        {"an array", QStringLiteral("[1]"), "C18 approval receipt is not canonical."},
        {"blank before the text", QStringLiteral(" ") + text, "C18 approval receipt is not canonical."},
        {"version 2", replaced(text, QStringLiteral("\"version\":1"), QStringLiteral("\"version\":2")),
         "C18 approval receipt fields are invalid."},
        {"a capitalised decision", replaced(text, QStringLiteral("\"pending\""), QStringLiteral("\"Pending\"")),
         "C18 approval receipt fields are invalid."},
        {"revision as text", replaced(text, QStringLiteral("\"revision\":7"), QStringLiteral("\"revision\":\"7\"")),
         "C18 approval receipt fields are invalid."},
        {"a timestamp without milliseconds",
         replaced(text, QStringLiteral("2026-06-01T06:00:00.000Z"), QStringLiteral("2026-06-01T06:00:00Z")),
         "C18 approval receipt timestamp is invalid."},
        {"a timestamp with an offset",
         replaced(text, QStringLiteral("2026-06-01T06:00:00.000Z"), QStringLiteral("2026-06-01T11:30:00.000+05:30")),
         "C18 approval receipt timestamp is invalid."},
        {"expiry before issue",
         replaced(text, QStringLiteral("2026-06-01T06:00:00.000Z"), QStringLiteral("2026-04-01T06:00:00.000Z")),
         "C18 approval receipt metadata is invalid."},
        {"not JSON", QStringLiteral("{\"clinicalDecision\" 1}"), "C18 approval receipt is not valid JSON."},
        {"over 16 KiB", QString(16'385, u' '), "C18 approval receipt exceeds 16 KiB."},
        {"over 16 KiB of UTF-8", QString(8'193, QChar(0x00e9)), "C18 approval receipt exceeds 16 KiB."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownMessage<FormatError>([&] { (void)DentalC18ApprovalReceiptCodec::decode(c.document); }),
                  QString::fromLatin1(c.message))
            << c.name;
        // The same document must give an empty result here, so callers of tryDecode need no
        // handler for these refusals.
        EXPECT_FALSE(DentalC18ApprovalReceiptCodec::tryDecode(c.document).has_value()) << c.name;
    }
}

// A padded base64url signature: the reader's own error reaches decode; tryDecode answers none.
TEST(DentalC18ApprovalReceiptCodec, TheBase64UrlReadersErrorPassesThrough)
{
    const QString text = DentalC18ApprovalReceiptCodec::encode(receipt());
    // 18 is the length of the searched text, quotes and colon included, so this is the first
    // character of the signature value and the next quote found is its end.
    const qsizetype at = text.indexOf(QStringLiteral("\"legalSignature\":\"")) + 18;
    const qsizetype end = text.indexOf(u'"', at);
    QString padded = text;
    // 64 bytes take 86 base64url characters without padding; the two added signs make the 88 of
    // the padded form.
    padded.insert(end, QStringLiteral("=="));
    const QString message = thrownMessage<HalvyraError>([&] { (void)DentalC18ApprovalReceiptCodec::decode(padded); });
    // Only the prefix is compared, because the wording belongs to the base64url reader and not to
    // this codec.
    EXPECT_FALSE(message.startsWith(QStringLiteral("C18 approval receipt"))) << message.toStdString();
    EXPECT_FALSE(message.isEmpty());
    EXPECT_FALSE(DentalC18ApprovalReceiptCodec::tryDecode(padded).has_value());
}

// Matching is case-sensitive, and a number or a default JsonValue gives no value instead of an
// error. toString returns a different, prefixed form that is not the wire name.
TEST(DentalC18ApprovalDecision, WireNamesAreExact)
{
    using D = DentalC18ApprovalDecision;
    EXPECT_EQ(DentalC18ApprovalDecisions::fromWireName(JsonValue("revoked")), D::revoked);
    EXPECT_EQ(DentalC18ApprovalDecisions::fromWireName(JsonValue("approved")), D::approved);
    EXPECT_FALSE(DentalC18ApprovalDecisions::fromWireName(JsonValue("Approved")).has_value());
    EXPECT_FALSE(DentalC18ApprovalDecisions::fromWireName(JsonValue(1)).has_value());
    EXPECT_FALSE(DentalC18ApprovalDecisions::fromWireName(JsonValue()).has_value());
    EXPECT_EQ(DentalC18ApprovalDecisions::toString(D::pending), QStringLiteral("DentalC18ApprovalDecision.pending"));
}
