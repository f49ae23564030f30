#include "services/compression_engine.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"

#include <QStringDecoder>
#include <zlib.h>

namespace {
[[noreturn]] void invalid() { throw FormatError(QStringLiteral("compressed_patient_text_invalid")); }

// Inflates one or more back-to-back zlib streams; every stream must end with a
// matching Adler-32, and a stream that asks for a preset dictionary is refused.
QByteArray inflateStreams(QByteArrayView bytes)
{
    const auto first = static_cast<unsigned char>(bytes[0]);
    if ((first & 0x0F) != 8 || (first >> 4) > 7)
        invalid();
    z_stream stream{};
    if (inflateInit2(&stream, 15) != Z_OK)
        throw std::bad_alloc();
    QByteArray out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    int rc = Z_OK;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        const qsizetype produced = qsizetype(sizeof buffer - stream.avail_out);
        if (out.size() + produced > CompressionEngine::maxDecompressedBytes) {
            rc = Z_DATA_ERROR;
            break;
        }
        out.append(buffer, produced);
        if (rc == Z_STREAM_END) {
            if (stream.avail_in == 0)
                break;
            if (inflateReset(&stream) != Z_OK)
                break;
            continue;
        }
        if (rc != Z_OK) // Z_NEED_DICT, Z_DATA_ERROR, Z_MEM_ERROR
            break;
        if (stream.avail_in == 0 && stream.avail_out != 0) {
            rc = Z_BUF_ERROR; // truncated: input ended inside a stream
            break;
        }
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END)
        invalid();
    return out;
}
} // namespace

QByteArray CompressionEngine::compressText(const QString& text)
{
    if (text.isEmpty())
        return QByteArray();
    const QByteArray utf8 = text.toUtf8();
    uLongf bound = compressBound(uLong(utf8.size()));
    QByteArray out(qsizetype(bound), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(utf8.constData()),
                  uLong(utf8.size()), 1)
        != Z_OK)
        throw std::bad_alloc();
    out.truncate(qsizetype(bound));
    return out;
}

QString CompressionEngine::decompressTextStrict(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return QString();
    const QByteArray utf8 = inflateStreams(bytes);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(utf8);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("compressed_patient_text_utf8_invalid"));
    return text;
}

QString CompressionEngine::decompressText(QByteArrayView bytes)
{
    try {
        return decompressTextStrict(bytes);
    } catch (const FormatError& error) {
        HV_DEBUG("", QStringLiteral("Decompression error: ") + error.code());
        return QString();
    }
}
