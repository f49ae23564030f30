/*
 * Wraps a finished string as a stream that hands it over whole on the first next() and then ends.
 */
#include "services/csv_import/csv_text_stream.h"

namespace {
class InMemoryTextStream final : public CsvTextStream {
public:
    explicit InMemoryTextStream(QString text) : _text(std::move(text)) {}
    bool next(QString& chunk) override
    {
        // Empty text yields no chunk at all, which keeps the promise that chunks are non-empty.
        if (_done || _text.isEmpty())
            return false;
        _done = true;
        chunk = std::move(_text);
        _text = QString();
        return true;
    }

private:
    QString _text;
    bool _done = false;
};
}  // namespace

std::unique_ptr<CsvTextStream> CsvTextStream::fromText(QString text)
{
    return std::make_unique<InMemoryTextStream>(std::move(text));
}
