#pragma once

#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QString>
#include <vector>

// The signing side of a JSON Web Key Set, as the registry's auth service has it:
// P-256 keys with key ids, the public set as JWKS JSON, and compact ES256 tokens.
// `signWith` can put any header on a token (alg "none", an unknown kid), so tests
// can hand a verifier the tokens it must refuse.
class TestJwtSigner {
public:
    TestJwtSigner();  // one key, kid "test-key-1"
    // One key kept from an earlier run (the registry stand-in's); throws
    // std::invalid_argument for a scalar that is not a P-256 private key.
    TestJwtSigner(const QString& kid, SecureBuffer scalar);

    QString addKey(const QString& kid);
    // {"keys":[{"kty":"EC","crv":"P-256","alg":"ES256","use":"sig","kid":...,"x":...,"y":...}]}
    QByteArray jwks() const;
    // ES256 with the first key: header {"alg":"ES256","kid":<kid>,"typ":"JWT"}.
    QString sign(const JsonObject& payload) const;
    // Any header, signed with the key whose kid is given (the first key if unknown);
    // `signature` replaced when `signatureOverride` is not null.
    QString signWith(const JsonObject& header, const JsonObject& payload, const QString& keyId,
                     const QByteArray* signatureOverride = nullptr) const;
    // "<input>.<signature>" for a signing input built by hand, with the first key.
    QString signInput(const QString& input) const;
    const QString& firstKeyId() const { return _keys.front().kid; }
    SecureBuffer firstKeyScalar() const { return _keys.front().scalar.clone(); }

private:
    struct Key {
        QString kid;
        SecureBuffer scalar;
    };
    std::vector<Key> _keys;
};
