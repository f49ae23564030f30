/*
 * Maps a decoder failure code to a sentence for the user and carries both in one exception.
 */
#include "services/csv_import/csv_decode_exception.h"

#include <array>
#include <utility>

namespace {
// Codes are matched exactly, including case. The array size is part of the type, so adding an
// entry means raising the count too.
constexpr std::array<std::pair<const char*, const char*>, 6> kMessages = {{
    {"invalid_source_length", "The selected source reported an invalid size."},
    {"source_too_large", "The selected CSV exceeds the 25 MiB import limit."},
    {"source_unreadable", "The selected CSV could not be read."},
    {"binary_source", "The selected source does not appear to be a text CSV."},
    {"truncated_bom", "The selected CSV ended inside its encoding marker."},
    {"invalid_encoding", "The selected CSV contains invalid encoded text."},
}};
}

CsvDecodeException::CsvDecodeException(QString code, QString userMessage)
    : HalvyraError(std::move(code)), _userMessage(std::move(userMessage))
{
}

CsvDecodeException CsvDecodeException::forCode(const QString& code)
{
    for (const auto& [c, m] : kMessages) {
        if (code == QLatin1String(c))
            return CsvDecodeException(code, QString::fromUtf8(m));
    }
    // An unlisted code is kept as given and gets the general sentence, so the lookup has no
    // failure result of its own.
    return CsvDecodeException(code, QStringLiteral("The selected CSV could not be read."));
}

QString CsvDecodeException::toString() const
{
    return QStringLiteral("CsvDecodeException(") + code() + QStringLiteral("): ") + _userMessage;
}
