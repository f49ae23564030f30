/*
 * Seals single backup records into a fixed JSON envelope around AES-256-GCM and opens them again.
 * Sealing hashes the plaintext, draws salt and nonce, derives a key for the record, encrypts and
 * writes the envelope; opening bounds the raw bytes, matches the exact template, rebuilds the
 * associated data and key, decrypts and hashes again. Fingerprint and path enter both key and
 * associated data, so an envelope presented under another path or fingerprint does not
 * authenticate. Both directions derive from one master key and test for disposal before and after
 * the cipher call.
 */
#include "services/backup/protocol_v2_clinic_composite_backup_payload_codec.h"
#include "services/backup/clinic_backup_codec_disposed.h"

#include "runtime/argument_error.h"
#include "runtime/base64_lanes.h"
#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_composite_backup_authentication_exception.h"
#include "services/backup/clinic_composite_backup_container_codec.h"
#include "services/security/backup_record_cipher.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"

#include <QRegularExpression>

#include <array>
#include <cstdint>
#include <cstring>


const QString ProtocolV2ClinicCompositeBackupPayloadCodec::kKind = QStringLiteral("backup_v2_record");

namespace {
const QString kAlgorithm = QStringLiteral("AES-256-GCM");
// Goes into the key derivation, so changing a single byte of it makes records sealed earlier
// impossible to open.
const QByteArray kInfoLabel = QByteArrayLiteral("Halvyra/hvbackup/v1/payload-key");

// Upper case is refused so that a digest has one spelling only; the same text is authenticated and
// compared later.
bool isLowerHex64(const QString& s)
{
    if (s.size() != 64)
        return false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

[[noreturn]] void fail(const char* code) { throw FormatError(QString::fromLatin1(code)); }
}  // namespace

namespace {
// Unpadded base64url of bytes, appended to out, written in place (a record's ciphertext is a
// quarter of a megabyte; this is the hot loop of sealing).
void appendB64u(QByteArray& out, QByteArrayView bytes)
{
    const qsizetype at = out.size();
    // The offset is taken before the resize and the pointer after it, because resizing may move
    // the buffer. A 12-byte nonce adds 16 characters, a 16-byte salt 22.
    out.resize(at + ProtocolV2Framing::base64UrlLength(bytes.size()));
    if (!bytes.isEmpty())
        ProtocolV2Framing::writeBase64UrlNoPadding(bytes, out.data() + at);
}

// Strict unpadded base64url, else the member's code: only the alphabet, no length of the form
// 4k+1 and no bit set beyond the last byte, which is exactly the text that decodes and
// re-encodes to itself. spare bytes of capacity are kept after the decoded bytes (the tag
// joins the ciphertext without a second copy).
QByteArray fromB64u(QByteArrayView text, const char* member, qsizetype spare = 0)
{
    // Reverse table, built once: -1 marks a byte outside the alphabet, and its sign bit survives
    // the ORs into bad.
    static const auto kValues = [] {
        std::array<signed char, 256> values{};
        values.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (int i = 0; i < 64; ++i)
            values[size_t(static_cast<unsigned char>(alphabet[i]))] = static_cast<signed char>(i);
        return values;
    }();
    const auto invalid = [&] { return FormatError(QStringLiteral("clinic_backup_envelope_") + QString::fromLatin1(member)); };
    const qsizetype n = text.size();
    // A single leftover symbol carries six bits, too few for a byte.
    if (n % 4 == 1)
        throw invalid();
    QByteArray out;
    out.reserve(n / 4 * 3 + 2 + spare);
    // Three bytes for each whole block plus one or two for the tail: 22 symbols give 5 * 3 + 1 =
    // 16 bytes, and 16 symbols give 12.
    out.resize(n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const unsigned char* const whole = in + n / 4 * 4;
    // Whole blocks of valid symbols in vector registers where the processor has them; the loop
    // below goes on from where they stop (a block with any other symbol, and the tail), so the
    // text accepted and the bytes given are the same either way.
    const qsizetype taken = Base64Lanes::decodeBlocks(text.data(), n, o, Base64Lanes::Alphabet::Url);
    in += taken;
    // taken counts symbols and stands at a block boundary, so every four symbols consumed moved
    // the output on by three bytes.
    o += taken / 4 * 3;
    int bad = 0;
    for (; in < whole; in += 4, o += 3) {
        const int a = kValues[in[0]], b = kValues[in[1]], c = kValues[in[2]], d = kValues[in[3]];
        // Errors are collected instead of branched on: one -1 keeps bad negative to the end, where
        // the whole output is dropped. Bytes written from a bad block therefore never reach the
        // caller.
        bad |= a | b | c | d;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
    }
    if (n % 4 == 2) {
        const int a = kValues[in[0]], b = kValues[in[1]];
        // Two symbols hold 12 bits for one byte, so the low four bits of b must be zero. "QQ" (16,
        // 16) gives 65, while "QR" (16, 17) leaves a bit set and is refused.
        bad |= a | b | (b & 15 ? -1 : 0);
        o[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
    } else if (n % 4 == 3) {
        const int a = kValues[in[0]], b = kValues[in[1]], c = kValues[in[2]];
        // Three symbols hold 18 bits for two bytes, so the low two bits of c must be zero: "QUI"
        // (16, 20, 8) gives 65 and 66.
        bad |= a | b | c | (c & 3 ? -1 : 0);
        o[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
        o[1] = static_cast<unsigned char>(((b & 15) << 4) | (c >> 2));
    }
    if (bad < 0)
        throw invalid();
    return out;
}
}  // namespace

QByteArray ProtocolV2ClinicCompositeBackupPayloadCodec::_encodeEnvelope(QByteArrayView ciphertext, QByteArrayView nonce,
                                                                        qint64 length, const QString& digestHex,
                                                                        QByteArrayView salt, QByteArrayView tag)
{
    QByteArray out;
    _appendEnvelope(out, ciphertext, nonce, length, digestHex, salt, tag);
    return out;
}

void ProtocolV2ClinicCompositeBackupPayloadCodec::_appendEnvelope(QByteArray& out, QByteArrayView ciphertext,
                                                                  QByteArrayView nonce, qint64 length,
                                                                  const QString& digestHex, QByteArrayView salt,
                                                                  QByteArrayView tag)
{
    // Reserves once for the whole envelope. The fixed text takes 127 bytes, and nonce, salt, tag,
    // hash and a seven-digit length take 16 + 22 + 22 + 64 + 7 = 131, so 320 covers everything
    // besides the ciphertext.
    out.reserve(out.size() + ciphertext.size() * 4 / 3 + 320);
    // Members follow in alphabetical order without whitespace. _parseEnvelope matches the same
    // literals byte for byte, so a change here needs the same change there.
    out += "{\"algorithm\":\"AES-256-GCM\",\"ciphertext\":\"";
    appendB64u(out, ciphertext);
    out += "\",\"nonce\":\"";
    appendB64u(out, nonce);
    out += "\",\"plaintext_length\":";
    out += QByteArray::number(length);
    out += ",\"plaintext_sha256\":\"";
    out += digestHex.toLatin1();
    out += "\",\"salt\":\"";
    appendB64u(out, salt);
    out += "\",\"tag\":\"";
    appendB64u(out, tag);
    out += "\",\"version\":1}";
}

ProtocolV2ClinicCompositeBackupPayloadCodec::Parsed
ProtocolV2ClinicCompositeBackupPayloadCodec::_parseEnvelope(QByteArrayView bytes)
{
    // One cursor shared by both helpers: literal steps over fixed text, while token stops on the
    // closing quote and leaves it for the next literal. It never passes the end of bytes, which
    // sliced requires.
    qsizetype at = 0;
    const auto literal = [&](QByteArrayView text) {
        if (bytes.sliced(at).startsWith(text)) {
            at += text.size();
            return;
        }
        throw FormatError(QStringLiteral("clinic_backup_envelope_shape"));
    };
    const auto token = [&](const char* member) {
        // No escapes are handled: the first quote ends the member, and a backslash before it fails
        // the member's own alphabet check.
        const qsizetype end = bytes.indexOf('"', at);
        if (end < 0)
            throw FormatError(QStringLiteral("clinic_backup_envelope_") + QString::fromLatin1(member));
        const QByteArrayView text = bytes.sliced(at, end - at);
        at = end;
        return text;
    };
    Parsed p;
    literal("{\"algorithm\":\"AES-256-GCM\",\"ciphertext\":\"");
    // Only a view for now; the large member is decoded after the rest of the template has matched.
    const QByteArrayView ct = token("ciphertext");
    literal("\",\"nonce\":\"");
    p.nonce = fromB64u(token("nonce"), "nonce");
    literal("\",\"plaintext_length\":");
    qsizetype digits = 0;
    while (at + digits < bytes.size() && bytes[at + digits] >= '0' && bytes[at + digits] <= '9')
        ++digits;
    bool ok = false;
    // Accepts plain decimal without a leading zero: "4096" passes, while "04096", an empty run or
    // eight digits leave ok false and are refused below. The digits > 0 test comes first because
    // bytes[at] may lie past the end.
    p.length = digits > 0 && digits <= 7 && bytes[at] != '0' ? bytes.sliced(at, digits).toLongLong(&ok) : 0;
    if (!ok || p.length < 1 || p.length > kMaximumPlaintextBytes)
        throw FormatError(QStringLiteral("clinic_backup_envelope_plaintext_length"));
    at += digits;
    literal(",\"plaintext_sha256\":\"");
    const QByteArrayView digest = token("plaintext_sha256");
    if (!isLowerHex64(QString::fromLatin1(digest)))
        throw FormatError(QStringLiteral("clinic_backup_envelope_plaintext_sha256"));
    p.digestHex = QString::fromLatin1(digest);
    literal("\",\"salt\":\"");
    p.salt = fromB64u(token("salt"), "salt");
    literal("\",\"tag\":\"");
    p.tag = fromB64u(token("tag"), "tag");
    literal("\",\"version\":1}");
    if (at != bytes.size())
        throw FormatError(QStringLiteral("clinic_backup_envelope_shape"));
    p.ciphertext = fromB64u(ct, "ciphertext", 16);
    if (p.salt.size() != 16)
        throw FormatError(QStringLiteral("clinic_backup_envelope_salt"));
    if (p.nonce.size() != 12)
        throw FormatError(QStringLiteral("clinic_backup_envelope_nonce"));
    if (p.tag.size() != 16)
        throw FormatError(QStringLiteral("clinic_backup_envelope_tag"));
    // GCM ciphertext is exactly as long as its plaintext, so a false length is found before any
    // decryption.
    if (p.ciphertext.size() != p.length)
        throw FormatError(QStringLiteral("clinic_backup_envelope_ciphertext"));
    return p;
}

ProtocolV2ClinicCompositeBackupPayloadCodec::ProtocolV2ClinicCompositeBackupPayloadCodec(QByteArrayView keyMaterial,
                                                                                         BackupRecordCipher& cipher)
    : _cipher(cipher)
{
    // Key derivation would accept input of another length without complaint, so a wrong key size
    // has to be stopped here.
    if (keyMaterial.size() != 32)
        throw ArgumentError(QStringLiteral("keyMaterial.length"), QStringLiteral("must be exactly 32 bytes"));
    _key = SecureBuffer(keyMaterial);
}

ProtocolV2ClinicCompositeBackupPayloadCodec::~ProtocolV2ClinicCompositeBackupPayloadCodec() { dispose(); }

void ProtocolV2ClinicCompositeBackupPayloadCodec::dispose()
{
    if (_disposed)
        return;
    _key.clear();
    _disposed = true;
}

void ProtocolV2ClinicCompositeBackupPayloadCodec::_ensureUsable() const
{
    if (_disposed)
        throw ClinicBackupCodecDisposed();
}

void ProtocolV2ClinicCompositeBackupPayloadCodec::_validateContext(const QString& fingerprint, const QString& recordPath)
{
    if (!isLowerHex64(fingerprint) || fingerprint.trimmed() != fingerprint)
        fail("clinic_backup_fingerprint");
    // Tested ahead of the general path rules so that the reserved path is refused with a code of
    // its own.
    if (recordPath == ClinicCompositeBackupContainerCodec::kReservedPath)
        fail("clinic_backup_reserved_kind");
    ClinicCompositeBackupContainerCodec::validatePath(recordPath, false);
    // The kind is fixed ("backup_v2_record"): lower-case start, [a-z0-9_.-], not the
    // reserved manifest kind.
}

// Built alike by seal and open. Fingerprint, container, kind and path are not stored in the
// envelope, so the caller of open has to supply the same fingerprint and path that were used for
// sealing.
QByteArray ProtocolV2ClinicCompositeBackupPayloadCodec::_associatedData(const QString& fingerprint, const QString& path,
                                                                        qint64 length, const QString& digestHex)
{
    JsonObject aad;
    aad.insert(QStringLiteral("clinic_fingerprint"), fingerprint);
    aad.insert(QStringLiteral("container"), QStringLiteral("hvbackup"));
    aad.insert(QStringLiteral("kind"), kKind);
    aad.insert(QStringLiteral("path"), path);
    aad.insert(QStringLiteral("plaintext_length"), JsonValue(std::int64_t(length)));
    aad.insert(QStringLiteral("plaintext_sha256"), digestHex);
    aad.insert(QStringLiteral("version"), JsonValue(std::int64_t(1)));
    return ProtocolV2CanonicalJson::instance().encode(JsonValue(std::move(aad)));
}

SecureBuffer ProtocolV2ClinicCompositeBackupPayloadCodec::_recordKey(QByteArrayView salt, const QString& fingerprint,
                                                                     const QString& path) const
{
    // Each part carries its length, so neighbouring fields cannot run together: "ab" with "c" and
    // "a" with "bc" give different info and therefore different keys.
    QByteArray info;
    info.append(ProtocolV2Framing::lengthPrefix(kInfoLabel));
    info.append(ProtocolV2Framing::lengthPrefix(fingerprint.toUtf8()));
    info.append(ProtocolV2Framing::lengthPrefix(path.toUtf8()));
    info.append(ProtocolV2Framing::lengthPrefix(kKind.toUtf8()));
    // The master key serves only as derivation input. With a new salt for each seal, even the same
    // path sealed twice gets two different keys.
    return CryptoPrimitives::hkdfSha256(_key.view(), salt, info, 32);
}

QByteArray ProtocolV2ClinicCompositeBackupPayloadCodec::seal(const QString& fingerprint, const QString& recordPath,
                                                             QByteArrayView plaintext)
{
    QByteArray out;
    sealAppending(out, fingerprint, recordPath, plaintext);
    return out;
}

qsizetype ProtocolV2ClinicCompositeBackupPayloadCodec::sealAppending(QByteArray& out, const QString& fingerprint,
                                                                     const QString& recordPath, QByteArrayView plaintext)
{
    _ensureUsable();
    _validateContext(fingerprint, recordPath);
    if (plaintext.isEmpty() || plaintext.size() > kMaximumPlaintextBytes)
        fail("clinic_backup_plaintext_size_limit");
    // Marks where this record begins, so the handlers can cut off a half-written envelope and keep
    // whatever the caller already had in out.
    const qsizetype start = out.size();
    try {
        // The plaintext is read in place (the record cipher takes its own copy for its worker).
        QByteArray digest = CryptoPrimitives::sha256(plaintext);
        const QString digestHex = ProtocolV2Framing::hexLower(digest);
        SecureBuffer::wipe(digest);
        QByteArray salt = SecureRandom::bytes(16);
        QByteArray nonce = SecureRandom::bytes(12);
        if (salt.size() != 16 || nonce.size() != 12)
            fail("clinic_backup_random_length");
        // Key and associated data use the same salt, length and digest that go into the envelope,
        // since open has only those to rebuild them from.
        QByteArray aad = _associatedData(fingerprint, recordPath, plaintext.size(), digestHex);
        SecureBuffer key = _recordKey(salt, fingerprint, recordPath);
        SecureBuffer sealed = _cipher.transform(aad, plaintext, true, key.view(), nonce);
        // If the codec was disposed during the cipher call, the result is dropped before anything
        // is appended.
        _ensureUsable();
        // The cipher's output ends with the 16-byte tag: 1000 bytes of plaintext come back as
        // 1016, of which the first 1000 are ciphertext and the rest goes into the tag member.
        const qsizetype ctLen = qsizetype(sealed.size()) - 16;
        _appendEnvelope(out, sealed.view().first(ctLen), nonce, plaintext.size(), digestHex, salt,
                        sealed.view().sliced(ctLen));
        SecureBuffer::wipe(salt);
        SecureBuffer::wipe(nonce);
        SecureBuffer::wipe(aad);
        const qsizetype size = out.size() - start;
        // Measured on the finished text, so a refusal here also takes back what was just appended.
        if (size <= 0 || size > kMaximumEnvelopeBytes)
            fail("clinic_backup_sealed_size_limit");
        return size;
    } catch (const FormatError&) {
        out.truncate(start);
        throw;
    } catch (const ClinicBackupCodecDisposed&) {
        out.truncate(start);
        throw;
    } catch (...) {
        // Format and disposal errors keep their own type above; everything else, cipher failures
        // included, becomes one authentication exception.
        out.truncate(start);
        throw ClinicCompositeBackupAuthenticationException(QStringLiteral("seal_failed"));
    }
}

// Walks the raw bytes once and builds nothing, so string length, number runs, nesting and item
// count are bounded before the envelope is parsed. It is no full JSON check: "[}" balances here
// and is left for the template match to refuse.
void ProtocolV2ClinicCompositeBackupPayloadCodec::preflightJsonSourceBounded(QByteArrayView bytes)
{
    int depth = 0;
    int items = 0;
    int numberRun = 0;
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    while (i < n) {
        const char c = bytes[i];
        if (c == '"') {
            // The next quote and any escape before it, found by memchr (a record's ciphertext
            // text is a third of a megabyte); an escape takes its next character along.
            qsizetype j = i + 1;
            qsizetype length = 0;
            bool closed = false;
            const char* const base = bytes.data();
            while (j < n) {
                const auto* quote = static_cast<const char*>(memchr(base + j, '"', size_t(n - j)));
                const qsizetype end = quote ? quote - base : n;
                // Searched only up to the quote just found, because a backslash in front of it may
                // mean that the quote is escaped. In a\"b" the first quote is skipped with its
                // backslash, the second closes the string, and length comes to 4.
                const auto* escape = static_cast<const char*>(memchr(base + j, '\\', size_t(end - j)));
                if (escape) {
                    length += (escape - base) - j;
                    j = escape - base;
                    // A backslash as the last byte has no character to take along, so the string
                    // cannot be complete.
                    if (j + 1 >= n)
                        fail("clinic_backup_envelope_source_truncated");
                    j += 2;
                    length += 2;
                    continue;
                }
                length += end - j;
                j = end;
                closed = quote != nullptr;
                break;
            }
            if (!closed)
                fail("clinic_backup_envelope_source_truncated");
            if (length > kMaximumEnvelopeBytes)
                fail("clinic_backup_envelope_string_size");
            numberRun = 0;
            // j stands on the closing quote, and scanning goes on behind it. Brackets, commas and
            // digits inside strings are therefore not counted.
            i = j + 1;
            continue;
        }
        const bool numberChar = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
        // Counts neighbouring number characters outside strings and starts again at any other
        // byte, so a run of 20 passes and the 21st is refused.
        numberRun = numberChar ? numberRun + 1 : 0;
        if (numberRun > 20)
            fail("clinic_backup_envelope_number");
        if (c == '{' || c == '[') {
            // Eight levels may be open at once, and the ninth is refused.
            if (++depth > 8)
                fail("clinic_backup_envelope_depth");
            ++items;
        } else if (c == '}' || c == ']') {
            // A closing bracket without an opening one would take the depth below zero and is
            // refused at once.
            if (--depth < 0)
                fail("clinic_backup_envelope_depth");
        } else if (c == ',' || c == ':') {
            ++items;
        }
        // Opening brackets, commas and colons all count. The envelope's eight members come to 1 +
        // 7 + 8 = 16, well within the limit.
        if (items > 64)
            fail("clinic_backup_envelope_items");
        ++i;
    }
    if (depth != 0)
        fail("clinic_backup_envelope_source_truncated");
}

SecureBuffer ProtocolV2ClinicCompositeBackupPayloadCodec::open(const QString& fingerprint, const QString& recordPath,
                                                               QByteArrayView envelope)
{
    _ensureUsable();
    try {
        _validateContext(fingerprint, recordPath);
        // The size is bounded first, so the scan and the decoding below work on a limited amount
        // of input.
        if (envelope.isEmpty() || envelope.size() > kMaximumEnvelopeBytes)
            fail("clinic_backup_sealed_size_limit");
        preflightJsonSourceBounded(envelope);
        // Every member is a base64url or hex text or an integer, so the canonical encoding of
        // the one accepted shape is this exact template; anything else is refused.
        Parsed parsed = _parseEnvelope(envelope);
        const qint64 length = parsed.length;
        QByteArray salt = std::move(parsed.salt);
        QByteArray nonce = std::move(parsed.nonce);
        QByteArray tag = std::move(parsed.tag);
        QByteArray ciphertext = std::move(parsed.ciphertext);
        const QString digestHex = parsed.digestHex;
        // Combines the caller's fingerprint and path with the length and digest claimed by the
        // envelope; if one of them differs from what was sealed, the tag does not verify.
        QByteArray aad = _associatedData(fingerprint, recordPath, length, digestHex);
        SecureBuffer key = _recordKey(salt, fingerprint, recordPath);
        // The cipher takes ciphertext and tag as one piece, in the order that sealing produced
        // them. _parseEnvelope reserved the 16 bytes for this.
        ciphertext.append(tag);
        SecureBuffer plain = _cipher.transform(aad, ciphertext, false, key.view(), nonce);
        SecureBuffer::wipe(ciphertext);
        SecureBuffer::wipe(aad);
        _ensureUsable();
        QByteArray digest = CryptoPrimitives::sha256(plain.view());
        // The length is compared before the digest, and both must agree with the values the
        // envelope declared.
        const bool digestOk = qint64(plain.size()) == length
            && SecureBuffer::constantTimeEquals(ProtocolV2Framing::hexLower(digest).toLatin1(), digestHex.toLatin1());
        SecureBuffer::wipe(digest);
        if (!digestOk)
            fail("clinic_backup_plaintext_hash_mismatch");
        return plain;
    } catch (const ClinicBackupCodecDisposed&) {
        throw;
    } catch (...) {
        // Apart from disposal, every failure leaves with the same type and code, a malformed path
        // or fingerprint from the caller included, so the specific codes thrown above do not get
        // out of this method.
        throw ClinicCompositeBackupAuthenticationException(QStringLiteral("authenticated_payload_invalid"));
    }
}
