#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The byte-level pieces every protocol-v2 document is built from: unpadded
// base64url, 4-byte big-endian length prefixes, 8-byte big-endian integers, the
// 16 bytes of a canonical UUID and lower-case hexadecimal. Readers accept only
// what the writers produce. Stateless; results are fresh arrays.
class ProtocolV2Framing {
public:
    static QString base64UrlNoPadding(QByteArrayView bytes);
    // FormatError "Expected unpadded base64url." / "Expected decodable base64url." /
    // "Expected canonical unpadded base64url.".
    static QByteArray requireBase64UrlNoPadding(QStringView text);
    // RangeError "value.length" above 4,294,967,295 bytes.
    static QByteArray lengthPrefix(QByteArrayView bytes);
    // RangeError "value" "must be non-negative".
    static QByteArray uint64(qint64 value);
    // FormatError "UUID must use canonical lowercase text.".
    static QByteArray uuid(QStringView text);
    static QString hexLower(QByteArrayView bytes);
};
