/*
 * Converts filing states to and from their stored texts and tells pending states from final ones.
 * The conversions share one name table indexed by the enum's numeric value.
 */
#include "services/clinical_resources/clinical_media_filing_state.h"

namespace {
// The order must follow the enum's declaration: metadataUnknown is 3 and so reads
// "metadata_unknown". A new state also needs the loop bound in fromStorage raised.
const char* const kNames[] = {"prepared", "sealing", "sealed", "metadata_unknown", "filed", "conflict"};
}  // namespace

QString ClinicalMediaFilingStates::storage(ClinicalMediaFilingState state)
{
    return QLatin1String(kNames[int(state)]);
}

std::optional<ClinicalMediaFilingState> ClinicalMediaFilingStates::fromStorage(const QString& text)
{
    for (int i = 0; i < 6; ++i) {
        if (text == QLatin1String(kNames[i]))
            return ClinicalMediaFilingState(i);
    }
    return std::nullopt;
}

bool ClinicalMediaFilingStates::isPending(ClinicalMediaFilingState state)
{
    return state != ClinicalMediaFilingState::filed && state != ClinicalMediaFilingState::conflict;
}

// Must list the same states that isPending accepts, since neither is derived from the other.
QStringList ClinicalMediaFilingStates::pendingStorage()
{
    return {QStringLiteral("prepared"), QStringLiteral("sealing"), QStringLiteral("sealed"),
            QStringLiteral("metadata_unknown")};
}

QString ClinicalMediaFilingStates::metadataName(ClinicalMediaMetadataState state)
{
    switch (state) {
    case ClinicalMediaMetadataState::exact: return QStringLiteral("exact");
    case ClinicalMediaMetadataState::absent: return QStringLiteral("absent");
    case ClinicalMediaMetadataState::conflict: break;
    }
    return QStringLiteral("conflict");
}
