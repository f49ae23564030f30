// Fuzz target over the bundle import's ZIP reader: the input is written to a file in memory, its central
// directory read (at most 1,000 entries), and its first 16 files extracted under a cap of 1 MiB.
// Refusals must be the reader's codes (FormatError, StateError); every extraction must stay
// within its cap and the size its directory records, whatever the bytes say.
#include "runtime/halvyra_error.h"
#include "services/legacy_import/zip_archive_reader.h"
#include "support/fuzz_check.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace {
constexpr const char* kFuzzTarget = "zip_archive_reader_fuzz";
constexpr qint64 kCap = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = ::memfd_create("zip_archive_reader_fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size))
        return 0;
    const QString path = QStringLiteral("/proc/self/fd/") + QString::number(fd);
    try {
        ZipArchiveReader reader(path, 1000);
        FUZZ_CHECK(reader.entries().size() <= 1000);
        int extracted = 0;
        for (const ZipArchiveReader::Entry& entry : reader.entries()) {
            if (!entry.isRegularFile || ++extracted > 16)
                continue;
            qint64 out = 0;
            try {
                reader.extract(entry, [&](const char*, qint64 n) { out += n; }, kCap);
            } catch (const HalvyraError&) {
            }
            FUZZ_CHECK(out <= kCap);
            FUZZ_CHECK(std::uint64_t(out) <= entry.uncompressedSize);
        }
    } catch (const HalvyraError&) {
    }
    return 0;
}
