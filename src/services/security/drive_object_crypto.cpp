/*
 * Seals and opens drive-v4 objects with AES-256-GCM under a key derived for each object from an
 * epoch key. Both directions go through run, which checks size and object id, picks the thread and
 * turns failures into DriveObjectRejected; cryptDriveObject then does the work. The seven header
 * members are authenticated but not encrypted, which ties an object to its clinic, epoch, kind and
 * id. readDriveEnvelopeEpoch stands apart: it reads the epoch without a key, which lets a caller
 * find out which key an object needs.
 */
#include "services/security/drive_object_crypto.h"

#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/security/crypto_authentication_exception.h"
#include "services/security/drive_object_rejected.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/short_lived_worker.h"

#include <QCoreApplication>
#include <QThread>

#include <array>

namespace {

// Seven header members plus data and tag. Opening compares the member count with this array's
// length, so a new member has to be added both here and where the header is built.
const std::array<const char*, 9> kMembers = {"clinic_id", "data", "epoch", "kind", "nonce",
                                             "object_id", "salt", "tag", "v"};

// The unit of work of one seal or open, with its own copy of the input.
struct DriveObjectJob {
    // Only referenced, so the key has to outlive the job.
    const ActiveEpochKey& key;
    DriveObjectKind kind;
    QString objectId;
    SecureBuffer input;
    bool sealing;
    qint64 maximumPlaintextBytes;
};

QString b64(QByteArrayView bytes) { return ProtocolV2Framing::base64UrlNoPadding(bytes); }

const QString& requireText(const JsonObject& o, const char* member)
{
    const JsonValue* v = o.find(QString::fromLatin1(member));
    if (!v || !v->isString())
        throw DriveObjectRejected();
    return *v->stringPtr();
}

// Both bounds are inclusive, and equal ones demand an exact length, as 32 and 32 do for the salt.
QByteArray requireBytes(const JsonObject& o, const char* member, qsizetype minimum, qint64 maximum)
{
    QByteArray bytes = ProtocolV2Framing::requireBase64UrlNoPadding(requireText(o, member));
    if (bytes.size() < minimum || bytes.size() > maximum)
        throw DriveObjectRejected();
    return bytes;
}

SecureBuffer cryptDriveObject(DriveObjectJob& job)
{
    const PointyCastleProtocolV2Crypto crypto;
    const ProtocolV2CanonicalJson& json = ProtocolV2CanonicalJson::instance();
    // A key that does not match its own commitment is refused before it encrypts or decrypts
    // anything.
    if (!constantTimeBytesEqual(epochKeyCommitment(job.key.key().view(), crypto), job.key.commitment()))
        throw DriveObjectRejected();

    const QString kindText = driveObjectKindWireText(job.kind);
    QByteArray salt;
    QByteArray nonce;
    QByteArray data;
    QByteArray tag;
    if (job.sealing) {
        // Salt and nonce are drawn anew for each seal, so sealing the same payload twice gives
        // different objects.
        salt = crypto.randomBytes(32);
        nonce = crypto.randomBytes(12);
    } else {
        const JsonValue value = json.decodeAndRequireCanonical(job.input.view());
        const JsonObject* o = value.objectPtr();
        // Nine members here and all nine names found in the loop below together rule out an extra
        // member.
        if (!o || o->size() != qsizetype(kMembers.size()))
            throw DriveObjectRejected();
        for (const char* name : kMembers) {
            if (!o->contains(QString::fromLatin1(name)))
                throw DriveObjectRejected();
        }
        const JsonValue& v = o->value(QStringLiteral("v"));
        const JsonValue& epoch = o->value(QStringLiteral("epoch"));
        // The object has to name exactly what the caller expects: one stored under another id, or
        // sealed under another epoch, stops here before any decryption.
        if (!v.isInteger() || v.toInteger() != 4 || requireText(*o, "clinic_id") != job.key.clinicId()
            || !epoch.isInteger() || epoch.toInteger() != job.key.epoch() || requireText(*o, "kind") != kindText
            || requireText(*o, "object_id") != job.objectId)
            throw DriveObjectRejected();
        salt = requireBytes(*o, "salt", 32, 32);
        nonce = requireBytes(*o, "nonce", 12, 12);
        // GCM ciphertext is as long as its plaintext, so the payload limit applies unchanged; the
        // minimum of 0 admits an empty payload.
        data = requireBytes(*o, "data", 0, job.maximumPlaintextBytes);
        tag = requireBytes(*o, "tag", 16, 16);
    }

    // When opening, this is rebuilt from the job and the decoded bytes; canonical encoding makes
    // it byte-identical to the header that was sealed.
    JsonObject header{
        {QStringLiteral("clinic_id"), job.key.clinicId()},
        {QStringLiteral("epoch"), job.key.epoch()},
        {QStringLiteral("kind"), kindText},
        {QStringLiteral("nonce"), b64(nonce)},
        {QStringLiteral("object_id"), job.objectId},
        {QStringLiteral("salt"), b64(salt)},
        {QStringLiteral("v"), 4},
    };
    // Kind and salt both enter the derivation, so one kind's key does not serve another, and the
    // epoch key does not encrypt data directly.
    const SecureBuffer objectKey =
        crypto.hkdfSha256(job.key.key().view(), QByteArray("Halvyra/Drive/v4/") + kindText.toUtf8(), 32, salt);
    // This has to be encoded before data and tag are inserted: opening authenticates the seven
    // header members only, so including the other two when sealing would make the tag check fail.
    const QByteArray aad = json.encode(header);
    try {
        if (job.sealing) {
            const AeadBox box = crypto.aes256GcmEncrypt(objectKey.view(), nonce, aad, job.input.view());
            header.insert(QStringLiteral("data"), b64(box.ciphertext()));
            header.insert(QStringLiteral("tag"), b64(box.tag()));
            QByteArray sealed = json.encode(header);
            return SecureBuffer::takeFrom(sealed);
        }
        return crypto.aes256GcmDecrypt(objectKey.view(), nonce, aad, data, tag);
    } catch (const CryptoAuthenticationException&) {
        // A wrong key and altered bytes look the same to the caller.
        throw DriveObjectRejected();
    }
}

}  // namespace

DriveObjectCrypto::DriveObjectCrypto(qint64 maximumPlaintextBytes) : _maximumPlaintextBytes(maximumPlaintextBytes)
{
    // An instance can lower the default limit but not raise it; zero and negative limits are
    // refused too.
    if (maximumPlaintextBytes < 1 || maximumPlaintextBytes > kDefaultMaximumPlaintextBytes)
        throw ArgumentError(QStringLiteral("maximumPlaintextBytes"), QStringLiteral("Invalid Drive payload limit"));
}

bool DriveObjectCrypto::isValidObjectId(QStringView objectId) noexcept
{
    if (objectId.isEmpty() || objectId.size() > kMaximumObjectIdLength)
        return false;
    // Only ASCII letters, digits and _ . : / - pass: archive-keys/7 is accepted, while a space or
    // an accented letter is not.
    for (const QChar c : objectId) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_'
            || u == u'.' || u == u':' || u == u'/' || u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

QByteArray DriveObjectCrypto::seal(const ActiveEpochKey& key, DriveObjectKind kind, const QString& objectId,
                                   QByteArrayView plaintext) const
{
    SecureBuffer sealed = run(key, kind, objectId, plaintext, true);
    return sealed.toByteArray();
}

SecureBuffer DriveObjectCrypto::open(QByteArrayView sealed, const ActiveEpochKey& key, DriveObjectKind kind,
                                     const QString& objectId) const
{
    return run(key, kind, objectId, sealed, false);
}

SecureBuffer DriveObjectCrypto::run(const ActiveEpochKey& key, DriveObjectKind kind, const QString& objectId,
                                    QByteArrayView input, bool sealing) const
{
    // A sealed object is longer than its payload, as base64 alone turns 3 bytes into 4 characters,
    // so opening has a bound of its own. Checking it first avoids copying oversized input into the
    // job.
    const qint64 bound = sealing ? _maximumPlaintextBytes : maximumSealedBytes();
    if (input.size() > bound || !isValidObjectId(objectId))
        throw DriveObjectRejected();
    // The job's private copy is wiped when the job goes, on every path.
    DriveObjectJob job{key, kind, objectId, SecureBuffer(input), sealing, _maximumPlaintextBytes};
    try {
        // A large job leaves the application's thread for the worker; a caller that is itself a
        // service thread (the media recovery drain, Drive sync) already is off it, and a fresh
        // thread would only add its start and a wait for a free core on a busy machine.
        const QCoreApplication* app = QCoreApplication::instance();
        // Without an application object the current thread counts as the application's, so a large
        // job still goes to the worker.
        const bool onApplicationThread = !app || QThread::currentThread() == app->thread();
        if (input.size() > kInlineLimit && onApplicationThread) {
            HV_DEBUG("DriveObjectCrypto: ", QStringLiteral("job on the drive-v4 worker"));
            std::optional<SecureBuffer> result;
            // The worker's job refers to this copy of the key, so it is declared out here, where
            // it lasts until the run has ended.
            const ActiveEpochKey workerKey = key.snapshot();
            ShortLivedWorker::run(QStringLiteral("drive-v4"), [&] {
                // The caller waits and no longer needs its copy: the worker takes it over.
                DriveObjectJob own{workerKey, kind, objectId, std::move(job.input), sealing, _maximumPlaintextBytes};
                result = cryptDriveObject(own);
            });
            // Dereferencing needs a finished job, so the run must not return normally before the
            // lambda has set result. The input of the outer job has been moved away by now and
            // must not be used again.
            return std::move(*result);
        }
        return cryptDriveObject(job);
    } catch (const DriveObjectRejected&) {
        throw;
    } catch (const HalvyraError& e) {
        // Only the type name is logged, so the error's message stays out of the log.
        HV_DEBUG("DriveObjectCrypto: ", QStringLiteral("rejected after ") + QString::fromLatin1(e.typeName()));
        throw DriveObjectRejected();
    } catch (const std::exception&) {
        throw DriveObjectRejected();
    }
}

// Gives 7 for {"v":4,"epoch":7} and no value for versions 2 and 3 or an absent or null version.
// Nothing is authenticated here: the epoch is only what the object claims until open compares it
// with the key's.
std::optional<qint64> readDriveEnvelopeEpoch(QByteArrayView bytes)
{
    // The limit of the instance that sealed the object is unknown here, so the largest possible
    // bound applies.
    if (bytes.size() > DriveObjectCrypto::sealedBound(DriveObjectCrypto::kDefaultMaximumPlaintextBytes))
        throw DriveObjectRejected();
    const JsonReader::Result parsed = JsonReader::read(bytes);
    // Input that is not JSON gives FormatError with the reader's code, which keeps it apart from
    // JSON of an unacceptable shape, answered by DriveObjectRejected.
    if (!parsed)
        throw FormatError(QString::fromLatin1(parsed.errorCode()));
    const JsonObject* o = parsed.value.objectPtr();
    if (!o)
        throw DriveObjectRejected();
    const JsonValue* v = o->find(QStringLiteral("v"));
    if (!v || v->isNull() || (v->isInteger() && (v->toInteger() == 2 || v->toInteger() == 3)))
        return std::nullopt;
    if (v->isInteger() && v->toInteger() == 4) {
        const JsonValue* epoch = o->find(QStringLiteral("epoch"));
        if (epoch && epoch->isInteger() && epoch->toInteger() > 0)
            return epoch->toInteger();
    }
    // Reached by other versions, such as 1 or 5, by a version that is not an integer, and by
    // version 4 whose epoch is missing, not an integer or below 1.
    throw DriveObjectRejected();
}
