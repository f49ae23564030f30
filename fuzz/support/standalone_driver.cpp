// A small deterministic stand-in for libFuzzer's driver, used when the fuzz targets
// are built without clang: it replays every file of the corpus folders given on the
// command line, then runs -runs=N mutations of them from the fixed -seed=S.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this driver, so each executable holds exactly one target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
// Reads the files directly inside each folder, without descending into subfolders. Entries keep
// the order of the directory listing, and main picks them by index, so that order matters when a
// seeded run is repeated.
std::vector<std::string> loadCorpus(const std::vector<std::string>& dirs)
{
    std::vector<std::string> out;
    for (const auto& d : dirs) {
        std::error_code ec;
        // With the error code overload a missing folder gives false instead of throwing, and is
        // skipped.
        if (!std::filesystem::is_directory(d, ec))
            continue;
        for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
            if (!e.is_regular_file())
                continue;
            std::ifstream in(e.path(), std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // The result must never be empty, because main takes a remainder by its size.
    if (out.empty())
        out.emplace_back("{}");
    return out;
}

void mutate(std::string& s, std::mt19937_64& rng)
{
    static const char* tokens[] = {"{", "}", "[", "]", "\"", "\\", ",", ":", "\\u", "\\ud800", "\xc0\x80",
                                   "\xed\xa0\x80", "\xf4\x90\x80\x80", "1e400", "-0", "null", "\n", "\r\n", "\x00"};
    // Must match the switch below: values 0 to 4 have their own case and 5 falls to the default.
    const int kinds = 6;
    const int steps = 1 + int(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        // Ranges from 0 to the size inclusive, so an insertion can also append. Cases that touch
        // an existing byte wrap it with pos % s.size(): in a 5-byte string, position 5 becomes 0.
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % kinds) {
        case 0:
            if (!s.empty())
                s[pos % s.size()] ^= char(1u << (rng() % 8));
            break;
        case 1:
            s.insert(pos, 1, char(rng() % 256));
            break;
        case 2:
            // Removes 1 to 8 bytes; erase stops at the end of the string by itself.
            if (!s.empty())
                s.erase(pos % s.size(), 1 + rng() % 8);
            break;
        case 3: {
            const char* t = tokens[rng() % (sizeof tokens / sizeof *tokens)];
            // The last token is a single NUL, whose strlen is 0, so a length of 1 is forced to
            // insert that byte.
            s.insert(pos, t, std::strlen(t) ? std::strlen(t) : 1);
            break;
        }
        case 4:
            // The size cap stops repeated copying from growing an already large input.
            if (!s.empty() && s.size() < 65536) {
                const std::size_t from = rng() % s.size();
                // from is below the size, so the remainder is taken by at least 1. With 10 bytes
                // and from = 8, the length is 1 or 2.
                const std::size_t len = 1 + rng() % std::min<std::size_t>(64, s.size() - from);
                s.insert(pos, s.substr(from, len));
            }
            break;
        default:
            // 17 is the number of characters in the literal, without its terminator, and must
            // follow any change to it.
            if (!s.empty())
                s[pos % s.size()] = char("0123456789{}[]\",:"[rng() % 17]);
            break;
        }
    }
}
}  // namespace

int main(int argc, char** argv)
{
    long runs = 10000;
    unsigned long long seed = 1;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0)
            runs = std::atol(argv[i] + 6);
        else if (std::strncmp(argv[i], "-seed=", 6) == 0)
            seed = std::strtoull(argv[i] + 6, nullptr, 10);
        else if (argv[i][0] != '-')
            dirs.emplace_back(argv[i]);
    }
    const auto corpus = loadCorpus(dirs);
    // Unchanged files run first; a broken invariant aborts the process, so the closing message is
    // reached only when every input has passed.
    for (const auto& c : corpus)
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
    std::mt19937_64 rng(seed);
    for (long r = 0; r < runs; ++r) {
        // Each run mutates a new copy of a corpus entry, so changes don't build up from run to
        // run.
        std::string s = corpus[rng() % corpus.size()];
        mutate(s, rng);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    std::printf("standalone fuzz driver: %zu corpus inputs, %ld mutations, no failure\n", corpus.size(), runs);
    return 0;
}
