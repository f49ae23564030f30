/*
 * Hashes long input piece by piece with SHA-256 and passes the finished digest to the signer given
 * at construction. begin returns a random ID, update feeds chunks under that ID until the declared
 * length is reached, and finish or cancel ends the session. One mutex guards the session map. A
 * refused chunk, a failed hash step or a call from another namespace also ends the session, after
 * which the caller has to start again with begin.
 */
#include "signature_session_store.h"

#include "crypto_error.h"
#include "installation_identity_store.h"

#include "runtime/halvyra_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/secure_random.h"

#include <openssl/evp.h>

namespace tessaro::security {

// Owns its hash context, so dropping the map entry is all it takes to release a session.
struct SignatureSessionStore::Session {
    QString installationNamespace;
    quint64 expectedLength = 0;
    quint64 receivedLength = 0;
    EVP_MD_CTX* hash = nullptr;  // EVP_MD_CTX_free cleanses the digest state

    ~Session()
    {
        if (hash)
            EVP_MD_CTX_free(hash);
    }
};

namespace {

void checkUuidV4(const QString& text, const char* label)
{
    if (!InstallationIdentityStore::isCanonicalUuidV4(text))
        throw CryptoError(std::string(label) + " is not a canonical UUIDv4");
}

}  // namespace

SignatureSessionStore::SignatureSessionStore(DigestSigner signer) : _signer(std::move(signer))
{
    // Checked once here, so finish can call the signer without testing it.
    if (!_signer)
        throw CryptoError("signature digest signer is missing");
}

SignatureSessionStore::~SignatureSessionStore()
{
    clear();
}

QString SignatureSessionStore::begin(const QString& installationNamespace, quint64 expectedLength)
{
    checkUuidV4(installationNamespace, "installation namespace");
    if (expectedLength < 1 || expectedLength > kMaximumExpectedLength)
        throw CryptoError("signature length budget is invalid");
    std::lock_guard lock(_mutex);
    // Tested under the same lock as the insertion, so concurrent calls cannot exceed the limit
    // together.
    if (_sessions.size() >= size_t(kMaximumSessions))
        throw CryptoError("too many active signature sessions");
    // The session enters the map only at the end; a failure before that frees it and takes up no
    // slot.
    auto session = std::make_unique<Session>();
    session->installationNamespace = installationNamespace;
    session->expectedLength = expectedLength;
    session->hash = EVP_MD_CTX_new();
    if (!session->hash)
        throw CryptoError::stepFailed("BCryptOpenAlgorithmProvider(SHA-256)");
    if (EVP_DigestInit_ex(session->hash, EVP_sha256(), nullptr) != 1)
        throw CryptoError::stepFailed("BCryptCreateHash");
    QString id;
    // Draws again if the ID is already in use, because emplace would keep the old entry and
    // discard the new session.
    do {
        try {
            id = SecureRandom::uuidV4();
        } catch (const HalvyraError&) {
            throw CryptoError("signature session ID generation failed");
        }
        // IDs are map keys compared as exact text, so they are stored in the one form that is also
        // returned to the caller.
        id = id.toLower();
        checkUuidV4(id, "signature session ID");
    } while (_sessions.count(id));
    _sessions.emplace(id, std::move(session));
    return id;
}

void SignatureSessionStore::update(const QString& installationNamespace, const QString& sessionId, QByteArrayView chunk)
{
    checkUuidV4(installationNamespace, "installation namespace");
    checkUuidV4(sessionId, "signature session ID");
    std::lock_guard lock(_mutex);
    const auto found = _sessions.find(sessionId);
    if (found == _sessions.end())
        throw CryptoError("signature session was not found");
    Session& session = *found->second;
    if (session.installationNamespace != installationNamespace) {
        _sessions.erase(found);
        throw CryptoError("signature session belongs to another installation");
    }
    // receivedLength does not exceed expectedLength, so the subtraction cannot wrap. With 100000
    // bytes declared and 65536 received, 34464 remain, and a chunk of 34465 ends the session. An
    // empty chunk is refused too.
    if (chunk.isEmpty() || chunk.size() > kMaximumChunkBytes
        || quint64(chunk.size()) > session.expectedLength - session.receivedLength) {
        _sessions.erase(found);
        throw CryptoError("signature chunk exceeds its length budget");
    }
    SecureBuffer copy(chunk);
    const bool hashed = EVP_DigestUpdate(session.hash, copy.data(), copy.size()) == 1;
    copy.clear();
    if (!hashed) {
        _sessions.erase(found);
        throw CryptoError::stepFailed("BCryptHashData");
    }
    // Counted only after the hash took the chunk, so the count and the digest state agree.
    session.receivedLength += quint64(chunk.size());
}

QByteArray SignatureSessionStore::finish(const QString& installationNamespace, const QString& sessionId)
{
    checkUuidV4(installationNamespace, "installation namespace");
    checkUuidV4(sessionId, "signature session ID");
    std::lock_guard lock(_mutex);
    auto found = _sessions.find(sessionId);
    if (found == _sessions.end())
        throw CryptoError("signature session was not found");
    // The session ends with this call, whatever follows.
    const std::unique_ptr<Session> session = std::move(found->second);
    // The session was moved out first, so it outlives its map entry and is freed on every way out
    // of this method. The ID cannot be used again, even if signing fails.
    _sessions.erase(found);
    if (session->installationNamespace != installationNamespace)
        throw CryptoError("signature session belongs to another installation");
    // Too few bytes are refused before the signer is called; too many were already stopped in
    // update.
    if (session->receivedLength != session->expectedLength)
        throw CryptoError("signature session is incomplete");
    QByteArray digest(32, '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(session->hash, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 || length != 32)
        throw CryptoError::stepFailed("BCryptFinishHash");
    QByteArray signature;
    try {
        // Runs with the session lock held. The signer must not call back into this store, because
        // the mutex is not recursive, and a slow signer holds up all other sessions.
        signature = _signer(installationNamespace, digest);
    } catch (...) {
        // The digest is wiped on this path as well, and the signer's own exception goes on to the
        // caller unchanged.
        SecureBuffer::wipe(digest);
        throw;
    }
    SecureBuffer::wipe(digest);
    // The raw form is r and s of 32 bytes each; any other length is refused, whatever the signer
    // meant by it.
    if (signature.size() != 64)
        throw CryptoError("streaming signature is not raw P-256");
    return signature;
}

void SignatureSessionStore::cancel(const QString& installationNamespace, const QString& sessionId)
{
    checkUuidV4(installationNamespace, "installation namespace");
    checkUuidV4(sessionId, "signature session ID");
    std::lock_guard lock(_mutex);
    auto found = _sessions.find(sessionId);
    if (found == _sessions.end())
        throw CryptoError("signature session was not found");
    // Compared before the erase, which destroys the session. A caller from another namespace gets
    // an error, but the session is gone all the same.
    const bool otherInstallation = found->second->installationNamespace != installationNamespace;
    _sessions.erase(found);
    if (otherInstallation)
        throw CryptoError("signature session belongs to another installation");
}

void SignatureSessionStore::clear()
{
    std::lock_guard lock(_mutex);
    // Unfinished sessions are dropped without a signature; later calls with their IDs report that
    // the session was not found.
    _sessions.clear();
}

int SignatureSessionStore::openSessions() const
{
    std::lock_guard lock(_mutex);
    return int(_sessions.size());
}

}  // namespace tessaro::security
