#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace storage_test;

// Where the page key sits in this process's memory: every place holding its 32 bytes, and how
// many of those a core file would include (mappings without the "dd" flag). The key is looked
// for masked, so that the search itself adds no copy.
namespace {

constexpr std::uint8_t kMask = 0x5a;

struct KeyCopies {
    int total = 0;
    int dumpable = 0;
};

KeyCopies findKey(const QByteArray& maskedKey)
{
    struct Mapping {
        std::uintptr_t start = 0, end = 0;
        bool readWrite = false;
        bool noDump = false;
    };
    std::vector<Mapping> mappings;
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind("VmFlags:", 0) == 0) {
            if (!mappings.empty())
                mappings.back().noDump = (line + " ").find(" dd ") != std::string::npos;
            continue;
        }
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        const auto dash = range.find('-');
        if (dash == std::string::npos || perms.size() != 4 || range.find_first_not_of("0123456789abcdef-") != std::string::npos)
            continue;
        Mapping m;
        m.start = std::stoull(range.substr(0, dash), nullptr, 16);
        m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        m.readWrite = perms[0] == 'r' && perms[1] == 'w';
        mappings.push_back(m);
    }
    KeyCopies found;
    const int mem = ::open("/proc/self/mem", O_RDONLY);
    if (mem < 0)
        return found;
    const auto* needle = reinterpret_cast<const std::uint8_t*>(maskedKey.constData());
    const std::size_t n = std::size_t(maskedKey.size());
    std::vector<std::uint8_t> buf(1 << 20);
    for (const Mapping& m : mappings) {
        if (!m.readWrite)
            continue;
        // Chunks overlap by a key's length less one, so that no copy is missed at a seam.
        for (std::uintptr_t at = m.start; at < m.end;) {
            const std::size_t len = std::min<std::size_t>(buf.size(), m.end - at);
            const ssize_t got = ::pread(mem, buf.data(), len, off_t(at));
            if (got < ssize_t(n))
                break;
            for (std::size_t i = 0; i + n <= std::size_t(got); ++i) {
                std::size_t k = 0;
                while (k < n && std::uint8_t(buf[i + k] ^ kMask) == needle[k])
                    ++k;
                if (k == n) {
                    ++found.total;
                    found.dumpable += m.noDump ? 0 : 1;
                }
            }
            if (std::size_t(got) < len || at + len >= m.end)
                break;
            at += len - (n - 1);
        }
    }
    ::close(mem);
    return found;
}

}  // namespace

// A connection that has shared a large commit with the worker threads and run a scan with
// read-ahead keeps one set of key material for all of them, out of core files. What may hold
// the key's bytes: that set (the key, and the round keys of the multi-lane AES) and the
// OpenSSL encryption context of the connection's own thread; the workers and read-ahead helpers
// add none of their own.
TEST(KeyCopies, OneSetOfKeyMaterialPerConnectionKeptOutOfCoreFiles)
{
    // A key no other test uses, so that nothing another test left behind is counted.
    const QByteArray hex = "8c1f4e7a93d05b26e1a7c4f08d3b6925e0f7a1c48b2d6e9305f1a7c3e8b4d620";
    QByteArray masked = fromHex(hex);
    for (auto& b : masked)
        b = char(uchar(b) ^ kMask);
    ASSERT_EQ(findKey(masked).total, 0);

    QTemporaryDir dir;
    DatabaseFactory factory;
    auto db = factory.open(dir.filePath("keys.db"), keyed("x'" + hex + "'"));
    db->execute("PRAGMA cache_size = 20");
    db->execute("CREATE TABLE scans(id INTEGER PRIMARY KEY, body BLOB)");
    db->transaction([](Database& tx) {
        for (int i = 0; i < 1500; ++i)
            tx.execute("INSERT INTO scans(body) VALUES (randomblob(1000))");
    });
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM scans WHERE length(body) = 1000").integer(), 1500);
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM scans WHERE length(body) = 1000").integer(), 1500);

    const KeyCopies copies = findKey(masked);
    std::cout << "[keys] the key's bytes in " << copies.total << " places, " << copies.dumpable << " of them dumpable\n";
    EXPECT_GE(copies.total, 1);  // the search finds the key where it must be
    EXPECT_LE(copies.total, 3) << copies.dumpable << " of them dumpable";
    EXPECT_LE(copies.dumpable, 1) << copies.total << " in all";
    db->close();
}
