/*
 * Reads a file in blocks through QFile. Each open() creates a reader with its own handle, starting
 * at the first byte, so a source can be read more than once.
 */
#include "services/csv_import/file_csv_byte_source.h"

#include "runtime/state_error.h"

#include <QFile>

namespace {
class FileCsvByteReader final : public CsvByteReader {
public:
    explicit FileCsvByteReader(const QString& path) : _file(path)
    {
        if (!_file.open(QIODevice::ReadOnly))
            throw StateError(QStringLiteral("csv_file_open_failed"));
    }

    bool read(QByteArray& chunk) override
    {
        // Sized to a full block first because read() writes straight into the buffer; the later
        // resize cuts it to the bytes received.
        chunk.resize(FileCsvByteSource::chunkBytes);
        const qint64 got = _file.read(chunk.data(), chunk.size());
        if (got < 0)
            throw StateError(QStringLiteral("csv_file_read_failed"));
        if (got == 0) {
            chunk.clear();
            return false;
        }
        chunk.resize(got);
        return true;
    }

private:
    QFile _file;
};
}  // namespace

FileCsvByteSource::FileCsvByteSource(QString path, QString name, std::int64_t length)
    : _path(std::move(path)), _name(std::move(name)), _length(length)
{
}

std::unique_ptr<CsvByteReader> FileCsvByteSource::open() const
{
    return std::make_unique<FileCsvByteReader>(_path);
}
