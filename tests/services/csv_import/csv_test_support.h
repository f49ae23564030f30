#pragma once

#include "services/csv_import/csv_byte_source.h"
#include "services/csv_import/csv_cancellation_token.h"
#include "services/csv_import/csv_parse_event.h"
#include "services/csv_import/csv_parse_event_stream.h"
#include "services/csv_import/csv_text_stream.h"
#include "support/qt_printers.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace csvtest {

// Bytes in memory, handed out in chunks of a fixed size. The reported length can be
// set apart from the content, a read can be made to fail after some chunks, and the
// source counts how often it was opened.
class MemoryByteSource final : public CsvByteSource {
public:
    explicit MemoryByteSource(QByteArray bytes, qsizetype chunk = 4096)
        : _bytes(std::move(bytes)), _chunk(chunk), _length(_bytes.size())
    {
    }

    std::int64_t length() const override { return _length; }
    std::unique_ptr<CsvByteReader> open() const override
    {
        ++opens;
        if (failOpenAt && opens == *failOpenAt)
            throw std::runtime_error("open failed");
        return std::make_unique<Reader>(*this);
    }

    MemoryByteSource& reportLength(std::int64_t n)
    {
        _length = n;
        return *this;
    }
    // The content served from the second open on (a file that changed after the probe).
    MemoryByteSource& changeAfterProbe(QByteArray later)
    {
        _later = std::move(later);
        return *this;
    }

    mutable int opens = 0;
    std::optional<int> failOpenAt;
    std::optional<int> failReadAfterChunks;  // on the full read (second open)
    bool insertEmptyChunks = false;
    std::function<void(int)> onChunk;  // called with the chunk number of the full read

private:
    class Reader final : public CsvByteReader {
    public:
        explicit Reader(const MemoryByteSource& s)
            : _s(s), _data(s.opens >= 2 && s._later ? *s._later : s._bytes), _full(s.opens >= 2)
        {
        }
        bool read(QByteArray& chunk) override
        {
            if (_full && _s.failReadAfterChunks && _count >= *_s.failReadAfterChunks)
                throw std::runtime_error("read failed");
            if (_s.insertEmptyChunks && !_emptyNext) {
                _emptyNext = true;
                chunk.clear();
                return true;
            }
            _emptyNext = false;
            if (_pos >= _data.size())
                return false;
            chunk = _data.mid(_pos, _s._chunk);
            _pos += chunk.size();
            ++_count;
            if (_full && _s.onChunk)
                _s.onChunk(_count);
            return true;
        }

    private:
        const MemoryByteSource& _s;
        QByteArray _data;
        bool _full;
        qsizetype _pos = 0;
        int _count = 0;
        bool _emptyNext = false;
    };

    QByteArray _bytes;
    qsizetype _chunk;
    std::int64_t _length;
    std::optional<QByteArray> _later;
};

inline std::shared_ptr<MemoryByteSource> source(QByteArray bytes, qsizetype chunk = 4096)
{
    return std::make_shared<MemoryByteSource>(std::move(bytes), chunk);
}

inline QString readAll(CsvTextStream& stream)
{
    QString all;
    QString chunk;
    while (stream.next(chunk))
        all += chunk;
    return all;
}

// Text handed out in chunks of a fixed size, to cross chunk boundaries anywhere.
class ChunkedTextStream final : public CsvTextStream {
public:
    ChunkedTextStream(QString text, qsizetype chunk) : _text(std::move(text)), _chunk(chunk) {}
    bool next(QString& chunk) override
    {
        if (_pos >= _text.size())
            return false;
        chunk = _text.mid(_pos, _chunk);
        _pos += chunk.size();
        return true;
    }

private:
    QString _text;
    qsizetype _chunk;
    qsizetype _pos = 0;
};

inline std::vector<CsvParseEvent> collect(CsvParseEventStream& stream)
{
    std::vector<CsvParseEvent> events;
    CsvParseEvent e;
    while (stream.next(e))
        events.push_back(std::move(e));
    return events;
}

// A compact description of an event, for readable expectations:
// "record 3 [a|b]", "repair 3 missing_trailing_cells", "ambiguous 4 (3 cells)", "issue 5 row_limit".
inline QString describe(const CsvParseEvent& event)
{
    if (const auto* r = std::get_if<CsvRecordEvent>(&event))
        return QStringLiteral("record %1 [%2]").arg(r->record.recordIndex).arg(r->record.cells.join(u'|'));
    if (const auto* r = std::get_if<CsvRepairEvent>(&event))
        return QStringLiteral("repair %1 %2").arg(r->issue.record.value_or(-1)).arg(r->issue.code);
    if (const auto* a = std::get_if<CsvAmbiguousRecordEvent>(&event))
        return QStringLiteral("ambiguous %1 (%2 cells)").arg(a->recordIndex).arg(a->cells.size());
    const auto& i = std::get<CsvIssueEvent>(event);
    return QStringLiteral("issue %1 %2").arg(i.issue.record.value_or(-1)).arg(i.issue.code);
}

inline QStringList describeAll(const std::vector<CsvParseEvent>& events)
{
    QStringList out;
    for (const CsvParseEvent& e : events)
        out << describe(e);
    return out;
}

}  // namespace csvtest
