#pragma once

#include "services/dental/core/dental_procedure_definition.h"

#include <QList>

// The clinic's dental procedure catalogue: the twelve seeds and at most 512 procedures of the
// clinic's own, sorted active first, then by category, name (both compared in lower case) and
// id. FormatErrors: "dental_procedure_catalog_version_invalid",
// "dental_procedure_catalog_entries_invalid", "dental_procedure_id_duplicate",
// "dental_procedure_code_duplicate" (two active procedures whose codes differ at most in case).
class DentalProcedureCatalog {
public:
    static constexpr int MaxCustomDefinitions = 512;
    static constexpr int maximumDefinitions = 12 + MaxCustomDefinitions;

    explicit DentalProcedureCatalog(const QList<DentalProcedureDefinition>& definitions, int version = 1);

    int version() const { return 1; }
    const QList<DentalProcedureDefinition>& definitions() const { return _definitions; }
    // A catalogue with every seed whose id is missing added; stored seeds keep their values.
    DentalProcedureCatalog mergeMissingSeeds() const;

    bool operator==(const DentalProcedureCatalog&) const = default;

private:
    QList<DentalProcedureDefinition> _definitions;
};

class DentalProcedureCatalogSeeds {
public:
    DentalProcedureCatalogSeeds() = delete;
    static const QList<DentalProcedureDefinition>& seeds();
    static bool isSeedId(const QString& id);
};
