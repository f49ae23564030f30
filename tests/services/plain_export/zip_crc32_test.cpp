#include "services/plain_export/zip_crc32.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <vector>

// The folded CRC must be zlib's for every length and alignment (the folding covers the 16-byte
// blocks, zlib the tail) and when an entry arrives in pieces of any size.
TEST(ZipCrc32, EqualsZlibForEveryLengthAlignmentAndSplit)
{
    std::vector<unsigned char> bytes(300'000);
    QRandomGenerator rng(11);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(rng.generate());
    for (std::size_t offset = 0; offset < 16; offset += 3)
        for (std::size_t size = 0; size <= 1100; ++size)
            ASSERT_EQ(ZipCrc32::update(0, bytes.data() + offset, size),
                      ZipCrc32::updatePortable(0, bytes.data() + offset, size))
                << offset << " " << size;
    // Known values: "123456789" and a large buffer of zeros and of ones.
    EXPECT_EQ(ZipCrc32::update(0, "123456789", 9), 0xCBF43926u);
    const std::vector<unsigned char> zeros(4096, 0), ones(4096, 0xFF);
    EXPECT_EQ(ZipCrc32::update(0, zeros.data(), zeros.size()), ZipCrc32::updatePortable(0, zeros.data(), zeros.size()));
    EXPECT_EQ(ZipCrc32::update(0, ones.data(), ones.size()), ZipCrc32::updatePortable(0, ones.data(), ones.size()));

    const std::uint32_t whole = ZipCrc32::updatePortable(0, bytes.data(), bytes.size());
    EXPECT_EQ(ZipCrc32::update(0, bytes.data(), bytes.size()), whole);
    const std::size_t pieces[] = {1, 15, 16, 17, 63, 64, 65, 4096, 65'536, 77'777};
    std::uint32_t chained = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t n = std::min(pieces[i % std::size(pieces)], bytes.size() - at);
        chained = ZipCrc32::update(chained, bytes.data() + at, n);
        at += n;
    }
    EXPECT_EQ(chained, whole);
}
