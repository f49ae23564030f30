#pragma once

#include "services/clinical_resources/clinical_canonical_type_dictionary_entry.h"
#include "services/clinical_resources/clinical_resource_schema_dictionary_entry.h"

#include <QList>

// The built-in lifecycle tables: the ten synced entity types and the 37 versions of the
// dental resource schemas, in their fixed order. (The 26 projections they name are in
// ClinicalResourceProjectionOwnershipCatalog.) Constants: built once, never edited.
class ClinicalResourceFoundationTables {
public:
    static const QList<ClinicalCanonicalTypeDictionaryEntry>& canonicalTypes();
    static const QList<ClinicalResourceSchemaDictionaryEntry>& resourceSchemas();
};
