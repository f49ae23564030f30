/*
 * Creates a throwaway certificate authority and a server certificate signed by it for loopback, or
 * rebuilds such a set from PEM. OpenSSL generates the keys and signs; the results pass through PEM
 * text into the Qt certificate and key objects that are kept. Generation throws when a checked
 * step fails, while fromPem answers nullopt for input that does not fit together.
 */
#include "support/test_certificate_authority.h"

#include "runtime/secure_buffer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace {
// The free function is a template argument, so the deleter has no state and the smart pointers
// stay as small as raw ones.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test CA: ") + what);
}

Key newKey()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "keygen");
    return key;
}

// The context lets a value such as "hash" be computed from the certificate itself, so the public
// key must be set before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, at the end because of -1, so the original is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate its own issuer; issuerKey must then be the private half of
// subjectKey, or the self-signature will not verify.
Cert newCertificate(EVP_PKEY* subjectKey, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                    bool isCa, int validDays)
{
    Cert cert(X509_new());
    check(cert != nullptr, "x509");
    // The field counts from zero: 2 stands for X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates small clock differences. With validDays 1 the
    // certificate runs from 3600 seconds ago to 86400 seconds ahead, 25 hours in all.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * validDays);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* issuerCert = issuer ? issuer : cert.get();
    if (isCa) {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
    return cert;
}

QByteArray pem(X509* cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "pem");
    char* data = nullptr;
    // `data` points into memory the BIO owns, so the bytes are copied into the result before the
    // BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

// The null cipher writes the private key unencrypted, so the caller has to wipe the returned bytes
// after use.
QByteArray pem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "pem key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}
}  // namespace

TestCertificateAuthority::TestCertificateAuthority() : TestCertificateAuthority(1) {}

TestCertificateAuthority::TestCertificateAuthority(int validDays)
{
    check(validDays > 0, "validity");
    // The authority's key lives only inside this constructor; once it returns, this authority can
    // sign no further certificates.
    const Key caKey = newKey();
    const Cert ca = newCertificate(caKey.get(), "Halvyra Test CA", 1, nullptr, caKey.get(), true, validDays);
    const Key serverKey = newKey();
    const Cert server = newCertificate(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), false, validDays);
    _caCertificate = QSslCertificate(pem(ca.get()), QSsl::Pem);
    _serverCertificate = QSslCertificate(pem(server.get()), QSsl::Pem);
    QByteArray keyPem = pem(serverKey.get());
    _serverKey = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    SecureBuffer::wipe(keyPem);
    check(!_caCertificate.isNull() && !_serverCertificate.isNull() && !_serverKey.isNull(), "qt import");
}

TestCertificateAuthority::TestCertificateAuthority(QSslCertificate ca, QSslCertificate server, QSslKey key)
    : _caCertificate(std::move(ca)), _serverCertificate(std::move(server)), _serverKey(std::move(key))
{
}

std::optional<TestCertificateAuthority> TestCertificateAuthority::fromPem(const QByteArray& caCertificate,
                                                                          const QByteArray& serverCertificate,
                                                                          const QByteArray& serverKey)
{
    QSslCertificate ca(caCertificate, QSsl::Pem);
    QSslCertificate server(serverCertificate, QSsl::Pem);
    QSslKey key(serverKey, QSsl::Ec, QSsl::Pem);
    // Comparing names is only a first filter, as anyone can write the same common name; the
    // signature is verified below.
    if (ca.isNull() || server.isNull() || key.isNull() || server.issuerInfo(QSslCertificate::CommonName)
        != ca.subjectInfo(QSslCertificate::CommonName))
        return std::nullopt;
    // The chain and the key pair, checked by OpenSSL.
    Bio caBio(BIO_new_mem_buf(caCertificate.constData(), int(caCertificate.size())));
    Bio serverBio(BIO_new_mem_buf(serverCertificate.constData(), int(serverCertificate.size())));
    Bio keyBio(BIO_new_mem_buf(serverKey.constData(), int(serverKey.size())));
    const Cert caX509(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
    const Cert serverX509(PEM_read_bio_X509(serverBio.get(), nullptr, nullptr, nullptr));
    const Key privateKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!caX509 || !serverX509 || !privateKey)
        return std::nullopt;
    EVP_PKEY* caPublic = X509_get0_pubkey(caX509.get());
    // X509_verify may return -1 on error, which would count as true, hence the comparison with 1.
    // The second check ensures that the private key belongs to the server certificate.
    if (!caPublic || X509_verify(serverX509.get(), caPublic) != 1 || X509_check_private_key(serverX509.get(), privateKey.get()) != 1)
        return std::nullopt;
    return TestCertificateAuthority(std::move(ca), std::move(server), std::move(key));
}

const TestCertificateAuthority& TestCertificateAuthority::shared()
{
    // Built on first use and kept for the process, so servers and clients that both use it agree
    // on one authority.
    static const TestCertificateAuthority authority;
    return authority;
}
