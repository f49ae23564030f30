#pragma once

#include <QByteArray>

// One read of a byte source from its first byte: a pull stream of chunks. Chunks
// may have any size, including zero. A read failure is thrown (any exception type);
// destroying the reader stops the read and releases the source.
class CsvByteReader {
public:
    virtual ~CsvByteReader() = default;
    // Stores the next chunk and returns true, or returns false at the end.
    virtual bool read(QByteArray& chunk) = 0;
};
