#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The byte-level pieces every protocol-v2 document is built from: unpadded
// base64url, 4-byte big-endian length prefixes, 8-byte big-endian integers, the
// 16 bytes of a canonical UUID and lower-case hexadecimal. Readers accept only
// what the writers produce. Stateless; results are fresh arrays unless a buffer is given.
class ProtocolV2Framing {
public:
    static QString base64UrlNoPadding(QByteArrayView bytes);
    // FormatError "Expected unpadded base64url." / "Expected decodable base64url." /
    // "Expected canonical unpadded base64url.".
    static QByteArray requireBase64UrlNoPadding(QStringView text);
    // The same two directions over bytes, for large payloads: the symbols of `bytes` written at
    // `out` (base64UrlLength(bytes.size()) of them), and the bytes of `text` into `out` (resized
    // to them, its capacity kept), with the reader's errors.
    static qsizetype base64UrlLength(qsizetype bytes);
    static void writeBase64UrlNoPadding(QByteArrayView bytes, char* out);
    static void requireBase64UrlNoPadding(QByteArrayView text, QByteArray& out);
    // RangeError "value.length" above 4,294,967,295 bytes.
    static QByteArray lengthPrefix(QByteArrayView bytes);
    // RangeError "value" "must be non-negative".
    static QByteArray uint64(qint64 value);
    // FormatError "UUID must use canonical lowercase text.".
    static QByteArray uuid(QStringView text);
    static QString hexLower(QByteArrayView bytes);
};
