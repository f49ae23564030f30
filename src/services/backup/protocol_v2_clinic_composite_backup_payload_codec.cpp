#include "services/backup/protocol_v2_clinic_composite_backup_payload_codec.h"

#include "runtime/argument_error.h"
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

const QString ProtocolV2ClinicCompositeBackupPayloadCodec::kKind = QStringLiteral("backup_v2_record");

namespace {
const QString kAlgorithm = QStringLiteral("AES-256-GCM");
const QByteArray kInfoLabel = QByteArrayLiteral("Halvyra/hvbackup/v1/payload-key");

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

ProtocolV2ClinicCompositeBackupPayloadCodec::ProtocolV2ClinicCompositeBackupPayloadCodec(QByteArrayView keyMaterial,
                                                                                         BackupRecordCipher& cipher)
    : _cipher(cipher)
{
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
        throw StateError(QStringLiteral("clinic_backup_authenticated_codec_disposed"));
}

void ProtocolV2ClinicCompositeBackupPayloadCodec::_validateContext(const QString& fingerprint, const QString& recordPath)
{
    if (!isLowerHex64(fingerprint) || fingerprint.trimmed() != fingerprint)
        fail("clinic_backup_fingerprint");
    if (recordPath == ClinicCompositeBackupContainerCodec::kReservedPath)
        fail("clinic_backup_reserved_kind");
    ClinicCompositeBackupContainerCodec::validatePath(recordPath, false);
    // The kind is fixed ("backup_v2_record"): lower-case start, [a-z0-9_.-], not the
    // reserved manifest kind.
}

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
    QByteArray info;
    info.append(ProtocolV2Framing::lengthPrefix(kInfoLabel));
    info.append(ProtocolV2Framing::lengthPrefix(fingerprint.toUtf8()));
    info.append(ProtocolV2Framing::lengthPrefix(path.toUtf8()));
    info.append(ProtocolV2Framing::lengthPrefix(kKind.toUtf8()));
    return CryptoPrimitives::hkdfSha256(_key.view(), salt, info, 32);
}

QByteArray ProtocolV2ClinicCompositeBackupPayloadCodec::seal(const QString& fingerprint, const QString& recordPath,
                                                             QByteArrayView plaintext)
{
    _ensureUsable();
    _validateContext(fingerprint, recordPath);
    if (plaintext.isEmpty() || plaintext.size() > kMaximumPlaintextBytes)
        fail("clinic_backup_plaintext_size_limit");
    SecureBuffer copy(plaintext);
    try {
        QByteArray digest = CryptoPrimitives::sha256(copy.view());
        const QString digestHex = ProtocolV2Framing::hexLower(digest);
        SecureBuffer::wipe(digest);
        QByteArray salt = SecureRandom::bytes(16);
        QByteArray nonce = SecureRandom::bytes(12);
        if (salt.size() != 16 || nonce.size() != 12)
            fail("clinic_backup_random_length");
        QByteArray aad = _associatedData(fingerprint, recordPath, copy.size(), digestHex);
        SecureBuffer key = _recordKey(salt, fingerprint, recordPath);
        SecureBuffer sealed = _cipher.transform(aad, copy.view(), true, key.view(), nonce);
        _ensureUsable();
        const qsizetype ctLen = qsizetype(sealed.size()) - 16;
        JsonObject env;
        env.insert(QStringLiteral("algorithm"), kAlgorithm);
        env.insert(QStringLiteral("ciphertext"), ProtocolV2Framing::base64UrlNoPadding(sealed.view().first(ctLen)));
        env.insert(QStringLiteral("nonce"), ProtocolV2Framing::base64UrlNoPadding(nonce));
        env.insert(QStringLiteral("plaintext_length"), JsonValue(std::int64_t(copy.size())));
        env.insert(QStringLiteral("plaintext_sha256"), digestHex);
        env.insert(QStringLiteral("salt"), ProtocolV2Framing::base64UrlNoPadding(salt));
        env.insert(QStringLiteral("tag"), ProtocolV2Framing::base64UrlNoPadding(sealed.view().sliced(ctLen)));
        env.insert(QStringLiteral("version"), JsonValue(std::int64_t(1)));
        QByteArray out = ProtocolV2CanonicalJson::instance().encode(JsonValue(std::move(env)));
        SecureBuffer::wipe(salt);
        SecureBuffer::wipe(nonce);
        SecureBuffer::wipe(aad);
        if (out.isEmpty() || out.size() > kMaximumEnvelopeBytes)
            fail("clinic_backup_sealed_size_limit");
        return out;
    } catch (const FormatError&) {
        throw;
    } catch (const StateError& e) {
        if (e.code() == QLatin1String("clinic_backup_authenticated_codec_disposed"))
            throw;
        throw ClinicCompositeBackupAuthenticationException(QStringLiteral("seal_failed"));
    } catch (...) {
        throw ClinicCompositeBackupAuthenticationException(QStringLiteral("seal_failed"));
    }
}

void ProtocolV2ClinicCompositeBackupPayloadCodec::_preflightJsonSourceBounded(QByteArrayView bytes)
{
    int depth = 0;
    int items = 0;
    int numberRun = 0;
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    while (i < n) {
        const char c = bytes[i];
        if (c == '"') {
            qsizetype j = i + 1;
            qsizetype length = 0;
            bool closed = false;
            while (j < n) {
                const char d = bytes[j];
                if (d == '\\') {
                    if (j + 1 >= n)
                        fail("clinic_backup_envelope_source_truncated");
                    j += 2;
                    length += 2;
                    continue;
                }
                if (d == '"') {
                    closed = true;
                    break;
                }
                ++j;
                ++length;
            }
            if (!closed)
                fail("clinic_backup_envelope_source_truncated");
            if (length > kMaximumEnvelopeBytes)
                fail("clinic_backup_envelope_string_size");
            numberRun = 0;
            i = j + 1;
            continue;
        }
        const bool numberChar = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
        numberRun = numberChar ? numberRun + 1 : 0;
        if (numberRun > 20)
            fail("clinic_backup_envelope_number");
        if (c == '{' || c == '[') {
            if (++depth > 8)
                fail("clinic_backup_envelope_depth");
            ++items;
        } else if (c == '}' || c == ']') {
            if (--depth < 0)
                fail("clinic_backup_envelope_depth");
        } else if (c == ',' || c == ':') {
            ++items;
        }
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
        if (envelope.isEmpty() || envelope.size() > kMaximumEnvelopeBytes)
            fail("clinic_backup_sealed_size_limit");
        _preflightJsonSourceBounded(envelope);
        const JsonValue value = ProtocolV2CanonicalJson::instance().decodeAndRequireCanonical(envelope);
        if (!value.isObject())
            fail("clinic_backup_envelope_shape");
        const JsonObject& obj = value.toObject();
        static const QStringList members{QStringLiteral("algorithm"), QStringLiteral("ciphertext"),
                                         QStringLiteral("nonce"), QStringLiteral("plaintext_length"),
                                         QStringLiteral("plaintext_sha256"), QStringLiteral("salt"),
                                         QStringLiteral("tag"), QStringLiteral("version")};
        if (obj.size() != members.size())
            fail("clinic_backup_envelope_key");
        for (const QString& m : members) {
            if (!obj.contains(m))
                fail("clinic_backup_envelope_key");
        }
        if (obj.value(QStringLiteral("algorithm")) != JsonValue(kAlgorithm)
            || obj.value(QStringLiteral("version")) != JsonValue(std::int64_t(1)))
            fail("clinic_backup_envelope_shape");
        auto bytesOf = [&](const char* name, qsizetype expected) {
            const JsonValue& v = obj.value(QString::fromLatin1(name));
            if (!v.isString())
                throw FormatError(QStringLiteral("clinic_backup_envelope_") + QString::fromLatin1(name));
            QByteArray out;
            try {
                out = ProtocolV2Framing::requireBase64UrlNoPadding(v.toString());
            } catch (const FormatError&) {
                throw FormatError(QStringLiteral("clinic_backup_envelope_") + QString::fromLatin1(name));
            }
            if (expected >= 0 && out.size() != expected)
                throw FormatError(QStringLiteral("clinic_backup_envelope_") + QString::fromLatin1(name));
            return out;
        };
        const JsonValue& lengthValue = obj.value(QStringLiteral("plaintext_length"));
        if (!lengthValue.isInteger() || lengthValue.toInteger() < 1
            || lengthValue.toInteger() > kMaximumPlaintextBytes)
            fail("clinic_backup_envelope_plaintext_length");
        const qint64 length = lengthValue.toInteger();
        QByteArray salt = bytesOf("salt", 16);
        QByteArray nonce = bytesOf("nonce", 12);
        QByteArray tag = bytesOf("tag", 16);
        QByteArray ciphertext = bytesOf("ciphertext", length);
        const JsonValue& digestValue = obj.value(QStringLiteral("plaintext_sha256"));
        if (!digestValue.isString() || !isLowerHex64(digestValue.toString()))
            fail("clinic_backup_envelope_plaintext_sha256");
        const QString digestHex = digestValue.toString();
        QByteArray aad = _associatedData(fingerprint, recordPath, length, digestHex);
        SecureBuffer key = _recordKey(salt, fingerprint, recordPath);
        ciphertext.append(tag);
        SecureBuffer plain = _cipher.transform(aad, ciphertext, false, key.view(), nonce);
        SecureBuffer::wipe(ciphertext);
        SecureBuffer::wipe(aad);
        _ensureUsable();
        QByteArray digest = CryptoPrimitives::sha256(plain.view());
        const bool digestOk = qint64(plain.size()) == length
            && SecureBuffer::constantTimeEquals(ProtocolV2Framing::hexLower(digest).toLatin1(), digestHex.toLatin1());
        SecureBuffer::wipe(digest);
        if (!digestOk)
            fail("clinic_backup_plaintext_hash_mismatch");
        return plain;
    } catch (const StateError& e) {
        if (e.code() == QLatin1String("clinic_backup_authenticated_codec_disposed"))
            throw;
        throw ClinicCompositeBackupAuthenticationException(QStringLiteral("authenticated_payload_invalid"));
    } catch (...) {
        throw ClinicCompositeBackupAuthenticationException(QStringLiteral("authenticated_payload_invalid"));
    }
}
