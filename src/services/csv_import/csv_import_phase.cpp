#include "services/csv_import/csv_import_phase.h"

#include <array>

namespace {
constexpr std::array<const char*, 10> kNames = {"selecting", "analyzing", "awaitingMapping", "staging",  "preview",
                                                "readyToCommit", "finalizing", "complete", "cancelled", "failed"};
}

QString CsvImportPhaseNames::name(CsvImportPhase phase)
{
    return QString::fromLatin1(kNames[static_cast<std::size_t>(phase)]);
}

std::optional<CsvImportPhase> CsvImportPhaseNames::fromName(const QString& name)
{
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == QLatin1String(kNames[i]))
            return static_cast<CsvImportPhase>(i);
    }
    return std::nullopt;
}
