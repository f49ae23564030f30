#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tessaro::security {

// Signatures over inputs too long for one message: a session is opened with the total
// length, fed in chunks (hashed as they arrive, never buffered) and finished into the
// device's low-S ECDSA P-256 signature over the SHA-256 of all chunks. At most four
// sessions are open; each belongs to the installation namespace it began under.
// Every operation runs under the session lock, which is taken before the key-store
// lock, never after. Failures are CryptoErrors.
class SignatureSessionStore {
public:
    static constexpr int kMaximumSessions = 4;
    static constexpr quint64 kMaximumExpectedLength = 537919488;  // 513 MiB
    static constexpr qsizetype kMaximumChunkBytes = 65536;

    // Signs a finished 32-byte digest with the namespace's signing key.
    using DigestSigner = std::function<QByteArray(const QString& installationNamespace, QByteArrayView digest)>;

    explicit SignatureSessionStore(DigestSigner signer);
    ~SignatureSessionStore();
    SignatureSessionStore(const SignatureSessionStore&) = delete;
    SignatureSessionStore& operator=(const SignatureSessionStore&) = delete;

    QString begin(const QString& installationNamespace, quint64 expectedLength);
    void update(const QString& installationNamespace, const QString& sessionId, QByteArrayView chunk);
    QByteArray finish(const QString& installationNamespace, const QString& sessionId);
    void cancel(const QString& installationNamespace, const QString& sessionId);
    void clear();
    int openSessions() const;

private:
    struct Session;

    DigestSigner _signer;
    mutable std::mutex _mutex;
    std::map<QString, std::unique_ptr<Session>> _sessions;
};

}  // namespace tessaro::security
