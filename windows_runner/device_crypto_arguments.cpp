/*
 * Turns the arguments of a channel call into checked native values and throws CryptoError at the
 * first one that does not fit. decode() comes first and yields a flat map with unique text keys;
 * the readers after it look up their keys there and check kind and range. Apart from
 * singleBytes(), these readers ignore keys they do not know, so refusing extra ones takes a call
 * to requireKeys().
 */
#include "device_crypto_arguments.h"

#include "crypto_error.h"
#include "installation_identity_store.h"
#include "signature_session_store.h"

namespace tessaro::security {

namespace {

const DeviceCryptoArguments::Value* find(const DeviceCryptoArguments::Map& map, const char* key)
{
    // The result points into the map and is valid only as long as the map is; an absent key gives
    // null.
    const auto found = map.find(QByteArray(key));
    return found == map.end() ? nullptr : &found->second;
}

}  // namespace

void DeviceCryptoArguments::requireNone(const MethodValue& arguments)
{
    // Only a null value passes, so an empty map is refused too.
    if (!arguments.isNull())
        throw CryptoError("method does not accept arguments");
}

DeviceCryptoArguments::Map DeviceCryptoArguments::decode(const MethodValue& arguments)
{
    if (arguments.kind() != MethodValue::Kind::map)
        throw CryptoError("method arguments must be a map");
    Map map;
    for (const auto& [key, value] : arguments.mapEntries()) {
        if (!key.isText())
            throw CryptoError("method argument key must be a string");
        Value decoded;
        switch (value.kind()) {
        case MethodValue::Kind::boolean:
            decoded.kind = Value::Kind::boolean;
            decoded.boolean = value.toBool();
            break;
        case MethodValue::Kind::int32:
        // Both integer widths become one 64-bit kind, so the readers need not care which one the
        // sender's codec chose.
        case MethodValue::Kind::int64:
            decoded.kind = Value::Kind::integer;
            decoded.integer = value.toInteger();
            break;
        case MethodValue::Kind::text:
            decoded.kind = Value::Kind::text;
            decoded.data = value.utf8();
            break;
        case MethodValue::Kind::bytes:
            decoded.kind = Value::Kind::bytes;
            decoded.data = value.byteArray();
            break;
        default:
            throw CryptoError("method argument type is invalid");
        }
        // emplace() keeps the first entry and reports false for a repeated key; without this check
        // the second value would be dropped silently.
        if (!map.emplace(key.utf8(), std::move(decoded)).second)
            throw CryptoError("method argument key is duplicated");
    }
    return map;
}

QByteArray DeviceCryptoArguments::singleBytes(const Map& map, const char* key, qsizetype minimum, qsizetype maximum)
{
    const Value* value = find(map, key);
    if (map.size() != 1 || !value)
        throw CryptoError("unexpected method arguments");
    if (value->kind != Value::Kind::bytes || value->data.size() < minimum || value->data.size() > maximum)
        throw CryptoError("method byte argument has an invalid size");
    return value->data;
}

void DeviceCryptoArguments::requireKeys(const Map& map, const QStringList& keys)
{
    // Map keys are unique, so an equal count with every key known means the sets match, provided
    // the list has no repeats. For a list of a and b, a map with only a fails here, and one with a
    // and c fails in the loop.
    if (map.size() != size_t(keys.size()))
        throw CryptoError("unexpected method argument count");
    for (const auto& [key, value] : map) {
        Q_UNUSED(value);
        if (!keys.contains(QString::fromUtf8(key)))
            throw CryptoError("unexpected method argument");
    }
}

quint64 DeviceCryptoArguments::expectedLength(const Map& map)
{
    const Value* value = find(map, "expected_length");
    // The lower bound is tested while the value is still signed; cast first, -1 would become
    // 18446744073709551615.
    if (!value || value->kind != Value::Kind::integer || value->integer < 1
        || quint64(value->integer) > SignatureSessionStore::kMaximumExpectedLength)
        throw CryptoError("signature length budget is invalid");
    return quint64(value->integer);
}

QString DeviceCryptoArguments::sessionId(const Map& map)
{
    const Value* value = find(map, "session_id");
    if (!value || value->kind != Value::Kind::text)
        throw CryptoError("signature session ID is invalid");
    const QString id = QString::fromUtf8(value->data);
    // fromUtf8() replaces malformed bytes instead of failing, so converting back and comparing
    // proves that the text is exactly what was sent.
    if (!InstallationIdentityStore::isCanonicalUuidV4(id) || id.toUtf8() != value->data)
        throw CryptoError("signature session ID is invalid");
    return id;
}

QByteArray DeviceCryptoArguments::chunk(const Map& map)
{
    const Value* value = find(map, "chunk");
    if (!value || value->kind != Value::Kind::bytes || value->data.isEmpty()
        || value->data.size() > SignatureSessionStore::kMaximumChunkBytes)
        throw CryptoError("signature update chunk is invalid");
    return value->data;
}

PresenceRequest DeviceCryptoArguments::presenceRequest(const Map& map)
{
    const Value* input = find(map, "signature_input");
    const Value* reason = find(map, "reason");
    const Value* timeout = find(map, "timeout_milliseconds");
    // Each pointer is tested before it is used, and emptiness before front() and back(). Sizes are
    // in UTF-8 bytes, not characters: a reason of 200 two-byte letters takes 400 bytes and is
    // refused. The upper limits themselves still pass, up to a timeout of 120000 ms, two minutes.
    if (!input || input->kind != Value::Kind::bytes || input->data.isEmpty() || input->data.size() > 4096 || !reason
        || reason->kind != Value::Kind::text || reason->data.isEmpty() || reason->data.size() > 256
        || reason->data.front() == ' ' || reason->data.back() == ' ' || !timeout
        || timeout->kind != Value::Kind::integer || timeout->integer < 1 || timeout->integer > 120000)
        throw CryptoError("presence arguments are invalid");
    return PresenceRequest{input->data, reason->data, timeout->integer};
}

}  // namespace tessaro::security
