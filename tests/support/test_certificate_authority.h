#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>

#include <optional>

// A certificate authority made when the test runs (P-256, valid from an hour ago
// for a day, or for the days given) and one server certificate it issued for
// 127.0.0.1 and "localhost". The authority's private key is dropped once the server
// certificate is signed: nothing else can be issued under it. Local servers present
// the server certificate; clients under test trust `caCertificates()` instead of
// the system's authorities, so verification stays on. The registry stand-in keeps
// the three PEM texts on disk and loads them again with `fromPem`.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    explicit TestCertificateAuthority(int validDays);

    // std::nullopt when a text does not parse, the server certificate was not issued
    // by that authority, or the key is not the server certificate's.
    static std::optional<TestCertificateAuthority> fromPem(const QByteArray& caCertificate,
                                                           const QByteArray& serverCertificate,
                                                           const QByteArray& serverKey);
    QByteArray caCertificatePem() const { return _caCertificate.toPem(); }
    QByteArray serverCertificatePem() const { return _serverCertificate.toPem(); }
    // The caller wipes the copy (SecureBuffer::wipe).
    QByteArray serverKeyPem() const { return _serverKey.toPem(); }

    QList<QSslCertificate> caCertificates() const { return {_caCertificate}; }
    const QSslCertificate& serverCertificate() const noexcept { return _serverCertificate; }
    const QSslKey& serverKey() const noexcept { return _serverKey; }

    // The same shared authority for every test of the process (making keys is cheap,
    // but one CA keeps failure output readable).
    static const TestCertificateAuthority& shared();

private:
    TestCertificateAuthority(QSslCertificate ca, QSslCertificate server, QSslKey key);

    QSslCertificate _caCertificate;
    QSslCertificate _serverCertificate;
    QSslKey _serverKey;
};
