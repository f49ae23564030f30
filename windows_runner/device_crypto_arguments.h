#pragma once

#include "tpm_pin_presence.h"

#include "platform/method_value.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>

namespace tessaro::security {

// The argument checks of the device-key channel. A call's arguments become a map from
// text keys to values of four kinds (booleans, integers of either width as 64-bit,
// texts, byte arrays); anything else, a key that is not a text or a key sent twice is
// refused. Each failed check is a CryptoError with its own message; on the wire every
// one of them is "invalid_arguments".
class DeviceCryptoArguments {
public:
    struct Value {
        enum class Kind { boolean, integer, text, bytes };
        Kind kind = Kind::boolean;
        bool boolean = false;
        qint64 integer = 0;
        QByteArray data;  // text (UTF-8) or bytes
    };
    using Map = std::map<QByteArray, Value>;  // keys as UTF-8

    // Methods without arguments: anything but null (an empty map too) is refused.
    static void requireNone(const MethodValue& arguments);
    static Map decode(const MethodValue& arguments);
    // Exactly one entry, under key, holding bytes of minimum..maximum length.
    static QByteArray singleBytes(const Map& map, const char* key, qsizetype minimum, qsizetype maximum);
    // The map's keys are exactly these.
    static void requireKeys(const Map& map, const QStringList& keys);

    static quint64 expectedLength(const Map& map);
    static QString sessionId(const Map& map);
    static QByteArray chunk(const Map& map);
    static PresenceRequest presenceRequest(const Map& map);
};

}  // namespace tessaro::security
