#pragma once

#include "runtime/secure_buffer.h"
#include "storage/cipher_key_spec.h"
#include "storage/cipher_settings.h"

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <vector>

class AesCbcLanes;
class HmacSha512Lanes;

// The SQLCipher page format: every page is AES-256-CBC encrypted under a fresh IV up to
// page_size - reserve, followed by the IV and an HMAC over ciphertext, IV and the page number
// (4 bytes little-endian). Page 1 keeps the file's salt in its first 16 bytes and is
// encrypted from byte 16; decrypted, those bytes read as the SQLite header magic.
//
// One instance belongs to one thread at a time (its contexts are reused from page to page).
// The key material (page key, MAC key, the batch engines' key states) is made once, in memory
// that is wiped and kept out of core files, and shared read-only by the instance and every
// clone(): a clone for a worker thread adds only its own OpenSSL contexts, made at its first
// single-page operation.
class PageCipher {
public:
    // Derives the page key (PBKDF2 for a passphrase) and the MAC key. The salt is the file's.
    static std::unique_ptr<PageCipher> create(const CipherSettings& settings, const CipherKeySpec& key,
                                              const QByteArray& salt);
    ~PageCipher();
    PageCipher(const PageCipher&) = delete;
    PageCipher& operator=(const PageCipher&) = delete;

    std::unique_ptr<PageCipher> clone() const;

    const CipherSettings& settings() const noexcept { return _settings; }
    const QByteArray& salt() const noexcept { return _salt; }
    int pageSize() const noexcept { return _settings.pageSize; }

    // in and out are whole pages (they may not overlap). False when the MAC does not verify;
    // out is then zeroed. The reserve region of out is zero. An image identical to one this
    // cipher remembers (below) is already known to verify and is only decrypted.
    bool decrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out);
    // Encrypts a whole plaintext page; the reserve region of in is ignored.
    void encrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out);

    // The same for count pages at once: page i is pgnos[i], in[i] -> out[i] (no buffer overlaps
    // another). A batch is worked over several lanes where the processor allows, which is far
    // cheaper per page than one page at a time.
    void encryptPages(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* const* in, std::uint8_t* const* out);
    // ok[i] tells whether page i verified (false: out[i] is zeroed). Returns how many verified.
    std::size_t decryptPages(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* const* in,
                             std::uint8_t* const* out, bool* ok);

    // Page images known to be valid under this key: verified on a read, or made by encrypt().
    // SQLite journals a page's old content just before changing it, and that content is nearly
    // always the image this connection last read or wrote; the journal then gets a copy of that
    // image instead of a fresh encryption (an HMAC and an AES pass saved per page).
    void remember(std::uint32_t pgno, const std::uint8_t* image);
    static constexpr std::size_t kRememberedImages = 4096;  // slots, taken by page number

    // Copies to out a remembered image of pgno whose plaintext is exactly in's (the reserve of in
    // is ignored, as by encrypt()). False when there is none; out is then untouched.
    bool recall(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out);
    // True when image is byte for byte the remembered image of pgno.
    bool isRemembered(std::uint32_t pgno, const std::uint8_t* image) const;

    static SecureBuffer derivePassphraseKey(const CipherSettings& settings, QByteArrayView passphrase,
                                            const QByteArray& salt);

private:
    struct Keys;
    PageCipher(const CipherSettings& settings, std::shared_ptr<const Keys> keys, QByteArray salt);
    static std::shared_ptr<const Keys> makeKeys(const CipherSettings& settings, const std::uint8_t* key, const QByteArray& salt);
    void computeMac(std::uint32_t pgno, const std::uint8_t* data, std::size_t size, std::uint8_t* mac);
    void decryptVerified(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out);
    void encryptCbc(const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, int len);
    void macPages(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* const* data,
                  std::uint8_t* const* macs);
    void encryptBatch(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* const* in,
                      std::uint8_t* const* out, const std::uint8_t* random);

    struct Contexts;
    Contexts& ctx();
    CipherSettings _settings;
    std::shared_ptr<const Keys> _keys;
    QByteArray _salt;
    std::unique_ptr<Contexts> _ctx;  // made at first use
    // The batch forms' engines (SQLCipher 4 settings only; they live in _keys): HMAC-SHA512 with
    // the key's inner and outer states precomputed, and AES-256-CBC over interleaved streams
    // (where AES-NI exists).
    const HmacSha512Lanes* _macLanes = nullptr;
    const AesCbcLanes* _aesLanes = nullptr;
    // Direct-mapped by page number; reserved at the first remember(), committed as slots fill.
    std::vector<std::uint32_t> _imagePgno;
    SecureBuffer _images;
    SecureBuffer _recallPlain;
};
