#pragma once

#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_canonical_export_providers.h"
#include "services/clinical_resources/clinical_resource_handler_registry.h"
#include "services/clinical_resources/clinical_resource_lifecycle_handler_catalog.h"
#include "services/dental/dental_lifecycle_routines.h"
#include "services/sync/sync_entity_type.h"

#include <QString>
#include <any>
#include <functional>
#include <memory>
#include <optional>

// The production lifecycle handler catalogue: for every handler id that the foundation
// tables name, the handler of its capability whose provider is the routine doing the work.
class DentalClinicalResourceReaders {
public:
    using ProviderFactory = std::function<std::any()>;

    // ClinicalLifecycleCoverageException from the catalogue builder; ArgumentError
    // "validator_provider_signature" or "media_provider_signature" from a routine of the wrong shape.
    static ClinicalResourceLifecycleHandlerCatalog lifecycleHandlerCatalog(
        const std::any& backupProvider, const ClinicalCanonicalExportProviderSet& exports,
        const DentalLifecycleRoutines& routines = DentalLifecycleRoutines::current());

    // One reference of a capability other than scope and reader (ArgumentError
    // "scope_requires_typed_scope_handler", "reader_requires_typed_reader_handler"): validators
    // and media tests are produced now and must have their shape; a bound calls its factory
    // whenever it is read (ArgumentError "bounds_provider_signature" for a non-integer); the
    // other capabilities keep the factory itself as their provider.
    static ClinicalResourceLifecycleHandlerReference referenceFor(ClinicalResourceLifecycleCapability capability,
                                                                  const QString& handlerId, const ProviderFactory& factory);

    // The scope value of a canonical payload: the scope fields ("a/b/c"), trimmed and
    // joined with "|"; nothing without scope fields. FormatError "Missing <type> scope field <field>."
    // for an empty field (a clinical resource's empty patient_id is left out instead).
    static std::optional<QString> canonicalScopeValue(SyncEntityType type, const std::optional<QString>& scopeFields,
                                                      const JsonObject& payload);
    // The sync type of a canonical entry ("batch_manifest" and unknown texts: none).
    static std::optional<SyncEntityType> canonicalEntityType(const QString& entityType);
    static ClinicalCanonicalWriter canonicalWriterFor(SyncEntityType type);

    // The dental admission chain: the admissions of the dental families in their fixed order
    // (core, inventory, imaging, periodontal exam and prevention, lab case, implant, endodontic,
    // prosthodontic, paediatric, screening, surgical, pathology, provider profile, provider
    // schedule, operatory, finance estimate, financial event, relationships, orthodontic), the
    // first rejection code deciding; none admits. An envelope that did not decode is refused
    // "dental_core_envelope_invalid". A family whose admission this build does not
    // have is passed over, as before the chain existed; the role-bundle admission is never part
    // of it. Catches nothing.
    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    // The owners of the chain, in order.
    static const QStringList& admissionChainOwners();

    // The registry over the catalogue of this build (the database backup provider and the
    // export providers as they stand).
    static std::shared_ptr<const ClinicalResourceHandlerRegistry> productionRegistry();
};
