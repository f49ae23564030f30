/*
 * Checks the SHA-512, HMAC and AES-CBC code that works on several buffers per call against
 * OpenSSL, then checks that the page cipher's batch calls agree with its single-page calls. The
 * hash tests pass the instruction level as an argument, while the page tests select it through
 * CipherLaneDispatch, whose setting outlives the call, so they set it before they create a cipher
 * and the fixture resets it afterwards. Inputs come from generators with fixed seeds, so a failure
 * repeats on the next run. PageSet carries a batch from plaintext through image to decrypted page,
 * and the tests hand its buffers over as arrays of pointers, one per page.
 */
#include "storage/aes_cbc_lanes.h"
#include "storage/cipher_key_spec.h"
#include "storage/cipher_lane_dispatch.h"
#include "storage/cipher_settings.h"
#include "storage/hmac_sha512_lanes.h"
#include "storage/page_cipher.h"
#include "storage/sha512_lanes.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QByteArray>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Levels the machine lacks are left out rather than failed, so what a run covers depends on its
// processor. A loop over the result runs from Portable upwards.
std::vector<LaneLevel> supportedLevels()
{
    std::vector<LaneLevel> levels;
    for (LaneLevel l : {LaneLevel::Portable, LaneLevel::Avx2, LaneLevel::Avx512})
        if (CipherLaneDispatch::supports(l))
            levels.push_back(l);
    return levels;
}

// The generator is taken by reference so that each call continues its sequence; a copy would give
// every lane the same bytes and hide a mix-up between lanes. Only the low 8 bits of each draw are
// kept.
Bytes randomBytes(std::mt19937& rng, std::size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = std::uint8_t(rng());
    return b;
}

// Digests are compared as hex strings so that a failed assertion prints something readable.
std::string hex(const std::uint8_t* p, std::size_t n)
{
    return QByteArray(reinterpret_cast<const char*>(p), qsizetype(n)).toHex().toStdString();
}

// The reference value for one message. 64 bytes is the size of a SHA-512 digest, and EVP_Digest
// writes straight into the vector, so it must have that size beforehand.
Bytes opensslSha512(const Bytes& m)
{
    Bytes d(64);
    unsigned int len = 0;
    EVP_Digest(m.data(), m.size(), d.data(), &len, EVP_sha512(), nullptr);
    return d;
}

Bytes opensslHmac(const Bytes& key, const Bytes& m)
{
    Bytes d(64);
    unsigned int len = 0;
    static const std::uint8_t none = 0;  // OpenSSL takes a null key as "no key given"
    HMAC(EVP_sha512(), key.empty() ? &none : key.data(), int(key.size()), m.data(), m.size(), d.data(), &len);
    return d;
}

// The reference for one stream with a 32-byte key and a 16-byte IV. The input must be a whole
// number of 16-byte blocks: EncryptUpdate then writes all of them, and with padding off there is
// nothing left for a final call to add, so out needs no spare block.
Bytes opensslCbc(const Bytes& key, const std::uint8_t* iv, const Bytes& in)
{
    Bytes out(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Every test that forces a level puts the best one back.
class PageCipherLanes : public ::testing::Test {
protected:
    // googletest runs TearDown even after an ASSERT has left the test early, so a forced level
    // cannot leak into the next test of the same process. The nullopt withdraws the forced level
    // instead of naming one.
    void TearDown() override
    {
        CipherLaneDispatch::setLevelForTesting(std::nullopt);
        CipherLaneDispatch::setAesStreamsForTesting(true);
    }
};

// The page cipher's configurations: every supported level, with the AES streams on (where
// AES-NI exists) and off.
struct LaneConfig {
    LaneLevel level;
    bool aesStreams;
};

// On a machine with AES-NI that supports Portable and Avx2 this gives four entries: each level
// with the streams off, then on. Without AES-NI the same levels give two.
std::vector<LaneConfig> laneConfigs()
{
    std::vector<LaneConfig> c;
    for (LaneLevel l : supportedLevels()) {
        c.push_back({l, false});
        if (CipherLaneDispatch::hasAesNi())
            c.push_back({l, true});
    }
    return c;
}

// Returns a label for the caller's trace. The checks are EXPECT because ASSERT needs a function
// that returns void. Reading aesStreams() back catches a request for streams that did not take
// effect, which would otherwise run the OpenSSL path twice under two names.
const char* setConfig(const LaneConfig& c)
{
    EXPECT_TRUE(CipherLaneDispatch::setLevelForTesting(c.level));
    CipherLaneDispatch::setAesStreamsForTesting(c.aesStreams);
    EXPECT_EQ(CipherLaneDispatch::aesStreams(), c.aesStreams);
    return c.aesStreams ? "aes-streams" : "aes-openssl";
}

// Lengths around the block and padding boundaries (111/112: the length field just fits or
// spills into another block), a page's MAC message (4036, 4020 without the page number), others.
const std::size_t kLengths[] = {0, 1, 111, 112, 113, 127, 128, 129, 239, 240, 256, 4020, 4036, 4096, 777, 2049};

}  // namespace

TEST_F(PageCipherLanes, Sha512MatchesOpensslForEveryLevelLaneCountAndLength)
{
    std::mt19937 rng(512);
    std::vector<std::size_t> lengths(std::begin(kLengths), std::end(kLengths));
    // Up to 4999 bytes each. They are drawn once, before the loops, so all levels see the same
    // lengths.
    for (int i = 0; i < 4; ++i)
        lengths.push_back(rng() % 5000);
    for (LaneLevel level : supportedLevels()) {
        for (std::size_t len : lengths) {
            // Covers groups of four and eight lanes that are partly filled, exactly full and full
            // with one lane left over, up to two groups of eight plus one.
            for (std::size_t count = 1; count <= 17; ++count) {
                SCOPED_TRACE(testing::Message() << CipherLaneDispatch::name(level) << " len=" << len << " count=" << count);
                std::vector<Bytes> msgs, outs(count, Bytes(64));
                std::vector<const std::uint8_t*> in;
                std::vector<std::uint8_t*> out;
                for (std::size_t i = 0; i < count; ++i)
                    msgs.push_back(randomBytes(rng, len));
                // The pointers are collected in a second loop, once msgs has stopped growing, so
                // they do not depend on what a reallocation does with the inner buffers. One call
                // hashes messages of a single common length, hence one len for all lanes.
                for (std::size_t i = 0; i < count; ++i) {
                    in.push_back(msgs[i].data());
                    out.push_back(outs[i].data());
                }
                Sha512Lanes::digest(level, count, in.data(), len, out.data());
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(hex(outs[i].data(), 64), hex(opensslSha512(msgs[i]).data(), 64)) << "lane " << i;
            }
        }
    }
}

// Fixed digests check the code without relying on OpenSSL as the judge. The nine lanes read the
// same message but write to separate buffers, so a lane that is skipped leaves its zeros and
// fails.
TEST_F(PageCipherLanes, Sha512PublishedVectors)
{
    const struct {
        const char* message;
        const char* digest;
    } vectors[] = {
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd45"
                "4d4423643ce80e2a9ac94fa54ca49f"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329ee"
         "b6dd26545e96e55b874be909"},
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931b"
             "d47417a81a538327af927da3e"},
    };
    for (LaneLevel level : supportedLevels()) {
        for (const auto& v : vectors) {
            SCOPED_TRACE(testing::Message() << CipherLaneDispatch::name(level) << " " << v.message);
            // Nine lanes: one full group of eight (or two of four) and a partly filled one.
            std::vector<const std::uint8_t*> in(9, reinterpret_cast<const std::uint8_t*>(v.message));
            std::vector<Bytes> outs(9, Bytes(64));
            std::vector<std::uint8_t*> out;
            for (auto& o : outs)
                out.push_back(o.data());
            // For the empty message the length is 0 while the pointers are still valid; the digest
            // is then that of the padding block alone.
            Sha512Lanes::digest(level, 9, in.data(), std::strlen(v.message), out.data());
            for (const auto& o : outs)
                EXPECT_EQ(hex(o.data(), 64), std::string(v.digest));
        }
    }
}

TEST_F(PageCipherLanes, HmacMatchesOpensslForKeysSuffixesAndLaneCounts)
{
    std::mt19937 rng(0x5a);
    // Key lengths: empty, the MAC key's 32, one block exactly, longer than a block (hashed first).
    for (std::size_t keyLen : {std::size_t(0), std::size_t(32), std::size_t(128), std::size_t(200)}) {
        const Bytes key = randomBytes(rng, keyLen);
        // One object serves all levels and lane counts for its key, so calls to mac() must not
        // alter what the constructor derived from the key.
        const HmacSha512Lanes hmac(key.data(), key.size());
        for (LaneLevel level : supportedLevels()) {
            // The two parts are authenticated as one message, and the sums matter: 124 + 4 fills a
            // 128-byte block exactly, and 4032 + 4 is the 4036 bytes of a page's MAC message. With
            // 111 + 0 the padding byte and the 16-byte length just complete the block (111 + 1 +
            // 16 = 128), while 111 + 4 needs another one.
            for (std::size_t lenA : {std::size_t(0), std::size_t(60), std::size_t(124), std::size_t(4032), std::size_t(111)}) {
                for (std::size_t lenB : {std::size_t(0), std::size_t(4), std::size_t(128)}) {
                    for (std::size_t count : {1, 3, 4, 5, 8, 9, 16, 17, 33}) {
                        SCOPED_TRACE(testing::Message() << CipherLaneDispatch::name(level) << " key=" << keyLen << " a=" << lenA
                                                        << " b=" << lenB << " count=" << count);
                        std::vector<Bytes> as, bs, outs(count, Bytes(64));
                        std::vector<const std::uint8_t*> pa, pb;
                        std::vector<std::uint8_t*> po;
                        for (std::size_t i = 0; i < count; ++i) {
                            as.push_back(randomBytes(rng, lenA));
                            bs.push_back(randomBytes(rng, lenB));
                        }
                        for (std::size_t i = 0; i < count; ++i) {
                            // With a length of 0 these pointers may be null, since data() of an
                            // empty vector need not point anywhere; mac() has to accept that.
                            pa.push_back(as[i].data());
                            pb.push_back(bs[i].data());
                            po.push_back(outs[i].data());
                        }
                        hmac.mac(level, count, pa.data(), lenA, pb.data(), lenB, po.data());
                        for (std::size_t i = 0; i < count; ++i) {
                            // OpenSSL gets both parts joined, so the place where the message is
                            // split must not influence the result.
                            Bytes whole = as[i];
                            whole.insert(whole.end(), bs[i].begin(), bs[i].end());
                            ASSERT_EQ(hex(outs[i].data(), 64), hex(opensslHmac(key, whole).data(), 64)) << "lane " << i;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(PageCipherLanes, AesCbcStreamsMatchOpenssl)
{
    if (!CipherLaneDispatch::hasAesNi())
        GTEST_SKIP() << "no AES-NI";
    std::mt19937 rng(256);
    // Partly filled groups of eight streams, one to four full groups.
    const std::size_t kStreamCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31, 32, 33};
    for (int round = 0; round < 4; ++round) {
        const Bytes key = randomBytes(rng, 32);
        const AesCbcLanes aes(key.data());
        // Each length is a multiple of 16, as CBC without padding requires. 4016 is a 4096-byte
        // page less its 80 reserved bytes, and 4000 is the same for page 1, whose first 16 bytes
        // hold the salt. The random one lies between 16 and 1600.
        for (std::size_t len : {std::size_t(16), std::size_t(32), std::size_t(4000), std::size_t(4016),
                                std::size_t(16 * (1 + rng() % 100))}) {
            for (std::size_t count : kStreamCounts) {
                SCOPED_TRACE(testing::Message() << "len=" << len << " count=" << count);
                std::vector<Bytes> ins, ivs, outs(count, Bytes(len));
                std::vector<const std::uint8_t*> pi, piv;
                std::vector<std::uint8_t*> po;
                for (std::size_t i = 0; i < count; ++i) {
                    ins.push_back(randomBytes(rng, len));
                    // Streams share the key but have their own IV, so a stream chained from its
                    // neighbour's IV or ciphertext gives a wrong result.
                    ivs.push_back(randomBytes(rng, 16));
                }
                for (std::size_t i = 0; i < count; ++i) {
                    pi.push_back(ins[i].data());
                    piv.push_back(ivs[i].data());
                    po.push_back(outs[i].data());
                }
                aes.encrypt(count, pi.data(), po.data(), piv.data(), len);
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(outs[i], opensslCbc(key, ivs[i].data(), ins[i])) << "stream " << i;
                // In place gives the same.
                std::vector<Bytes> inPlace = ins;
                std::vector<std::uint8_t*> pp;
                for (auto& b : inPlace)
                    pp.push_back(b.data());
                // Source and destination are the same buffers here, so a block must be read before
                // its ciphertext is stored over it. The IVs are used a second time, which also
                // shows that the first call left them unchanged.
                aes.encrypt(count, pp.data(), pp.data(), piv.data(), len);
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(inPlace[i], outs[i]) << "stream " << i;
            }
        }
    }
}

namespace {

// Pages of one cipher: plaintexts (page 1 starting with the SQLite magic, reserves random,
// since encryption must ignore them) and buffers for the images and the decrypted pages.
struct PageSet {
    int pageSize;
    std::vector<std::uint32_t> pgnos;
    std::vector<Bytes> plain, image, back;

    PageSet(int pageSize, std::vector<std::uint32_t> numbers, std::mt19937& rng) : pageSize(pageSize), pgnos(std::move(numbers))
    {
        for (std::uint32_t pg : pgnos) {
            Bytes p = randomBytes(rng, std::size_t(pageSize));
            // The image of page 1 carries the salt where the plaintext has these 16 bytes, so
            // decryption has to put the magic back. With random bytes here the round trip could
            // not match.
            if (pg == 1)
                std::memcpy(p.data(), "SQLite format 3\0", 16);
            plain.push_back(p);
            image.emplace_back(std::size_t(pageSize), 0);
            // The filler differs from zero on purpose: a page that decryption never wrote cannot
            // be mistaken for one it zeroed after a failed check.
            back.emplace_back(std::size_t(pageSize), 0xAA);
        }
    }
    // The pointers borrow the vectors' storage. They must be collected again once a page's vector
    // has been replaced or resized.
    std::vector<const std::uint8_t*> ptrs(const std::vector<Bytes>& v) const
    {
        std::vector<const std::uint8_t*> p;
        for (const auto& b : v)
            p.push_back(b.data());
        return p;
    }
    std::vector<std::uint8_t*> mptrs(std::vector<Bytes>& v)
    {
        std::vector<std::uint8_t*> p;
        for (auto& b : v)
            p.push_back(b.data());
        return p;
    }
    // The plaintext as decryption gives it back: the reserve zeroed.
    Bytes expected(std::size_t i, int reserve) const
    {
        Bytes e = plain[i];
        std::fill(e.end() - reserve, e.end(), 0);
        return e;
    }
};

// Key and salt are the same on each call, so two ciphers made for one compat value can read each
// other's pages, yet each starts with no remembered images.
std::unique_ptr<PageCipher> makeCipher(int compat)
{
    const auto key = CipherKeySpec::parse("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'");
    return PageCipher::create(CipherSettings::forCompat(compat), *key, QByteArray::fromHex("00112233445566778899aabbccddeeff"));
}

std::vector<std::uint32_t> pageNumbers(std::size_t count, bool withPageOne)
{
    std::vector<std::uint32_t> n;
    for (std::size_t i = 0; i < count; ++i)
        n.push_back(std::uint32_t(2 + 37 * i));  // not consecutive, not sorted by lane
    // Page 1 goes in the middle so that its shorter ciphertext shares a group with ordinary pages.
    // For count 4 the numbers 2, 39, 76, 113 become 2, 39, 1, 113; for count 1 page 1 is alone.
    // The formula itself never yields 1, so no number occurs twice.
    if (withPageOne && count > 0)
        n[count / 2] = 1;
    return n;
}

}  // namespace

// Batches made at every level read back page by page, and single pages read back as a batch:
// same format, same MACs. Sizes cover partly filled groups and more than one internal chunk.
TEST_F(PageCipherLanes, BatchAndSinglePagesAreInterchangeable)
{
    std::mt19937 rng(4096);
    const struct {
        int compat;
        bool withPageOne;
    } cases[] = {{4, false}, {4, true}, {3, false}, {3, true}};
    for (const LaneConfig& config : laneConfigs()) {
        const char* aes = setConfig(config);
        const LaneLevel level = config.level;
        for (const auto& c : cases) {
            auto cipher = makeCipher(c.compat);
            const int reserve = cipher->settings().reserve;
            for (std::size_t count : {1, 2, 7, 8, 9, 16, 17, 65, 130}) {
                SCOPED_TRACE(testing::Message() << CipherLaneDispatch::name(level) << " " << aes << " compat=" << c.compat
                                                << " page1=" << c.withPageOne << " count=" << count);
                PageSet s(cipher->pageSize(), pageNumbers(count, c.withPageOne), rng);
                auto in = s.ptrs(s.plain);
                auto img = s.mptrs(s.image);
                cipher->encryptPages(count, s.pgnos.data(), in.data(), img.data());
                for (std::size_t i = 0; i < count; ++i) {
                    // Page 1 starts with the salt in clear, because a reader needs it before it
                    // can derive any key.
                    if (s.pgnos[i] == 1) {
                        ASSERT_EQ(0, std::memcmp(s.image[i].data(), cipher->salt().constData(), 16));
                    }
                    ASSERT_TRUE(cipher->decrypt(s.pgnos[i], s.image[i].data(), s.back[i].data())) << "page " << i;
                    ASSERT_EQ(s.back[i], s.expected(i, reserve)) << "page " << i;
                }
                // The other way round, with a fresh cipher that remembers nothing.
                auto other = makeCipher(c.compat);
                // These images overwrite the ones from the batch. The two sets are never compared
                // with each other, only what they decrypt to.
                for (std::size_t i = 0; i < count; ++i)
                    other->encrypt(s.pgnos[i], s.plain[i].data(), s.image[i].data());
                std::vector<Bytes> back2(count, Bytes(std::size_t(s.pageSize), 0xAA));
                auto out = s.mptrs(back2);
                auto images = s.ptrs(s.image);
                // A plain bool array, because std::vector<bool> packs its elements into bits and
                // cannot hand out the bool pointer that decryptPages writes through.
                std::unique_ptr<bool[]> ok(new bool[count]);
                ASSERT_EQ(cipher->decryptPages(count, s.pgnos.data(), images.data(), out.data(), ok.get()), count);
                for (std::size_t i = 0; i < count; ++i) {
                    ASSERT_TRUE(ok[i]) << "page " << i;
                    ASSERT_EQ(back2[i], s.expected(i, reserve)) << "page " << i;
                }
            }
        }
    }
}

// One changed byte (ciphertext, IV, MAC or the page number the image is read as) fails that
// page alone: its output is zeroed, every other page of the batch decrypts.
TEST_F(PageCipherLanes, TamperedPageFailsAloneInItsBatch)
{
    std::mt19937 rng(13);
    const struct {
        const char* what;
        std::size_t offset;  // into the 4096-byte page
    } flips[] = {{"first ciphertext byte", 0}, {"last ciphertext byte", 4015}, {"iv", 4016}, {"mac", 4032},
                 {"last mac byte", 4095}};
    for (const LaneConfig& config : laneConfigs()) {
        const char* aes = setConfig(config);
        const LaneLevel level = config.level;
        auto cipher = makeCipher(4);
        for (const auto& f : flips) {
            // Pages 8 and 9 are the last group's two pages, which OpenSSL checks alone.
            for (std::size_t victim : {std::size_t(0), std::size_t(5), std::size_t(9)}) {
                SCOPED_TRACE(testing::Message() << CipherLaneDispatch::name(level) << " " << aes << " " << f.what << " page " << victim);
                const std::size_t count = 10;
                // New pages for each case, so a byte flipped for an earlier victim cannot count
                // against this one.
                PageSet s(4096, pageNumbers(count, false), rng);
                auto in = s.ptrs(s.plain);
                auto img = s.mptrs(s.image);
                cipher->encryptPages(count, s.pgnos.data(), in.data(), img.data());
                // One bit is enough. In the page, bytes 0 to 4015 are ciphertext, 4016 to 4031 the
                // IV and 4032 to 4095 the 64-byte MAC, so the offsets touch both ends of the
                // ciphertext and of the MAC.
                s.image[victim][f.offset] ^= 0x01;
                auto images = s.ptrs(s.image);
                auto out = s.mptrs(s.back);
                bool ok[count];
                // The return value counts the pages that verified, here 9 of 10, and ok tells
                // which ones.
                EXPECT_EQ(cipher->decryptPages(count, s.pgnos.data(), images.data(), out.data(), ok), count - 1);
                for (std::size_t i = 0; i < count; ++i) {
                    if (i == victim) {
                        EXPECT_FALSE(ok[i]);
                        EXPECT_EQ(s.back[i], Bytes(4096, 0));
                    } else {
                        EXPECT_TRUE(ok[i]) << "page " << i;
                        EXPECT_EQ(s.back[i], s.expected(i, 80)) << "page " << i;
                    }
                }
            }
        }
        // An image read as another page's number fails: the page number is part of the MAC.
        PageSet s(4096, {7, 8}, rng);
        auto in = s.ptrs(s.plain);
        auto img = s.mptrs(s.image);
        cipher->encryptPages(2, s.pgnos.data(), in.data(), img.data());
        // Both images are intact and only the numbers are exchanged, so neither page may verify
        // and the count is 0.
        const std::uint32_t swapped[2] = {8, 7};
        auto images = s.ptrs(s.image);
        auto out = s.mptrs(s.back);
        bool ok[2];
        EXPECT_EQ(cipher->decryptPages(2, swapped, images.data(), out.data(), ok), 0u);
    }
}

// decryptPages keeps decrypt()'s rule for remembered images: one equal to the image remembered
// for its page is decrypted without a MAC check, by both forms alike.
TEST_F(PageCipherLanes, RememberedImagesSkipTheMacCheckInBatchesToo)
{
    std::mt19937 rng(99);
    for (LaneLevel level : supportedLevels()) {
        ASSERT_TRUE(CipherLaneDispatch::setLevelForTesting(level));
        SCOPED_TRACE(CipherLaneDispatch::name(level));
        auto cipher = makeCipher(4);
        PageSet s(4096, {2, 3, 4}, rng);
        auto in = s.ptrs(s.plain);
        auto img = s.mptrs(s.image);
        cipher->encryptPages(3, s.pgnos.data(), in.data(), img.data());
        // A wrong MAC on a remembered image shows that no MAC was computed for it.
        s.image[1][4040] ^= 0x80;
        // Index 1 is page 3. The image is remembered after its MAC byte was changed, since only an
        // exact match with the remembered bytes skips the check.
        cipher->remember(3, s.image[1].data());
        auto images = s.ptrs(s.image);
        auto out = s.mptrs(s.back);
        bool ok[3];
        EXPECT_EQ(cipher->decryptPages(3, s.pgnos.data(), images.data(), out.data(), ok), 3u);
        EXPECT_EQ(s.back[1], s.expected(1, 80));
        Bytes single(4096);
        EXPECT_TRUE(cipher->decrypt(3, s.image[1].data(), single.data()));
        // Not remembered under another page number.
        s.image[2] = s.image[1];
        images = s.ptrs(s.image);
        const std::uint32_t other[3] = {2, 3, 4};
        // Page 2 passes by its MAC and page 3 by its remembered image, which must therefore have
        // survived the two earlier decryptions.
        EXPECT_EQ(cipher->decryptPages(3, other, images.data(), out.data(), ok), 2u);
        EXPECT_FALSE(ok[2]);
    }
}
