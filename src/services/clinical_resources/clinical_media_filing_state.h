#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"

#include <QString>
#include <QStringList>
#include <optional>

// The stored state of a filing intent. The first four are pending; filed and conflict are final.
enum class ClinicalMediaFilingState { prepared, sealing, sealed, metadataUnknown, filed, conflict };

// How an intent compares with the stored clinical resource: ClinicalMediaMetadataState of the
// lifecycle vocabulary.

class ClinicalMediaFilingStates {
public:
    ClinicalMediaFilingStates() = delete;

    static QString storage(ClinicalMediaFilingState state);
    static std::optional<ClinicalMediaFilingState> fromStorage(const QString& text);
    static bool isPending(ClinicalMediaFilingState state);
    // "prepared", "sealing", "sealed", "metadata_unknown".
    static QStringList pendingStorage();
    static QString metadataName(ClinicalMediaMetadataState state);  // "exact", "absent", "conflict"
};
