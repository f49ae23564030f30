#pragma once

#include "runtime/json_value.h"
#include "services/dental/offline_dental_authority_chain.h"

#include <QString>
#include <QStringList>
#include <optional>

// Writes, reads and checks the documents of an offline dental authority: root certificate,
// delegation, revocation snapshot and chain, each a canonical JSON object of at most 16 KiB with
// exactly its keys and "version" 1. Reading accepts only the one canonical text of a valid value
// (decoding then encoding gives the identical text). Keys and signatures are checked for form
// only; no signature is verified. Every failure is a FormatError with a fixed message
// ("Offline authority root is invalid.", ...); the wire preflight's and the base64url reader's
// own errors pass through.
class OfflineDentalAuthorityCertificateCodec {
public:
    static constexpr qsizetype kMaximumDocumentSize = 16'384;
    static constexpr int kMaximumDelegations = 64;
    static constexpr int kMaximumRevokedIds = 256;

    static QString encodeRoot(const OfflineDentalAuthorityRootCertificate& root);
    static OfflineDentalAuthorityRootCertificate decodeRoot(const QString& text);
    static QString encodeDelegation(const OfflineDentalAuthorityDelegation& delegation);
    static OfflineDentalAuthorityDelegation decodeDelegation(const QString& text);
    static QString encodeRevocationSnapshot(const OfflineDentalAuthorityRevocationSnapshot& snapshot);
    static OfflineDentalAuthorityRevocationSnapshot decodeRevocationSnapshot(const QString& text);
    static QString encodeChain(const OfflineDentalAuthorityChain& chain);
    static OfflineDentalAuthorityChain decodeChain(const QString& text);
    static void validateChainShape(const OfflineDentalAuthorityChain& chain);

    // Lower-case hex SHA-256 of the UTF-8 of encodeRoot / encodeRevocationSnapshot.
    static QString rootFingerprint(const OfflineDentalAuthorityRootCertificate& root);
    static QString revocationSnapshotHash(const OfflineDentalAuthorityRevocationSnapshot& snapshot);

    // A timestamp text: parses as UTC, ends in "Z" and is the instant's canonical text; else
    // "Offline authority timestamp is invalid.".
    static Instant parseUtc(const QString& text);
    // Any ISO-8601 instant ("Z" or a numeric offset, up to nine fraction digits), or none.
    static std::optional<Instant> parseIso(const QString& text);
    // The lower-case hex SHA-256 of a P-256 SubjectPublicKeyInfo, or empty when it does not parse.
    static QString spkiKeyId(const QByteArray& spki);

private:
    static JsonObject _decode(const QString& text, const QStringList& keys);
    static QString _encode(const JsonObject& map);
    static void _validateRoot(const OfflineDentalAuthorityRootCertificate& root);
    static void _validateDelegation(const OfflineDentalAuthorityDelegation& delegation);
    static void _validateRevocationSnapshot(const OfflineDentalAuthorityRevocationSnapshot& snapshot);
};
