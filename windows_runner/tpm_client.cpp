/*
 * Runs TPM 2.0 commands through the ESYS layer of the TSS, for keys that are kept outside the TPM
 * as wrapped blobs. An operation that needs the TPM opens its own connection, and scope guards
 * flush what it loaded before the connection closes. To use a stored key, the code derives the
 * storage primary again from a fixed template, loads the blob under it and then issues the
 * command. An ephemeral agreement loads the peer's public key instead of the primary, and reading
 * a blob's public part is plain parsing. Failures travel as TpmError, which separates an
 * unreachable TPM from a failed command and can tell a refused PIN from a lockout.
 */
#include "tpm_client.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tcti_device.h>
#include <tss2/tss2_tcti_swtpm.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace tessaro::security {

namespace {

// The TSS prints every TPM error to standard error unless told otherwise; the
// program reports failures through its channels instead.
void quietTssLogging()
{
    // The last argument of setenv is 0, so a TSS2_LOG already set in the environment wins, which
    // keeps TSS logging available for diagnosis. call_once keeps concurrent connections from each
    // writing the environment.
    static std::once_flag once;
    std::call_once(once, [] { ::setenv("TSS2_LOG", "all+NONE", 0); });
}

// ESYS allocates the structures it returns, and they have to go back through Esys_Free rather than
// delete.
template <typename T>
struct EsysFree {
    void operator()(T* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

// For failures after the connection stands, hence unreachable = false. Local checks pass
// ESYS-layer codes here; these are outside the TPM's own layer, so neither authorizationFailed()
// nor lockedOut() mistakes them for an answer from the TPM.
[[noreturn]] void fail(const char* step, TSS2_RC rc)
{
    throw TpmError(step, rc, false);
}

void check(const char* step, TSS2_RC rc)
{
    if (rc != TSS2_RC_SUCCESS)
        fail(step, rc);
}

// Owns the transport (TCTI) and the ESYS context built on it. If the constructor throws, the
// destructor does not run, so each failure path in it has to free what has been acquired so far.
// Declare it before any Transient in a scope: locals are destroyed in reverse order, and flushing
// needs a live context.
class Connection {
public:
    explicit Connection(const TpmTarget& target)
    {
        quietTssLogging();
        size_t size = 0;
        // Stays in place when the target is neither a simulator nor a device, so that such a
        // target ends in the error below.
        TSS2_RC rc = TSS2_TCTI_RC_NOT_SUPPORTED;
        QByteArray conf;
        if (target.kind() == TpmTarget::Kind::simulator) {
            conf = "host=127.0.0.1,port=" + QByteArray::number(target.simulatorPort());
            // With a null context, the TCTI initialiser only reports how many bytes the context
            // needs; the second call further down fills the allocated memory.
            rc = Tss2_Tcti_Swtpm_Init(nullptr, &size, conf.constData());
        } else if (target.kind() == TpmTarget::Kind::device) {
            conf = target.devicePath().toLocal8Bit();
            rc = Tss2_Tcti_Device_Init(nullptr, &size, conf.constData());
        }
        if (rc != TSS2_RC_SUCCESS || size == 0)
            throw TpmError("TPM connection", rc, true);
        _tcti = static_cast<TSS2_TCTI_CONTEXT*>(std::calloc(1, size));
        if (!_tcti)
            throw TpmError("TPM connection", TSS2_BASE_RC_MEMORY, true);
        rc = target.kind() == TpmTarget::Kind::simulator ? Tss2_Tcti_Swtpm_Init(_tcti, &size, conf.constData())
                                                         : Tss2_Tcti_Device_Init(_tcti, &size, conf.constData());
        // The context was not initialised, so its memory is freed without Tss2_Tcti_Finalize.
        if (rc != TSS2_RC_SUCCESS) {
            std::free(_tcti);
            _tcti = nullptr;
            throw TpmError("TPM connection", rc, true);
        }
        rc = Esys_Initialize(&_esys, _tcti, nullptr);
        if (rc != TSS2_RC_SUCCESS) {
            release();
            throw TpmError("TPM connection", rc, true);
        }
    }
    ~Connection() { release(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ESYS_CONTEXT* esys() const noexcept { return _esys; }

private:
    // The ESYS context goes first because it still uses the transport. Esys_Finalize leaves a TCTI
    // supplied by the caller alone, so that one is finalised and freed here.
    void release() noexcept
    {
        if (_esys)
            Esys_Finalize(&_esys);
        if (_tcti) {
            Tss2_Tcti_Finalize(_tcti);
            std::free(_tcti);
            _tcti = nullptr;
        }
    }

    TSS2_TCTI_CONTEXT* _tcti = nullptr;
    ESYS_CONTEXT* _esys = nullptr;
};

// A loaded object or a session, flushed when it goes out of scope.
class Transient {
public:
    Transient(ESYS_CONTEXT* esys, ESYS_TR handle) : _esys(esys), _handle(handle) {}
    // The result of the flush is ignored, since a destructor has no way to report it. ESYS_TR_NONE
    // stands for nothing loaded.
    ~Transient()
    {
        if (_handle != ESYS_TR_NONE)
            Esys_FlushContext(_esys, _handle);
    }
    Transient(const Transient&) = delete;
    Transient& operator=(const Transient&) = delete;
    ESYS_TR handle() const noexcept { return _handle; }

private:
    ESYS_CONTEXT* _esys;
    ESYS_TR _handle;
};

// fixedTPM and fixedParent bind a key to this TPM and to its parent; sensitiveDataOrigin records
// that the TPM generated the secret part itself.
constexpr TPMA_OBJECT kNonDuplicable = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN;

// A primary key is derived from the hierarchy's seed and this template, so the same template gives
// the same key each time and the primary need not be stored. Changing any field here, even the
// zeroed unique part, gives a different primary, and blobs created under the old one no longer
// load.
TPM2B_PUBLIC primaryTemplate()
{
    TPM2B_PUBLIC t{};
    t.publicArea.type = TPM2_ALG_ECC;
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    t.publicArea.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | kNonDuplicable
        | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
    auto& ecc = t.publicArea.parameters.eccDetail;
    // A restricted decryption key is a storage parent and must name the symmetric cipher that
    // protects its children.
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    return t;
}

std::unique_ptr<Transient> createPrimary(ESYS_CONTEXT* esys)
{
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC tmpl = primaryTemplate();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR primary = ESYS_TR_NONE;
    // ESYS_TR_PASSWORD sends the authorisation value held for the owner hierarchy. None is set on
    // this context, so the command needs an owner hierarchy with an empty one.
    check("TPM2_CreatePrimary",
          Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl,
                             &outside, &pcrs, &primary, nullptr, nullptr, nullptr, nullptr));
    return std::make_unique<Transient>(esys, primary);
}

// The template for a new key under the primary. The key's scheme and hash are fixed here, which is
// why the signing calls can pass a null scheme later.
TPM2B_PUBLIC childTemplate(TpmClient::KeyKind kind)
{
    TPM2B_PUBLIC t{};
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    switch (kind) {
    case TpmClient::KeyKind::ecdsaP256:
    case TpmClient::KeyKind::ecdhP256: {
        const bool signing = kind == TpmClient::KeyKind::ecdsaP256;
        t.publicArea.type = TPM2_ALG_ECC;
        // noDA exempts the EC keys from the dictionary-attack counter, so a failed authorisation
        // on them does not bring the TPM closer to lockout.
        t.publicArea.objectAttributes = (signing ? TPMA_OBJECT_SIGN_ENCRYPT : TPMA_OBJECT_DECRYPT) | kNonDuplicable
            | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
        auto& ecc = t.publicArea.parameters.eccDetail;
        ecc.symmetric.algorithm = TPM2_ALG_NULL;
        ecc.scheme.scheme = signing ? TPM2_ALG_ECDSA : TPM2_ALG_ECDH;
        // The ECDSA and ECDH details are both a single hash algorithm in the same union, so this
        // one assignment serves either scheme.
        ecc.scheme.details.anySig.hashAlg = TPM2_ALG_SHA256;
        ecc.curveID = TPM2_ECC_NIST_P256;
        ecc.kdf.scheme = TPM2_ALG_NULL;
        break;
    }
    case TpmClient::KeyKind::rsa2048Rs256: {
        t.publicArea.type = TPM2_ALG_RSA;
        // No noDA: every wrong PIN counts against the TPM's lockout.
        t.publicArea.objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | kNonDuplicable | TPMA_OBJECT_USERWITHAUTH;
        auto& rsa = t.publicArea.parameters.rsaDetail;
        rsa.symmetric.algorithm = TPM2_ALG_NULL;
        rsa.scheme.scheme = TPM2_ALG_RSASSA;
        rsa.scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
        rsa.keyBits = 2048;
        // Zero selects the TPM's default exponent, 65537; readPublic() translates it back.
        rsa.exponent = 0;
        break;
    }
    }
    return t;
}

// Gives the TPM's wire format instead of the in-memory struct, whose padding and unused buffer
// space do not belong in a stored blob. The struct's size is the upper bound for the output, which
// is then cut to the bytes written.
QByteArray marshalPublic(const TPM2B_PUBLIC& pub)
{
    QByteArray out(int(sizeof(TPM2B_PUBLIC)), '\0');
    size_t offset = 0;
    check("TPM2B_PUBLIC marshal",
          Tss2_MU_TPM2B_PUBLIC_Marshal(&pub, reinterpret_cast<uint8_t*>(out.data()), size_t(out.size()), &offset));
    out.truncate(qsizetype(offset));
    return out;
}

// The wire form is a two-byte length followed by the wrapped bytes: a private area of 126 bytes
// gives 128 bytes.
QByteArray marshalPrivate(const TPM2B_PRIVATE& priv)
{
    QByteArray out(int(sizeof(TPM2B_PRIVATE)), '\0');
    size_t offset = 0;
    check("TPM2B_PRIVATE marshal",
          Tss2_MU_TPM2B_PRIVATE_Marshal(&priv, reinterpret_cast<uint8_t*>(out.data()), size_t(out.size()), &offset));
    out.truncate(qsizetype(offset));
    return out;
}

// Parses both halves of a blob and returns false when either is malformed. The offset must end
// exactly at the input's end, so trailing bytes are refused as well as truncated input.
bool unmarshal(const TpmKeyBlob& blob, TPM2B_PUBLIC& pub, TPM2B_PRIVATE& priv)
{
    pub = TPM2B_PUBLIC{};
    priv = TPM2B_PRIVATE{};
    size_t offset = 0;
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(reinterpret_cast<const uint8_t*>(blob.publicArea.constData()),
                                       size_t(blob.publicArea.size()), &offset, &pub)
            != TSS2_RC_SUCCESS
        || offset != size_t(blob.publicArea.size()))
        return false;
    offset = 0;
    return Tss2_MU_TPM2B_PRIVATE_Unmarshal(reinterpret_cast<const uint8_t*>(blob.privateArea.constData()),
                                           size_t(blob.privateArea.size()), &offset, &priv)
            == TSS2_RC_SUCCESS
        && offset == size_t(blob.privateArea.size());
}

// The parent must be the primary the blob was created under, and it must still be loaded during
// this call. The TPM checks the private area's integrity while loading. The returned guard flushes
// the key and must not outlive the connection.
std::unique_ptr<Transient> loadKey(ESYS_CONTEXT* esys, const Transient& parent, const TpmKeyBlob& blob)
{
    TPM2B_PUBLIC pub;
    TPM2B_PRIVATE priv;
    if (!unmarshal(blob, pub, priv))
        fail("TPM2_Load", TSS2_ESYS_RC_BAD_VALUE);
    ESYS_TR key = ESYS_TR_NONE;
    const TSS2_RC rc = Esys_Load(esys, parent.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &key);
    // Wiped before the result is checked, because check() may throw.
    SecureBuffer::wipe(&priv, sizeof(priv));
    check("TPM2_Load", rc);
    return std::make_unique<Transient>(esys, key);
}

// Left-pads an integer with zeros to 32 bytes, since its size may come back shorter: a 30-byte
// value becomes two zero bytes and the 30 bytes. The size test has to come first, or the padding
// count would go negative.
QByteArray fixed32(const TPM2B_ECC_PARAMETER& value)
{
    if (value.size > 32)
        fail("TPM ECC coordinate", TSS2_ESYS_RC_BAD_VALUE);
    QByteArray out(32 - value.size, '\0');
    out.append(reinterpret_cast<const char*>(value.buffer), value.size);
    return out;
}

// Coordinates must arrive already padded to 32 bytes. Only the lengths are checked here, not
// whether the point is on the curve.
TPM2B_ECC_POINT eccPoint(QByteArrayView x, QByteArrayView y)
{
    TPM2B_ECC_POINT point{};
    if (x.size() != 32 || y.size() != 32)
        fail("TPM ECC point", TSS2_ESYS_RC_BAD_VALUE);
    point.point.x.size = 32;
    std::memcpy(point.point.x.buffer, x.data(), 32);
    point.point.y.size = 32;
    std::memcpy(point.point.y.buffer, y.data(), 32);
    return point;
}

// The length must match SHA-256, the hash fixed in the signing keys' schemes.
TPM2B_DIGEST digestOf(QByteArrayView digest)
{
    TPM2B_DIGEST d{};
    if (digest.size() != 32)
        fail("TPM digest", TSS2_ESYS_RC_BAD_VALUE);
    d.size = 32;
    std::memcpy(d.buffer, digest.data(), 32);
    return d;
}

// A ticket proves that the TPM itself computed a digest, which only restricted signing keys
// demand. The signing keys made here are unrestricted, so the empty form is accepted for digests
// computed outside.
TPMT_TK_HASHCHECK nullTicket()
{
    TPMT_TK_HASHCHECK ticket{};
    ticket.tag = TPM2_ST_HASHCHECK;
    ticket.hierarchy = TPM2_RH_NULL;
    return ticket;
}

quint32 property(ESYS_CONTEXT* esys, TPM2_PT which)
{
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* raw = nullptr;
    check("TPM2_GetCapability", Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                                   TPM2_CAP_TPM_PROPERTIES, which, 1, &more, &raw));
    EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
    const auto& props = data->data.tpmProperties;
    // The TPM answers with the first property at or after the one asked for. If it lacks that
    // property, a different one comes back, and its value must not be taken for the answer.
    if (props.count < 1 || props.tpmProperty[0].property != which)
        fail("TPM2_GetCapability", TSS2_ESYS_RC_MALFORMED_RESPONSE);
    return props.tpmProperty[0].value;
}

}  // namespace

// The message names the step only; the response code is kept apart and decides what the query
// methods answer.
TpmError::TpmError(const std::string& step, quint32 responseCode, bool unreachable)
    : std::runtime_error(step + " failed"), _rc(responseCode), _unreachable(unreachable)
{
}

bool TpmError::authorizationFailed() const noexcept
{
    // Format-one codes from the TPM also carry the number of the session, handle or parameter at
    // fault.
    if (_unreachable || (_rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER || !(_rc & TPM2_RC_FMT1))
        return false;
    // Keeps the six-bit error number and restores the format bit. For example, 0x98E
    // (authorisation failure, session 1) gives 0x0E, then 0x8E, which is TPM2_RC_AUTH_FAIL.
    const quint32 code = (_rc & 0x3F) | TPM2_RC_FMT1;
    return code == TPM2_RC_AUTH_FAIL || code == TPM2_RC_BAD_AUTH;
}

bool TpmError::lockedOut() const noexcept
{
    // Lockout is a format-zero warning (0x921) without a session or parameter number, so all
    // twelve bits are compared.
    return !_unreachable && (_rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER && !(_rc & TPM2_RC_FMT1)
        && (_rc & 0xFFF) == TPM2_RC_LOCKOUT;
}

TpmClient::TpmClient(TpmTarget target) : _target(std::move(target)) {}

bool TpmClient::reachable() const noexcept
{
    if (!_target.exists())
        return false;
    // Reads one property to show that the TPM answers commands, not merely that the transport
    // opens. Every exception ends here, because one leaving a noexcept method would terminate the
    // program.
    try {
        Connection connection(_target);
        property(connection.esys(), TPM2_PT_MANUFACTURER);
        return true;
    } catch (...) {
        return false;
    }
}

// Returns the new key as a wrapped blob and leaves nothing loaded. An empty authValue creates a
// key with empty authorisation, which the ECDSA and ECDH operations rely on, as they set none
// before using the key.
TpmKeyBlob TpmClient::createKey(KeyKind kind, QByteArrayView authValue) const
{
    Connection connection(_target);
    ESYS_CONTEXT* esys = connection.esys();
    const auto primary = createPrimary(esys);
    TPM2B_SENSITIVE_CREATE sensitive{};
    if (authValue.size() > qsizetype(sizeof(sensitive.sensitive.userAuth.buffer)))
        fail("TPM2_Create", TSS2_ESYS_RC_BAD_VALUE);
    sensitive.sensitive.userAuth.size = UINT16(authValue.size());
    if (!authValue.isEmpty())
        std::memcpy(sensitive.sensitive.userAuth.buffer, authValue.data(), size_t(authValue.size()));
    TPM2B_PUBLIC tmpl = childTemplate(kind);
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* rawPrivate = nullptr;
    TPM2B_PUBLIC* rawPublic = nullptr;
    const TSS2_RC rc = Esys_Create(esys, primary->handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                   &tmpl, &outside, &pcrs, &rawPrivate, &rawPublic, nullptr, nullptr, nullptr);
    // The PIN's copy is cleared and both outputs get their owners before check() can throw.
    SecureBuffer::wipe(&sensitive, sizeof(sensitive));
    EsysPtr<TPM2B_PRIVATE> priv(rawPrivate);
    EsysPtr<TPM2B_PUBLIC> pub(rawPublic);
    check("TPM2_Create", rc);
    return TpmKeyBlob{marshalPublic(*pub), marshalPrivate(*priv)};
}

void TpmClient::verifyLoads(const TpmKeyBlob& blob) const
{
    Connection connection(_target);
    const auto primary = createPrimary(connection.esys());
    // The returned guard is a temporary, so the key is flushed at the end of this statement, while
    // primary and connection still exist.
    loadKey(connection.esys(), *primary, blob);
}

// Reports the attributes as they stand and leaves judging them to the caller. A blob that does not
// parse completely gives nullopt; a type other than ECC or RSA gives a key with just the flags
// filled in.
std::optional<TpmPublicKey> TpmClient::readPublic(const TpmKeyBlob& blob)
{
    TPM2B_PUBLIC pub{};
    size_t offset = 0;
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(reinterpret_cast<const uint8_t*>(blob.publicArea.constData()),
                                       size_t(blob.publicArea.size()), &offset, &pub)
            != TSS2_RC_SUCCESS
        || offset != size_t(blob.publicArea.size()))
        return std::nullopt;
    const TPMT_PUBLIC& area = pub.publicArea;
    TpmPublicKey key;
    key.sign = area.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT;
    key.decrypt = area.objectAttributes & TPMA_OBJECT_DECRYPT;
    key.restricted = area.objectAttributes & TPMA_OBJECT_RESTRICTED;
    key.fixedTpm = area.objectAttributes & TPMA_OBJECT_FIXEDTPM;
    key.fixedParent = area.objectAttributes & TPMA_OBJECT_FIXEDPARENT;
    if (area.type == TPM2_ALG_ECC) {
        key.type = TpmPublicKey::Type::ecc;
        key.curveP256 = area.parameters.eccDetail.curveID == TPM2_ECC_NIST_P256;
        // Tested before fixed32(), which would throw where this method promises nullopt.
        if (area.unique.ecc.x.size > 32 || area.unique.ecc.y.size > 32)
            return std::nullopt;
        key.x = fixed32(area.unique.ecc.x);
        key.y = fixed32(area.unique.ecc.y);
    } else if (area.type == TPM2_ALG_RSA) {
        key.type = TpmPublicKey::Type::rsa;
        key.rsaKeyBits = area.parameters.rsaDetail.keyBits;
        key.exponent = area.parameters.rsaDetail.exponent == 0 ? 65537u : area.parameters.rsaDetail.exponent;
        key.modulus = QByteArray(reinterpret_cast<const char*>(area.unique.rsa.buffer), area.unique.rsa.size);
    }
    return key;
}

QByteArray TpmClient::signEcdsaP256(const TpmKeyBlob& blob, QByteArrayView digest) const
{
    Connection connection(_target);
    ESYS_CONTEXT* esys = connection.esys();
    // The key is declared outside the block so that it outlives the primary. A loaded key no
    // longer needs its parent, and flushing the primary early frees one of the TPM's few transient
    // slots.
    std::unique_ptr<Transient> key;
    {
        const auto primary = createPrimary(esys);
        key = loadKey(esys, *primary, blob);
    }
    const TPM2B_DIGEST d = digestOf(digest);
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_NULL;  // the key's own scheme: ECDSA with SHA-256
    const TPMT_TK_HASHCHECK ticket = nullTicket();
    TPMT_SIGNATURE* raw = nullptr;
    check("TPM2_Sign", Esys_Sign(esys, key->handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &d, &scheme,
                                 &ticket, &raw));
    EsysPtr<TPMT_SIGNATURE> signature(raw);
    if (signature->sigAlg != TPM2_ALG_ECDSA)
        fail("TPM2_Sign", TSS2_ESYS_RC_MALFORMED_RESPONSE);
    // The result is the raw form r || s, 64 bytes in all, not DER. Padding each half keeps the
    // split at byte 32 fixed.
    return fixed32(signature->signature.ecdsa.signatureR) + fixed32(signature->signature.ecdsa.signatureS);
}

// The shared secret is the x coordinate of the product of the private key and the peer's point,
// returned without any key derivation.
SecureBuffer TpmClient::ecdhP256(const TpmKeyBlob& blob, QByteArrayView peerX, QByteArrayView peerY) const
{
    Connection connection(_target);
    ESYS_CONTEXT* esys = connection.esys();
    std::unique_ptr<Transient> key;
    {
        const auto primary = createPrimary(esys);
        key = loadKey(esys, *primary, blob);
    }
    const TPM2B_ECC_POINT peer = eccPoint(peerX, peerY);
    TPM2B_ECC_POINT* raw = nullptr;
    check("TPM2_ECDH_ZGen",
          Esys_ECDH_ZGen(esys, key->handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &peer, &raw));
    EsysPtr<TPM2B_ECC_POINT> shared(raw);
    SecureBuffer x;
    if (shared->point.x.size <= 32) {
        x = SecureBuffer(32);
        // Right-aligns the coordinate: one of 31 bytes starts at offset 1.
        std::memcpy(x.data() + 32 - shared->point.x.size, shared->point.x.buffer, shared->point.x.size);
    }
    // Esys_Free does not clear memory, so the secret is erased first. An oversized coordinate
    // leaves x empty, and the error is thrown only after this wipe.
    SecureBuffer::wipe(shared.get(), sizeof(TPM2B_ECC_POINT));
    if (x.isEmpty())
        fail("TPM2_ECDH_ZGen", TSS2_ESYS_RC_MALFORMED_RESPONSE);
    return x;
}

// The TPM generates a one-time key pair and combines it with the peer's public key in a single
// command. The caller gets the shared x coordinate and the ephemeral public point; the ephemeral
// private key does not leave the TPM. No authorisation is needed, as only public data is loaded.
TpmClient::EphemeralAgreement TpmClient::ephemeralEcdhP256(QByteArrayView peerX, QByteArrayView peerY) const
{
    Connection connection(_target);
    ESYS_CONTEXT* esys = connection.esys();
    TPM2B_PUBLIC recipient{};
    recipient.publicArea.type = TPM2_ALG_ECC;
    recipient.publicArea.nameAlg = TPM2_ALG_SHA256;
    recipient.publicArea.objectAttributes = TPMA_OBJECT_DECRYPT | TPMA_OBJECT_USERWITHAUTH;
    auto& ecc = recipient.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = TPM2_ALG_ECDH;
    ecc.scheme.details.ecdh.hashAlg = TPM2_ALG_SHA256;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    const TPM2B_ECC_POINT point = eccPoint(peerX, peerY);
    recipient.publicArea.unique.ecc = point.point;
    ESYS_TR handle = ESYS_TR_NONE;
    // The TPM checks that the point lies on the curve.
    check("TPM2_LoadExternal", Esys_LoadExternal(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr, &recipient,
                                                 ESYS_TR_RH_NULL, &handle));
    const Transient loaded(esys, handle);
    TPM2B_ECC_POINT* rawZ = nullptr;
    TPM2B_ECC_POINT* rawPublic = nullptr;
    check("TPM2_ECDH_KeyGen",
          Esys_ECDH_KeyGen(esys, loaded.handle(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &rawZ, &rawPublic));
    EsysPtr<TPM2B_ECC_POINT> z(rawZ);
    EsysPtr<TPM2B_ECC_POINT> ephemeral(rawPublic);
    EphemeralAgreement result;
    if (z->point.x.size <= 32) {
        result.sharedX = SecureBuffer(32);
        std::memcpy(result.sharedX.data() + 32 - z->point.x.size, z->point.x.buffer, z->point.x.size);
    }
    // Same order as in ecdhP256(): copy, wipe, and only then report a bad size.
    SecureBuffer::wipe(z.get(), sizeof(TPM2B_ECC_POINT));
    if (result.sharedX.isEmpty())
        fail("TPM2_ECDH_KeyGen", TSS2_ESYS_RC_MALFORMED_RESPONSE);
    result.x = fixed32(ephemeral->point.x);
    result.y = fixed32(ephemeral->point.y);
    return result;
}

// Signs with a PIN-protected key. The PIN is proven through an HMAC session and is not sent as a
// plain password. A lockout found beforehand is thrown with the TPM's own code, so lockedOut()
// answers the same as if the signing command had been refused.
QByteArray TpmClient::signRsassaSha256(const TpmKeyBlob& blob, QByteArrayView authValue, QByteArrayView digest) const
{
    Connection connection(_target);
    ESYS_CONTEXT* esys = connection.esys();
    // In lockout the TPM would refuse the PIN without checking it; say so at once.
    if (property(esys, TPM2_PT_PERMANENT) & TPMA_PERMANENT_INLOCKOUT)
        throw TpmError("TPM2_Sign", TPM2_RC_LOCKOUT, false);
    std::unique_ptr<Transient> key;
    std::unique_ptr<Transient> session;
    {
        const auto primary = createPrimary(esys);
        key = loadKey(esys, *primary, blob);
        TPMT_SYM_DEF symmetric{};
        symmetric.algorithm = TPM2_ALG_AES;
        symmetric.keyBits.aes = 128;
        symmetric.mode.aes = TPM2_ALG_CFB;
        ESYS_TR handle = ESYS_TR_NONE;
        check("TPM2_StartAuthSession",
              Esys_StartAuthSession(esys, primary->handle(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                    nullptr, TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &handle));
        session = std::make_unique<Transient>(esys, handle);
        // Without continueSession the TPM would end the session after a successful signature, and
        // the guard would then flush a handle that is gone. The mask 0xFF sets all attribute bits,
        // not just this one.
        check("TPM2_StartAuthSession",
              Esys_TRSess_SetAttributes(esys, session->handle(), TPMA_SESSION_CONTINUESESSION, 0xFF));
    }
    TPM2B_AUTH auth{};
    if (authValue.size() > qsizetype(sizeof(auth.buffer)))
        fail("TPM2_Sign", TSS2_ESYS_RC_BAD_VALUE);
    auth.size = UINT16(authValue.size());
    if (!authValue.isEmpty())
        std::memcpy(auth.buffer, authValue.data(), size_t(authValue.size()));
    // ESYS keeps this value with the key's handle and computes the session's HMAC from it, so it
    // must be set before signing.
    TSS2_RC rc = Esys_TR_SetAuth(esys, key->handle(), &auth);
    SecureBuffer::wipe(&auth, sizeof(auth));
    check("TPM2_Sign", rc);
    const TPM2B_DIGEST d = digestOf(digest);
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_NULL;  // the key's own scheme: RSASSA with SHA-256
    const TPMT_TK_HASHCHECK ticket = nullTicket();
    TPMT_SIGNATURE* raw = nullptr;
    // The result is held back and checked only after the authorisation has been cleared, so that a
    // refused PIN is cleared too.
    rc = Esys_Sign(esys, key->handle(), session->handle(), ESYS_TR_NONE, ESYS_TR_NONE, &d, &scheme, &ticket, &raw);
    // The key's authorisation stays in the TSS's object until it is flushed; clear it now.
    TPM2B_AUTH empty{};
    Esys_TR_SetAuth(esys, key->handle(), &empty);
    EsysPtr<TPMT_SIGNATURE> signature(raw);
    check("TPM2_Sign", rc);
    if (signature->sigAlg != TPM2_ALG_RSASSA)
        fail("TPM2_Sign", TSS2_ESYS_RC_MALFORMED_RESPONSE);
    return QByteArray(reinterpret_cast<const char*>(signature->signature.rsassa.sig.buffer),
                      signature->signature.rsassa.sig.size);
}

// An unreachable TPM throws, so false means that the TPM itself reported no lockout.
bool TpmClient::inLockout() const
{
    Connection connection(_target);
    return property(connection.esys(), TPM2_PT_PERMANENT) & TPMA_PERMANENT_INLOCKOUT;
}

// The number of failed authorisations the TPM currently counts. With a limit of 32 from
// maxAuthFail() and a counter of 30, two more failures lead to lockout. The two values come from
// separate connections, so the counter may change between the calls.
quint32 TpmClient::lockoutCounter() const
{
    Connection connection(_target);
    return property(connection.esys(), TPM2_PT_LOCKOUT_COUNTER);
}

quint32 TpmClient::maxAuthFail() const
{
    Connection connection(_target);
    return property(connection.esys(), TPM2_PT_MAX_AUTH_FAIL);
}

}  // namespace tessaro::security
