#pragma once

#include "services/csv_import/csv_byte_source.h"

#include <QString>

// The file the user chose. The length is the size the file system reported when the
// file was chosen (the caller has already checked that the path names a regular file
// within the import limit).
class FileCsvByteSource final : public CsvByteSource {
public:
    FileCsvByteSource(QString path, QString name, std::int64_t length);

    const QString& path() const noexcept { return _path; }
    const QString& name() const noexcept { return _name; }
    std::int64_t length() const override { return _length; }
    QString displayName() const override { return _name; }
    // Opens the file for reading; failures to open or read are thrown as StateError.
    std::unique_ptr<CsvByteReader> open() const override;

    static constexpr qsizetype chunkBytes = 65'536;

private:
    QString _path;
    QString _name;
    std::int64_t _length;
};
