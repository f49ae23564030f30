#pragma once

#include "services/clinical_resources/dental_vocabulary.h"
#include "services/dental/core/dental_procedure_catalog.h"

#include <QString>

struct DentalProcedureCatalogLoadResult {
    DentalProcedureCatalogLoadStatus status;
    DentalProcedureCatalog catalog;
};

// The stored form of the catalogue (shared setting "dental_procedure_catalog_v1"): canonical
// compact JSON, keys sorted, of {"procedures":[...],"version":1}, each procedure with exactly its
// nine keys, at most 131,072 bytes. A load always yields a usable catalogue: a value that cannot
// be read gives the seeds with the reason as its status.
class DentalProcedureCatalogCodec {
public:
    static constexpr qsizetype MaxStoredBytes = 131'072;
    static constexpr std::int64_t MaxStructuralTokens = 16'384;

    DentalProcedureCatalogCodec() = delete;

    static DentalProcedureCatalogLoadResult decodeStored(const QString& text);
    static bool isCanonicalSupported(const QString& text);
    // The stored text of a catalogue.
    static QString encode(const DentalProcedureCatalog& catalog);
};
