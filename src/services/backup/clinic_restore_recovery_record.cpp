/*
 * Converts a restore record to its authenticated file form and back, accepting only bytes that the
 * encoder here would itself produce. Encoding writes the payload by hand, computes a MAC over it
 * and wraps both in base64. Reading loads a bounded file and passes it to the decoder, which
 * checks the envelope, then the MAC, then the schema, and last re-encodes the parsed record to
 * compare it with the input. The constructor validates the fields, so built and decoded records
 * obey the same rules.
 */
#include "services/backup/clinic_restore_recovery_record.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_buffer.h"
#include "services/security/crypto_primitives.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Goes into the derivation of the MAC key, so changing this text makes existing record files fail
// authentication.
const char* const ClinicRestoreRecoveryRecord::kDomain = "tessaro.restore-recovery.record.v1";

namespace {
[[noreturn]] void fail(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// Accepts a version 4 UUID in lower case only. The id becomes part of the journal's file names, so
// one operation must have one spelling.
bool isOperationId(const QString& text)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return uuid.match(text).hasMatch();
}

// 32 digest bytes give 64 hex digits. Upper case is refused so that digests can be compared as
// plain strings.
bool isDigest(const QString& text) { return text.size() == 64 && ByteCodecs::isLowerHex(text); }

QByteArray mac(QByteArrayView databaseKey, QByteArrayView body)
{
    // HMAC is defined for an empty key too, so without this check a missing key would still yield
    // a normal-looking code that depends on no secret.
    if (databaseKey.isEmpty())
        fail("restore_record_key");
    QByteArray derived = CryptoPrimitives::hmacSha256(databaseKey, QByteArrayView(ClinicRestoreRecoveryRecord::kDomain));
    SecureBuffer key = SecureBuffer::takeFrom(derived);
    return CryptoPrimitives::hmacSha256(key.view(), body);
}

// lstat looks at the link itself, so a symbolic link to a regular file gives false, as does a path
// that does not exist.
bool isRegularNoLink(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Overwrites before clearing, because clear alone would release the memory with its contents still
// in it.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        SecureBuffer::wipe(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

const JsonObject& requireObject(const JsonValue& v, const char* code)
{
    if (!v.isObject())
        fail(code);
    return v.toObject();
}
}  // namespace

ClinicRestoreRecoveryRecord::ClinicRestoreRecoveryRecord(QString operation, QString live,
                                                         QList<ClinicRestoreOriginalFile> originals, bool committed,
                                                         std::optional<ClinicRestoreMediaBinding> media)
    : _operation(std::move(operation)), _live(std::move(live)), _originals(std::move(originals)),
      _committed(committed), _media(std::move(media))
{
    // The database itself must be among the originals and come first, marked by its empty suffix;
    // the side files are optional. The suffixes "" and "-wal" pass here in that order, but not
    // reversed.
    if (!isOperationId(_operation) || !isDigest(_live) || _originals.isEmpty() || _originals.size() > 3
        || !_originals.front().suffix.isEmpty())
        fail("restore_record_invalid");
    // A suffix names the kept copy on disk, so two entries with the same one would describe a
    // single file twice.
    QStringList seen;
    for (const auto& file : _originals) {
        if (seen.contains(file.suffix))
            fail("restore_record_invalid");
        seen.append(file.suffix);
    }
    for (const auto& file : _originals)
        ClinicRestoreOriginalFile::validate(file);
    if (_media)
        ClinicRestoreMediaBinding::validate(*_media);
}

// Builds a new record through the validating constructor and leaves this one unchanged. Since only
// the flag differs, sameRestoreAs holds between the two.
ClinicRestoreRecoveryRecord ClinicRestoreRecoveryRecord::withCommitted(bool committed) const
{
    return ClinicRestoreRecoveryRecord(_operation, _live, _originals, committed, _media);
}

bool ClinicRestoreRecoveryRecord::sameRestoreAs(const ClinicRestoreRecoveryRecord& other) const
{
    return _operation == other._operation && _live == other._live && _originals == other._originals
           && _media == other._media;
}

// Member order, spacing and number format are part of the file format: decode compares these bytes
// with the stored body, so a change here makes existing records fail with
// "restore_record_binding".
QByteArray ClinicRestoreRecoveryRecord::payload() const
{
    QByteArray out;
    out += "{\"version\":";
    // Version 1 has five members and version 2 adds media as the sixth; decode insists on exactly
    // these pairings.
    out += _media ? "2" : "1";
    out += ",\"operation\":";
    JsonWriter::appendString(out, _operation);
    out += ",\"live\":";
    JsonWriter::appendString(out, _live);
    out += ",\"committed\":";
    out += _committed ? "true" : "false";
    out += ",\"originals\":[";
    for (qsizetype i = 0; i < _originals.size(); ++i) {
        const auto& f = _originals[i];
        if (i)
            out += ',';
        out += "{\"suffix\":";
        JsonWriter::appendString(out, f.suffix);
        out += ",\"length\":" + QByteArray::number(f.length) + ",\"sha256\":";
        JsonWriter::appendString(out, f.sha256);
        out += '}';
    }
    out += ']';
    if (_media) {
        out += ",\"media\":{\"length\":" + QByteArray::number(_media->length)
               + ",\"entries\":" + QByteArray::number(_media->entries) + ",\"sha256\":";
        JsonWriter::appendString(out, _media->sha256);
        out += '}';
    }
    out += '}';
    return out;
}

QByteArray ClinicRestoreRecoveryRecord::encode(QByteArrayView databaseKey) const
{
    const QByteArray body = payload();
    const QByteArray code = mac(databaseKey, body);
    QByteArray out = "{\"body\":\"" + ByteCodecs::base64Encode(body).toLatin1() + "\",\"mac\":\""
                     + ByteCodecs::base64Encode(code).toLatin1() + "\"}";
    // The limit applies to the whole envelope, not the payload. With padded base64, the 32-byte
    // MAC takes 44 characters and the JSON around both values 20, leaving 8,128 for the body,
    // which is a payload of at most 6,096 bytes.
    if (out.size() > kMaxFileBytes)
        fail("restore_record_size");
    return out;
}

QString ClinicRestoreRecoveryRecord::pathDigest(const QString& databasePath)
{
    // A relative path would give a digest that depends on the working directory, so it is refused.
    if (databasePath.isEmpty() || databasePath.contains(QChar(0)) || !QDir::isAbsolutePath(databasePath))
        fail("restore_record_path");
    // Cleaning is purely textual: "/data//x/../Clinic.db" becomes "/data/clinic.db", but symbolic
    // links are not resolved. The same database reached through a linked folder therefore has
    // another digest, and its record is refused there.
    const QString normalised = QDir::cleanPath(databasePath).toLower();
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(normalised.toUtf8()));
}

ClinicRestoreRecoveryRecord ClinicRestoreRecoveryRecord::decode(QByteArrayView bytes, QByteArrayView databaseKey,
                                                                const QString& databasePath)
{
    if (bytes.size() < 1 || bytes.size() > kMaxFileBytes)
        fail("restore_record_size");
    QByteArray bodyBytes;
    try {
        const JsonReader::Result envelope = JsonReader::read(bytes);
        if (!envelope)
            fail("restore_record_envelope");
        const JsonObject& outer = requireObject(envelope.value, "restore_record_envelope");
        // The two members must appear in this order with nothing beside them, as encode writes
        // them.
        if (outer.size() != 2 || outer.members()[0].first != QLatin1String("body")
            || outer.members()[1].first != QLatin1String("mac") || !outer.members()[0].second.isString()
            || !outer.members()[1].second.isString())
            fail("restore_record_envelope");
        auto body = ByteCodecs::base64Decode(outer.members()[0].second.toString());
        auto stored = ByteCodecs::base64Decode(outer.members()[1].second.toString());
        if (!body || !stored)
            fail("restore_record_envelope");
        bodyBytes = *body;
        wipe(*body);
        // The MAC covers the decoded body, not its base64 text, and is checked before the body is
        // parsed. A wrong key or altered body thus ends as "restore_record_authentication" and
        // never reaches the schema checks. The comparison takes constant time so that its duration
        // does not tell how many bytes matched.
        const QByteArray expected = mac(databaseKey, bodyBytes);
        if (!SecureBuffer::constantTimeEquals(expected, *stored))
            fail("restore_record_authentication");

        const JsonReader::Result parsed = JsonReader::read(bodyBytes);
        if (!parsed || !parsed.value.isObject())
            fail("restore_record_schema");
        const JsonObject& o = parsed.value.toObject();
        const JsonValue* version = o.find(QStringLiteral("version"));
        if (!version || !version->isInteger())
            fail("restore_record_schema");
        const std::int64_t v = version->toInteger();
        const JsonValue* mediaValue = o.find(QStringLiteral("media"));
        // The exact member count rules out unknown extra members, and a version that disagrees
        // with the presence of media is refused.
        if (!((v == 1 && o.size() == 5 && !mediaValue) || (v == 2 && o.size() == 6 && mediaValue && mediaValue->isObject())))
            fail("restore_record_schema");
        const JsonValue* operation = o.find(QStringLiteral("operation"));
        const JsonValue* live = o.find(QStringLiteral("live"));
        const JsonValue* committed = o.find(QStringLiteral("committed"));
        const JsonValue* originals = o.find(QStringLiteral("originals"));
        if (!operation || !operation->isString() || !live || !live->isString() || !committed || !committed->isBool()
            || !originals || !originals->isArray())
            fail("restore_record_schema");
        const JsonArray& list = originals->toArray();
        // An empty list passes this check but is refused later by the constructor with
        // "restore_record_invalid".
        if (list.size() > 3)
            fail("restore_record_files");
        QList<ClinicRestoreOriginalFile> files;
        for (const JsonValue& item : list) {
            const JsonObject& f = requireObject(item, "restore_record_file");
            const JsonValue* suffix = f.find(QStringLiteral("suffix"));
            const JsonValue* length = f.find(QStringLiteral("length"));
            const JsonValue* sha = f.find(QStringLiteral("sha256"));
            if (f.size() != 3 || !suffix || !suffix->isString() || !length || !length->isInteger() || !sha
                || !sha->isString())
                fail("restore_record_file");
            ClinicRestoreOriginalFile file{suffix->toString(), length->toInteger(), sha->toString()};
            ClinicRestoreOriginalFile::validate(file);
            files.append(file);
        }
        std::optional<ClinicRestoreMediaBinding> media;
        if (mediaValue) {
            const JsonObject& m = mediaValue->toObject();
            const JsonValue* length = m.find(QStringLiteral("length"));
            const JsonValue* entries = m.find(QStringLiteral("entries"));
            const JsonValue* sha = m.find(QStringLiteral("sha256"));
            if (m.size() != 3 || !length || !length->isInteger() || !entries || !entries->isInteger() || !sha
                || !sha->isString())
                fail("restore_record_media");
            media = ClinicRestoreMediaBinding{length->toInteger(), entries->toInteger(), sha->toString()};
            ClinicRestoreMediaBinding::validate(*media);
        }
        ClinicRestoreRecoveryRecord record(operation->toString(), live->toString(), files, committed->toBool(), media);
        // Re-encoding catches what a JSON parser tolerates: a body with one extra space parses to
        // the same record but is a byte longer than payload(), so it is refused. The digest
        // comparison rejects an authentic record that belongs to a database at another path.
        if (record.payload() != bodyBytes || record.live() != pathDigest(databasePath))
            fail("restore_record_binding");
        wipe(bodyBytes);
        return record;
    } catch (const FormatError&) {
        // Refusals raised above keep their own code; the handler below turns every other exception
        // into "restore_record_invalid", so callers have one error type to handle.
        wipe(bodyBytes);
        throw;
    } catch (...) {
        wipe(bodyBytes);
        fail("restore_record_invalid");
    }
}

ClinicRestoreRecoveryRecord ClinicRestoreRecoveryRecord::read(const QString& file, QByteArrayView databaseKey,
                                                              const QString& databasePath)
{
    if (!isRegularNoLink(file))
        fail("restore_record_file_type");
    // O_NOFOLLOW makes the open fail if the file was swapped for a link after the check above;
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail("restore_record_file_type");
    QByteArray collected;
    char chunk[1024];
    bool readFailed = false;
    // Collects at most one byte more than the limit, which is enough to recognise an oversized
    // file without loading all of it.
    while (collected.size() <= kMaxFileBytes) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the call before any data arrived, so the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            readFailed = true;
            break;
        }
        if (n == 0)
            break;
        // With 8,192 bytes collected, one more is taken at most; the resulting 8,193 end the loop
        // and fail the size check below.
        collected.append(chunk, qsizetype(std::min<ssize_t>(n, kMaxFileBytes + 1 - collected.size())));
        SecureBuffer::wipe(chunk, sizeof chunk);
    }
    ::close(fd);
    try {
        // A read error is only remembered in the loop and raised here, after the descriptor is
        // closed and where the handler wipes the buffer.
        if (readFailed)
            fail("restore_record_file_type");
        if (collected.size() > kMaxFileBytes)
            fail("restore_record_size");
        // The path is checked again after reading, so a file removed or replaced by a link in the
        // meantime is refused.
        if (!isRegularNoLink(file))
            fail("restore_record_file_type");
        ClinicRestoreRecoveryRecord record = decode(collected, databaseKey, databasePath);
        wipe(collected);
        return record;
    } catch (...) {
        wipe(collected);
        throw;
    }
}
