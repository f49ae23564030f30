#include "storage/page_cipher.h"

#include "runtime/state_error.h"
#include "storage/aes_cbc_lanes.h"
#include "storage/cipher_lane_dispatch.h"
#include "storage/hmac_sha512_lanes.h"
#include "storage/sha512_lanes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace {
const std::uint8_t kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};

const EVP_MD* digestFor(const CipherSettings& s) { return s.sha512 ? EVP_sha512() : EVP_sha1(); }

void pageNumberBytes(std::uint32_t pgno, std::uint8_t* out)
{
    out[0] = std::uint8_t(pgno);
    out[1] = std::uint8_t(pgno >> 8);
    out[2] = std::uint8_t(pgno >> 16);
    out[3] = std::uint8_t(pgno >> 24);
}

[[noreturn]] void cryptoFailure() { throw StateError(QStringLiteral("page_cipher_crypto_failure")); }

}  // namespace

// Made once per key; read only afterwards, by any number of threads.
struct PageCipher::Keys {
    SecureBuffer key;
    SecureBuffer macKey;
    EVP_CIPHER* aes = nullptr;  // fetched once; shared by every context
    EVP_MAC* mac = nullptr;
    std::unique_ptr<HmacSha512Lanes> macLanes;
    std::unique_ptr<AesCbcLanes> aesLanes;
    Keys() = default;
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;
    ~Keys()
    {
        EVP_CIPHER_free(aes);
        EVP_MAC_free(mac);
    }
};

// One thread's OpenSSL contexts, each made at its first use (a worker that only encrypts
// batches on the lanes never makes one). OpenSSL wipes their key schedules when they are freed.
struct PageCipher::Contexts {
    const Keys* keys = nullptr;
    const CipherSettings* settings = nullptr;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    EVP_MAC_CTX* macCtx = nullptr;
    ~Contexts()
    {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_MAC_CTX_free(macCtx);
    }
    EVP_CIPHER_CTX* cipherCtx(EVP_CIPHER_CTX*& slot, int encrypting)
    {
        if (!slot) {
            // The key schedule is set once; each page only sets its IV.
            EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
            if (!c || EVP_CipherInit_ex2(c, keys->aes, keys->key.data(), nullptr, encrypting, nullptr) != 1) {
                EVP_CIPHER_CTX_free(c);
                cryptoFailure();
            }
            EVP_CIPHER_CTX_set_padding(c, 0);
            slot = c;
        }
        return slot;
    }
    EVP_CIPHER_CTX* encCtx() { return cipherCtx(enc, 1); }
    EVP_CIPHER_CTX* decCtx() { return cipherCtx(dec, 0); }
    EVP_MAC_CTX* mac()
    {
        if (!macCtx) {
            EVP_MAC_CTX* c = EVP_MAC_CTX_new(keys->mac);
            char digestName[16];
            std::strcpy(digestName, settings->sha512 ? "SHA512" : "SHA1");
            OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0), OSSL_PARAM_construct_end()};
            if (!c || EVP_MAC_init(c, keys->macKey.data(), keys->macKey.size(), params) != 1) {
                EVP_MAC_CTX_free(c);
                cryptoFailure();
            }
            macCtx = c;
        }
        return macCtx;
    }
};

SecureBuffer PageCipher::derivePassphraseKey(const CipherSettings& settings, QByteArrayView passphrase,
                                             const QByteArray& salt)
{
    SecureBuffer key(CipherSettings::keySize);
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), int(passphrase.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()),
                          settings.kdfIterations, digestFor(settings), int(key.size()), key.data()) != 1)
        cryptoFailure();
    return key;
}

std::unique_ptr<PageCipher> PageCipher::create(const CipherSettings& settings, const CipherKeySpec& key,
                                               const QByteArray& salt)
{
    if (key.kind() == CipherKeySpec::Kind::Passphrase) {
        const SecureBuffer derived = derivePassphraseKey(settings, key.secret().view(), salt);
        return std::unique_ptr<PageCipher>(new PageCipher(settings, makeKeys(settings, derived.data(), salt), salt));
    }
    return std::unique_ptr<PageCipher>(new PageCipher(settings, makeKeys(settings, key.secret().data(), salt), salt));
}

std::shared_ptr<const PageCipher::Keys> PageCipher::makeKeys(const CipherSettings& settings, const std::uint8_t* key,
                                                             const QByteArray& salt)
{
    auto keys = std::make_shared<Keys>();
    keys->key = SecureBuffer(key, CipherSettings::keySize);
    // MAC key = PBKDF2(key, salt XOR 0x3a, 2 rounds): SQLCipher's fast derivation.
    QByteArray macSalt = salt;
    for (auto& b : macSalt)
        b = char(std::uint8_t(b) ^ CipherSettings::macSaltMask);
    keys->macKey = SecureBuffer(CipherSettings::keySize);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(keys->key.data()), int(keys->key.size()),
                          reinterpret_cast<const unsigned char*>(macSalt.constData()), int(macSalt.size()),
                          CipherSettings::macKdfIterations, digestFor(settings), int(keys->macKey.size()),
                          keys->macKey.data()) != 1)
        cryptoFailure();
    keys->aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    keys->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!keys->aes || !keys->mac)
        cryptoFailure();
    if (settings.sha512) {
        keys->macLanes = std::make_unique<HmacSha512Lanes>(keys->macKey.data(), keys->macKey.size());
        if (CipherLaneDispatch::hasAesNi())
            keys->aesLanes = std::make_unique<AesCbcLanes>(keys->key.data());
    }
    return keys;
}

PageCipher::PageCipher(const CipherSettings& settings, std::shared_ptr<const Keys> keys, QByteArray salt)
    : _settings(settings), _keys(std::move(keys)), _salt(std::move(salt)), _macLanes(_keys->macLanes.get()),
      _aesLanes(_keys->aesLanes.get())
{
}

PageCipher::~PageCipher() = default;

std::unique_ptr<PageCipher> PageCipher::clone() const
{
    return std::unique_ptr<PageCipher>(new PageCipher(_settings, _keys, _salt));
}

PageCipher::Contexts& PageCipher::ctx()
{
    if (!_ctx) {
        _ctx = std::make_unique<Contexts>();
        _ctx->keys = _keys.get();
        _ctx->settings = &_settings;
    }
    return *_ctx;
}

void PageCipher::computeMac(std::uint32_t pgno, const std::uint8_t* data, std::size_t size, std::uint8_t* mac)
{
    std::uint8_t pg[4];
    pageNumberBytes(pgno, pg);
    std::uint8_t full[EVP_MAX_MD_SIZE];
    std::size_t outLen = 0;
    // A null key re-initialises the context with the key it already holds.
    EVP_MAC_CTX* m = ctx().mac();
    if (EVP_MAC_init(m, nullptr, 0, nullptr) != 1 || EVP_MAC_update(m, data, size) != 1
        || EVP_MAC_update(m, pg, 4) != 1 || EVP_MAC_final(m, full, &outLen, sizeof full) != 1
        || outLen != std::size_t(_settings.macSize))
        cryptoFailure();
    std::memcpy(mac, full, outLen);
    SecureBuffer::wipe(full, sizeof full);
}

bool PageCipher::decrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out)
{
    // The MAC is a deterministic function of the image, its page number and the key: an image
    // equal to one already verified (or made) under this key for this page verifies as well.
    if (!isRemembered(pgno, in)) {
        const int P = _settings.pageSize;
        const int offset = pgno == 1 ? CipherSettings::saltSize : 0;
        const int end = P - _settings.reserve;
        const std::uint8_t* storedMac = in + end + CipherSettings::ivSize;
        std::uint8_t mac[EVP_MAX_MD_SIZE];
        computeMac(pgno, in + offset, std::size_t(end - offset + CipherSettings::ivSize), mac);
        if (CRYPTO_memcmp(mac, storedMac, std::size_t(_settings.macSize)) != 0) {
            std::memset(out, 0, std::size_t(P));
            return false;
        }
    }
    decryptVerified(pgno, in, out);
    return true;
}

namespace {
// Batches are worked in chunks of this many pages (pointers on the stack), and those in groups
// (the unit of one lane pass: 16 pages of 4 KiB, 64 KiB, stay near the L1 cache between the AES
// and the MAC pass). Both are multiples of every lane count.
constexpr std::size_t kChunk = 64;
constexpr std::size_t kGroup = 16;
constexpr std::size_t kMinPartialGroup = 3;

}  // namespace

std::size_t PageCipher::decryptPages(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* const* in,
                                     std::uint8_t* const* out, bool* ok)
{
    std::size_t verified = 0;
    if (!_macLanes) {
        for (std::size_t i = 0; i < count; ++i)
            verified += (ok[i] = decrypt(pgnos[i], in[i], out[i])) ? 1 : 0;
        return verified;
    }
    const int P = _settings.pageSize;
    const std::size_t end = std::size_t(P - _settings.reserve);
    const std::size_t macSize = std::size_t(_settings.macSize);
    std::size_t idx[kGroup];
    std::uint32_t groupPgnos[kGroup];
    const std::uint8_t* data[kGroup];
    // A computed MAC that did not match is the valid MAC of a forged image: it stays nowhere,
    // also when a failure leaves early.
    struct WipedMacs {
        std::uint8_t mac[kGroup][HmacSha512Lanes::macSize];
        ~WipedMacs() { SecureBuffer::wipe(mac, sizeof mac); }
    } macs;
    std::uint8_t* macPtrs[kGroup];
    for (std::size_t j = 0; j < kGroup; ++j)
        macPtrs[j] = macs.mac[j];
    std::size_t i = 0;
    while (i < count) {
        // Gather a group of pages that need their MAC checked; page 1 (a shorter message) and
        // images already known to verify take their own way.
        std::size_t n = 0;
        for (; i < count && n < kGroup; ++i) {
            if (pgnos[i] == 1) {
                verified += (ok[i] = decrypt(pgnos[i], in[i], out[i])) ? 1 : 0;
            } else if (isRemembered(pgnos[i], in[i])) {
                decryptVerified(pgnos[i], in[i], out[i]);
                ok[i] = true;
                ++verified;
            } else {
                idx[n] = i;
                groupPgnos[n] = pgnos[i];
                data[n] = in[i];
                ++n;
            }
        }
        if (n == 0)
            continue;
        macPages(n, groupPgnos, data, macPtrs);
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t k = idx[j];
            if (CRYPTO_memcmp(macs.mac[j], in[k] + end + CipherSettings::ivSize, macSize) != 0) {
                std::memset(out[k], 0, std::size_t(P));
                ok[k] = false;
                continue;
            }
            decryptVerified(pgnos[k], in[k], out[k]);
            ok[k] = true;
            ++verified;
        }
    }
    return verified;
}

void PageCipher::encryptPages(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* const* in,
                              std::uint8_t* const* out)
{
    if (!_macLanes) {
        for (std::size_t i = 0; i < count; ++i)
            encrypt(pgnos[i], in[i], out[i]);
        return;
    }
    const std::size_t reserve = std::size_t(_settings.reserve);
    // Every page's reserve starts random (IV, then what the MAC does not cover stays filler):
    // one draw for the whole batch. None of it is secret: it is stored in the clear.
    std::size_t batched = 0;
    for (std::size_t i = 0; i < count; ++i)
        batched += pgnos[i] != 1 ? 1 : 0;
    std::vector<std::uint8_t> random(batched * reserve);
    if (batched && RAND_bytes(random.data(), int(random.size())) != 1)
        cryptoFailure();
    std::uint32_t chunkPgnos[kChunk];
    const std::uint8_t* chunkIn[kChunk];
    std::uint8_t* chunkOut[kChunk];
    const std::uint8_t* nextRandom = random.data();
    std::size_t i = 0;
    while (i < count) {
        std::size_t n = 0;
        for (; i < count && n < kChunk; ++i) {
            if (pgnos[i] == 1) {
                encrypt(1, in[i], out[i]);  // page 1 keeps the salt and is encrypted from byte 16
                continue;
            }
            chunkPgnos[n] = pgnos[i];
            chunkIn[n] = in[i];
            chunkOut[n] = out[i];
            ++n;
        }
        if (n) {
            encryptBatch(n, chunkPgnos, chunkIn, chunkOut, nextRandom);
            nextRandom += n * reserve;
        }
    }
}

void PageCipher::encryptBatch(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* const* in,
                              std::uint8_t* const* out, const std::uint8_t* random)
{
    const std::size_t reserve = std::size_t(_settings.reserve);
    const std::size_t end = std::size_t(_settings.pageSize) - reserve;
    const std::uint8_t* ivs[kChunk];
    const std::uint8_t* cipher[kChunk];
    std::uint8_t* macs[kChunk];
    for (std::size_t j = 0; j < count; ++j) {
        std::memcpy(out[j] + end, random + j * reserve, reserve);
        ivs[j] = out[j] + end;
        cipher[j] = out[j];
        macs[j] = out[j] + end + CipherSettings::ivSize;
    }
    const bool streams = _aesLanes && CipherLaneDispatch::aesStreams();
    // Group by group, so that the MAC pass reads ciphertext the AES pass left in the L1 cache.
    for (std::size_t g = 0; g < count; g += kGroup) {
        const std::size_t n = std::min(kGroup, count - g);
        if (streams) {
            _aesLanes->encrypt(n, in + g, out + g, ivs + g, end);
        } else {
            for (std::size_t j = g; j < g + n; ++j)
                encryptCbc(ivs[j], in[j], out[j], int(end));
        }
        macPages(n, pgnos + g, cipher + g, macs + g);
    }
}

void PageCipher::macPages(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* const* data,
                          std::uint8_t* const* macs)
{
    const std::size_t len = std::size_t(_settings.pageSize - _settings.reserve) + CipherSettings::ivSize;
    const LaneLevel level = CipherLaneDispatch::level();
    // A group of lanes costs about the same however many of its lanes carry a page; OpenSSL's
    // scalar HMAC is cheaper than a group holding fewer than three pages (and than the
    // portable code, always).
    const std::size_t lanes = std::size_t(Sha512Lanes::laneCount(level));
    std::size_t viaLanes = 0;
    if (level != LaneLevel::Portable)
        viaLanes = count % lanes < kMinPartialGroup ? count - count % lanes : count;
    if (viaLanes) {
        std::uint8_t pg[kGroup][4];
        const std::uint8_t* pgPtrs[kGroup];
        for (std::size_t j = 0; j < viaLanes; ++j) {
            pageNumberBytes(pgnos[j], pg[j]);
            pgPtrs[j] = pg[j];
        }
        _macLanes->mac(level, viaLanes, data, len, pgPtrs, 4, macs);
    }
    for (std::size_t j = viaLanes; j < count; ++j)
        computeMac(pgnos[j], data[j], len, macs[j]);
}

void PageCipher::encryptCbc(const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, int len)
{
    int outLen = 0;
    EVP_CIPHER_CTX* c = ctx().encCtx();
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, iv, 1, nullptr) != 1 || EVP_CipherUpdate(c, out, &outLen, in, len) != 1
        || outLen != len)
        cryptoFailure();
}

void PageCipher::decryptVerified(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out)
{
    const int P = _settings.pageSize;
    const int offset = pgno == 1 ? CipherSettings::saltSize : 0;
    const int end = P - _settings.reserve;
    const std::uint8_t* iv = in + end;
    int len = 0;
    EVP_CIPHER_CTX* c = ctx().decCtx();
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, iv, 0, nullptr) != 1
        || EVP_CipherUpdate(c, out + offset, &len, in + offset, end - offset) != 1 || len != end - offset)
        cryptoFailure();
    if (pgno == 1)
        std::memcpy(out, kSqliteMagic, sizeof kSqliteMagic);
    std::memset(out + end, 0, std::size_t(_settings.reserve));
}

// kRememberedImages: 4,096 images (16 MiB at 4 KiB pages, reserved only by a connection that
// writes and committed by the system slot by slot as they fill: a short session that touches a
// few pages pays for those pages, not for zeroing 16 MiB), eight times the pages SQLite's default cache holds, so that a page cached since it
// was read or written is nearly always found although slots are taken by page number. With
// 1,024 slots one journal record in ten of the insert benchmark still had to be encrypted anew;
// with 4,096, one in 2,500.

void PageCipher::remember(std::uint32_t pgno, const std::uint8_t* image)
{
    if (pgno <= 1)
        return;  // page 1 carries the salt in place of a header; it is always encrypted anew
    const std::size_t P = std::size_t(_settings.pageSize);
    if (_imagePgno.empty()) {
        _imagePgno.assign(kRememberedImages, 0);
        _images = SecureBuffer(kRememberedImages * P);
    }
    const std::size_t slot = pgno % kRememberedImages;
    _imagePgno[slot] = pgno;
    std::memcpy(_images.data() + slot * P, image, P);
}

bool PageCipher::isRemembered(std::uint32_t pgno, const std::uint8_t* image) const
{
    if (pgno <= 1 || _imagePgno.empty())
        return false;
    const std::size_t slot = pgno % kRememberedImages;
    const std::size_t P = std::size_t(_settings.pageSize);
    return _imagePgno[slot] == pgno && std::memcmp(_images.data() + slot * P, image, P) == 0;
}

bool PageCipher::recall(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out)
{
    if (pgno <= 1 || _imagePgno.empty())
        return false;
    const std::size_t slot = pgno % kRememberedImages;
    if (_imagePgno[slot] != pgno)
        return false;
    const int P = _settings.pageSize;
    const int end = P - _settings.reserve;
    const std::uint8_t* image = _images.data() + slot * std::size_t(P);
    if (_recallPlain.size() != std::size_t(P))
        _recallPlain = SecureBuffer(std::size_t(P));
    // The image's MAC was verified (or made) when it was remembered, and it never left this
    // process since; decrypting it shows whether it holds exactly this plaintext.
    int len = 0;
    EVP_CIPHER_CTX* c = ctx().decCtx();
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, image + end, 0, nullptr) != 1
        || EVP_CipherUpdate(c, _recallPlain.data(), &len, image, end) != 1 || len != end)
        cryptoFailure();
    const bool same = std::memcmp(_recallPlain.data(), in, std::size_t(end)) == 0;
    explicit_bzero(_recallPlain.data(), std::size_t(end));
    if (!same)
        return false;
    std::memcpy(out, image, std::size_t(P));
    return true;
}

void PageCipher::encrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out)
{
    const int P = _settings.pageSize;
    const int offset = pgno == 1 ? CipherSettings::saltSize : 0;
    const int end = P - _settings.reserve;
    // The whole reserve starts random: its first 16 bytes are the IV, the rest past the MAC stays filler.
    if (RAND_bytes(out + end, _settings.reserve) != 1)
        cryptoFailure();
    encryptCbc(out + end, in + offset, out + offset, end - offset);
    if (pgno == 1)
        std::memcpy(out, _salt.constData(), CipherSettings::saltSize);
    computeMac(pgno, out + offset, std::size_t(end - offset + CipherSettings::ivSize), out + end + CipherSettings::ivSize);
}

