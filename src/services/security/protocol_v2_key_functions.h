#pragma once

#include <QByteArrayView>
#include <QString>

class ProtocolV2Crypto;

// The key identifier of an SPKI: lower-case hex of SHA-256 over the bytes exactly
// as given (never parsed or normalised first); 64 characters.
QString keyIdForSpki(QByteArrayView spki, const ProtocolV2Crypto& crypto);

// Equality of two byte sequences whose running time depends only on the longer
// length, never on where they differ. The comparison for digests, key identifiers
// in binary form, MACs and secrets.
bool constantTimeBytesEqual(QByteArrayView a, QByteArrayView b) noexcept;
