#include "services/legacy_import/zip_archive_reader.h"

#include "runtime/state_error.h"

ZipArchiveReader::ZipArchiveReader(const QString& path, qint64 maxEntries) : _file(path) { readDirectory(maxEntries); }
ZipArchiveReader::~ZipArchiveReader() = default;
void ZipArchiveReader::readDirectory(qint64) { throw StateError(QStringLiteral("not_built")); }
std::uint32_t ZipArchiveReader::extract(const Entry&, const std::function<void(const char*, qint64)>&, qint64)
{
    throw StateError(QStringLiteral("not_built"));
}
