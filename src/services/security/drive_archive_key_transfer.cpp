/*
 * Packs older epoch keys into one sealed Drive object and unpacks them again. Sealing checks the
 * keys, sorts them by epoch, encodes them as canonical JSON and encrypts that under the active
 * key; opening decrypts, parses strictly and runs the same validation over the result. Key texts
 * are held in extra QString copies, which are wiped after the JSON that shares them has been
 * destroyed.
 */
#include "services/security/drive_archive_key_transfer.h"

#include "runtime/secure_buffer.h"
#include "services/security/drive_object_rejected.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/secret_text.h"

#include <QSet>

#include <algorithm>

// The cipher applies this limit when sealing and when opening; a value outside its accepted range
// would make this constructor throw ArgumentError.
DriveArchiveKeyTransfer::DriveArchiveKeyTransfer() : _cipher(kMaximumPlaintextBytes) {}

// An empty list passes. With an active epoch of 7, keys of epochs 5 and 2 are accepted in either
// order, while 7, 8 or a second 5 is rejected.
void DriveArchiveKeyTransfer::validate(const ActiveEpochKey& active, const std::vector<ActiveEpochKey>& keys) const
{
    if (qsizetype(keys.size()) > kMaximumKeys)
        throw DriveObjectRejected();
    const PointyCastleProtocolV2Crypto crypto;
    QSet<qint64> epochs;
    for (const ActiveEpochKey& k : keys) {
        if (k.clinicId() != active.clinicId() || k.epoch() >= active.epoch() || epochs.contains(k.epoch()))
            throw DriveObjectRejected();
        epochs.insert(k.epoch());
        try {
            // The commitment is recomputed from the key bytes, so a key paired with another key's
            // commitment is rejected.
            if (!constantTimeBytesEqual(epochKeyCommitment(k.key().view(), crypto), k.commitment()))
                throw DriveObjectRejected();
        } catch (const DriveObjectRejected&) {
            throw;
        } catch (const std::exception&) {
            // Errors of the crypto helpers become the one rejection type that callers handle.
            throw DriveObjectRejected();
        }
    }
}

QByteArray DriveArchiveKeyTransfer::seal(const ActiveEpochKey& active, const std::vector<ActiveEpochKey>& archiveKeys) const
{
    validate(active, archiveKeys);
    // Pointers are sorted so that no key material is copied; they refer to the caller's vector,
    // whose order stays unchanged.
    std::vector<const ActiveEpochKey*> sorted;
    for (const ActiveEpochKey& k : archiveKeys)
        sorted.push_back(&k);
    std::sort(sorted.begin(), sorted.end(),
              [](const ActiveEpochKey* a, const ActiveEpochKey* b) { return a->epoch() < b->epoch(); });

    // The key texts are kept here too, so that they can be wiped once the document is gone.
    QList<QString> keyTexts;
    QByteArray plaintext;
    {
        // The block ends the life of list and document before the wipe. QString shares its buffer
        // between copies, so writing to a text the document still held would detach and leave the
        // document's characters in place.
        JsonArray list;
        for (const ActiveEpochKey* k : sorted) {
            keyTexts.append(ProtocolV2Framing::base64UrlNoPadding(k->key().view()));
            list.append(JsonObject{{QStringLiteral("commitment"), ProtocolV2Framing::base64UrlNoPadding(k->commitment())},
                                   {QStringLiteral("epoch"), k->epoch()},
                                   {QStringLiteral("key"), keyTexts.back()}});
        }
        const JsonObject document{{QStringLiteral("keys"), list}, {QStringLiteral("v"), 1}};
        plaintext = ProtocolV2CanonicalJson::instance().encode(document);
    }
    for (QString& text : keyTexts)
        SecretText::wipe(text);
    const SecureBuffer secret = SecureBuffer::takeFrom(plaintext);
    // The object id carries the sealing epoch, for example archive-keys/7, so open has to be given
    // the same active epoch.
    return _cipher.seal(active, DriveObjectKind::archiveKeyTransfer, objectIdFor(active.epoch()), secret.view());
}

std::vector<ActiveEpochKey> DriveArchiveKeyTransfer::open(const ActiveEpochKey& active, QByteArrayView transfer) const
{
    const SecureBuffer plaintext =
        _cipher.open(transfer, active, DriveObjectKind::archiveKeyTransfer, objectIdFor(active.epoch()));
    std::vector<ActiveEpochKey> keys;
    // Copies of the key texts of the document, wiped once the document is gone (on every path).
    struct KeyTexts {
        QList<QString> texts;
        ~KeyTexts()
        {
            for (QString& text : texts)
                SecretText::wipe(text);
        }
    } keyTexts;
    // keyTexts is declared outside this block, so during unwinding it outlives the document, as
    // the order of wiping needs.
    try {
        {
            const JsonValue document = ProtocolV2CanonicalJson::instance().decodeAndRequireCanonical(plaintext.view());
            const JsonObject* o = document.objectPtr();
            // Two members, with both names demanded below, leave no room for an unknown one; each
            // entry is held to its three in the same way.
            if (!o || o->size() != 2)
                throw DriveObjectRejected();
            const JsonValue& v = o->value(QStringLiteral("v"));
            const JsonArray* list = o->value(QStringLiteral("keys")).arrayPtr();
            if (!v.isInteger() || v.toInteger() != 1 || !list || list->size() > kMaximumKeys)
                throw DriveObjectRejected();
            // Starting at 0 makes the first epoch at least 1, and the strict comparison refuses
            // disorder and repeats: 2, 5, 5 fails at the third entry.
            qint64 previous = 0;
            for (const JsonValue& element : *list) {
                const JsonObject* k = element.objectPtr();
                if (!k || k->size() != 3)
                    throw DriveObjectRejected();
                const JsonValue& epoch = k->value(QStringLiteral("epoch"));
                const QString* key = k->value(QStringLiteral("key")).stringPtr();
                const QString* commitment = k->value(QStringLiteral("commitment")).stringPtr();
                if (!epoch.isInteger() || !key || !commitment || epoch.toInteger() <= previous)
                    throw DriveObjectRejected();
                keyTexts.texts.append(*key);
                previous = epoch.toInteger();
                QByteArray keyBytes = ProtocolV2Framing::requireBase64UrlNoPadding(*key);
                const SecureBuffer secret = SecureBuffer::takeFrom(keyBytes);
                keys.emplace_back(active.clinicId(), previous, secret.view(),
                                  ProtocolV2Framing::requireBase64UrlNoPadding(*commitment));
            }
        }
        for (QString& text : keyTexts.texts)
            SecretText::wipe(text);
        // The parsing above compares neither the epochs with the active one nor the keys with
        // their commitments, so the list still has to pass here before it is returned.
        validate(active, keys);
    } catch (const DriveObjectRejected&) {
        throw;
    } catch (const std::exception&) {
        throw DriveObjectRejected();
    }
    return keys;
}
