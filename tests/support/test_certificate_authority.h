#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>

// A certificate authority made when the test runs (P-256, valid from an hour ago
// for a day) and one server certificate it issued for 127.0.0.1 and "localhost".
// Local servers present the server certificate; clients under test trust
// `caCertificates()` instead of the system's authorities, so verification stays on.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();

    QList<QSslCertificate> caCertificates() const { return {_caCertificate}; }
    const QSslCertificate& serverCertificate() const noexcept { return _serverCertificate; }
    const QSslKey& serverKey() const noexcept { return _serverKey; }

    // The same shared authority for every test of the process (making keys is cheap,
    // but one CA keeps failure output readable).
    static const TestCertificateAuthority& shared();

private:
    QSslCertificate _caCertificate;
    QSslCertificate _serverCertificate;
    QSslKey _serverKey;
};
