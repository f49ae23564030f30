/*
 * Builds the handler references from which the clinical resource registry is made: a reference
 * joins a capability, a handler class name, an id and a provider held as std::any.
 * productionRegistry fetches the backup provider and the export set and hands them to
 * lifecycleHandlerCatalog, which collects reader, scope, canonical-type and resource bindings in
 * one list. Routines that belong to other services arrive through DentalLifecycleRoutines, looked
 * up by owner name or by field. As providers are type-erased, the exact type put into the std::any
 * is part of the contract with whoever takes it out. validateDecoded stands beside the catalogue:
 * it runs the admission checks directly, in a fixed order.
 */
#include "services/dental/dental_clinical_resource_readers.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_canonical_lifecycle_policies.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"
#include "services/clinical_resources/clinical_resource_projection_ownership_catalog.h"
#include "services/clinical_resources/clinical_resource_projection_rebuilder.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/clinical_search/clinical_search_projection_rebuilder.h"
#include "services/backup/local_db_clinical_database_backup_restore.h"
#include "services/media/clinical_media_store.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_payload_contracts.h"

namespace {

using C = ClinicalResourceLifecycleCapability;
using Reference = ClinicalResourceLifecycleHandlerReference;
using Handler = ClinicalResourceLifecycleHandler;

// Shared by the canonical bounds and the resource bounds, so a change here moves both. The 64-bit
// type matters too: the value travels through a std::any, and referenceFor unpacks it by exact
// type.
constexpr std::int64_t EveryBound = 262'144;

// The provider must have its final type when it arrives here, since std::any_cast matches types
// exactly and does not convert. That is why the callers wrap their lambdas in named aliases such
// as CanonicalScope: a bare lambda would be stored under its own unnamed type, and a cast to the
// alias would fail.
Reference bind(C capability, const char* handlerClass, const QString& id, std::any provider)
{
    return {id, Handler(capability, QString::fromLatin1(handlerClass), std::move(provider))};
}

// Differs from bind in what it is given: a resolver that returns the provider as a std::any, not
// the provider itself.
Reference bindFixed(C capability, const char* handlerClass, const QString& id, Handler::Resolver resolver)
{
    return {id, Handler::fixed(capability, QString::fromLatin1(handlerClass), std::move(resolver))};
}

// Class names for the resource bindings made by referenceFor. There is no default label, so a
// compiler that checks switches can point at a capability without a case. Scope and reader give an
// empty name, which is never bound because referenceFor throws for both.
const char* resourceHandlerClass(C capability)
{
    switch (capability) {
    case C::validator: return "ClinicalResourceValidatorHandler";
    case C::writer: return "ClinicalResourceWriterHandler";
    case C::exportCapability: return "ClinicalResourceExportHandler";
    case C::backupRestore: return "ClinicalResourceBackupRestoreHandler";
    case C::retention: return "ClinicalResourceRetentionHandler";
    case C::erasure: return "ClinicalResourceErasureHandler";
    case C::media: return "ClinicalResourceMediaHandler";
    case C::bounds: return "ClinicalResourceBoundsHandler";
    case C::projection: return "ClinicalResourceProjectionHandler";
    case C::scope:
    case C::reader: break;
    }
    return "";
}

// One shared test, created on first use. It is declared as ClinicalMediaSealTest, not as a lambda,
// because the media branch of referenceFor casts to that type. Putting the reference into a
// std::any stores a copy.
const ClinicalMediaSealTest& mediaSealTest()
{
    static const ClinicalMediaSealTest test = [](const QString& path) { return ClinicalMediaStore::shouldSeal(path); };
    return test;
}

// The support list is moved into the closure, so the returned function does not depend on the
// caller's list. A new codec is built on each call, and callers therefore share no codec object.
std::function<ClinicalResourceCodec()> codecOver(QList<ClinicalResourceSupport> supports)
{
    return [supports = std::move(supports)] { return ClinicalResourceCodec(supports); };
}

// Copies a support entry but narrows its versions to the one given, so that a reader's codec is
// built for the single version named in its id.
ClinicalResourceSupport supportOfVersion(const ClinicalResourceSupport& support, std::int64_t version)
{
    return ClinicalResourceSupport(support.moduleId(), support.schemaName(), {version}, support.eventKinds(),
                                   support.maxCollectionItems(), support.longStringFields());
}

// One reader per supported (module, schema, version), keyed by that key.
void appendReaderBindings(QList<Reference>& out)
{
    // A support entry for dental.core and dental.image_metadata.v1 with versions 1 and 2 would
    // give two readers, with ids ending in |1 and |2. A version added to the support table gets
    // its reader here without further code.
    for (const ClinicalResourceSupport& support : ClinicalResourceSupport::dentalSupportTable())
        for (const std::int64_t version : support.versions())
            out << bind(C::reader, "ClinicalResourceReaderHandler",
                        support.moduleId() + u'|' + support.schemaName() + u'|' + QString::number(version),
                        codecOver({supportOfVersion(support, version)}));
}

// Scope ids are bound to two kinds of provider under two handler classes: a codec factory for the
// exact patient scope, and an owner's validator routine for the others. Code that unpacks a scope
// provider has to go by the handler class.
void appendScopeBindings(QList<Reference>& out, const DentalLifecycleRoutines& routines)
{
    out << bind(C::scope, "ClinicalResourceScopeCodecHandler", QStringLiteral("patient-scope-exact-v1"),
                codecOver(ClinicalResourceSupport::dentalSupportTable()));
    // Pairs of scope id and routine owner. An owner may stand for several scopes, as
    // InventoryResourceAdmission does for three. The owner text is the key passed to
    // routines.validator, so it must match the name under which the routine is held.
    const std::pair<const char*, const char*> scoped[] = {
        {"provider-scope-exact-v1", "ProviderScheduleAdmission"},
        {"patient-experience-household-scope-v1", "PatientExperienceAdmission"},
        {"patient-experience-financial-scope-v1", "PatientExperienceAdmission"},
        {"stock-item-scope-exact-v1", "InventoryResourceAdmission"},
        {"stock-location-scope-exact-v1", "InventoryResourceAdmission"},
        {"clinic-scope-exact-v1", "ClinicalResourceClinicScopePolicy"},
        {"stock-item-optional-patient-scope-v1", "InventoryResourceAdmission"},
    };
    for (const auto& [id, owner] : scoped)
        out << bind(C::scope, "ClinicalResourceScopeHandler", QString::fromLatin1(id),
                    routines.validator(QString::fromLatin1(owner)));
}

// Knows the same ten types as canonicalExportProvider, and the two must be extended together. A
// type missing here gets an empty class name rather than an error. The returned pointers refer to
// string literals and stay valid.
const char* canonicalExportClass(const QString& type)
{
    static const QHash<QString, const char*> classes{
        {QStringLiteral("clinical_resource"), "ClinicalCanonicalResourceExportHandler"},
        {QStringLiteral("patient_erasure"), "ClinicalCanonicalPatientErasureExportHandler"},
        {QStringLiteral("setting"), "ClinicalCanonicalSettingExportHandler"},
        {QStringLiteral("batch_manifest"), "ClinicalCanonicalBatchExportHandler"},
        {QStringLiteral("patient"), "ClinicalCanonicalPatientStructuredExportHandler"},
        {QStringLiteral("bill"), "ClinicalCanonicalBillStructuredExportHandler"},
        {QStringLiteral("appointment"), "ClinicalCanonicalAppointmentStructuredExportHandler"},
        {QStringLiteral("document"), "ClinicalCanonicalDocumentWithMediaExportHandler"},
        {QStringLiteral("rating"), "ClinicalCanonicalRatingStructuredExportHandler"},
        {QStringLiteral("message_log"), "ClinicalCanonicalMessageLogStructuredExportHandler"},
    };
    return classes.value(type, "");
}

// Picks the provider that belongs to the class name chosen above. A type that is not listed gives
// an empty std::any, and the binding is still made.
std::any canonicalExportProvider(const QString& type, const ClinicalCanonicalExportProviderSet& e)
{
    if (type == u"clinical_resource") return e.canonicalResources;
    if (type == u"patient_erasure") return e.patientErasureBarriers;
    if (type == u"setting") return e.sharedSettings;
    if (type == u"batch_manifest") return e.batchManifests;
    if (type == u"patient") return e.patients;
    if (type == u"bill") return e.bills;
    if (type == u"appointment") return e.appointments;
    if (type == u"document") return e.documents;
    if (type == u"rating") return e.ratings;
    if (type == u"message_log") return e.messageLogs;
    return {};
}

// An unknown policy id does not stop the catalogue from being built. It gets a provider that
// throws StateError when the bound is asked for, so the failure shows at first use and not at
// start.
ClinicalBoundsProvider canonicalBoundsFor(const QString& policyId)
{
    static const QStringList known{
        QStringLiteral("patient-v1"),          QStringLiteral("bill-v1"),
        QStringLiteral("appointment-v1"),      QStringLiteral("document-v1"),
        QStringLiteral("rating-v1"),           QStringLiteral("message-log-v1"),
        QStringLiteral("clinical-resource-v1"), QStringLiteral("patient-erasure-barrier-v1"),
        QStringLiteral("shared-setting-v1"),   QStringLiteral("batch-manifest-v1")};
    if (known.contains(policyId))
        return [] { return EveryBound; };
    return []() -> std::int64_t { throw StateError(QStringLiteral("unsupported_canonical_bounds_policy")); };
}

using CanonicalScope = std::function<std::optional<QString>(const JsonObject& payload)>;
using CanonicalValidator =
    std::function<SyncStoredRow(SyncAction action, const JsonObject& payload, std::int64_t schemaVersion)>;
using ResourceProjectionRebuild = std::function<void(Database& db, const ClinicalResourceProjectionState& state,
                                                     const ClinicalResourceProjectionRebuilder::Builder& builder)>;
using SearchProjectionRebuild = std::function<void(Database& db)>;
using ProjectionDispatcherFactory = std::function<std::optional<ClinicalResourceProjectionDispatcher>(
    ClinicalResourceProjectionDispatcher::Decode decode, int pageSize, const QSet<QString>& tenantNamespaces)>;
using RetentionDecision = std::function<ClinicalCanonicalRetentionDecision()>;
using ErasureDecision = std::function<ClinicalCanonicalErasureDecision()>;
using MediaPolicy = std::function<bool(const SyncStoredRow& row, const QList<ClinicalResourceSchemaMediaFields>& schemas)>;

// Binds the canonical types. Ids have the form prefix|capability|detail, built from the dictionary
// entry. Export, backup, retention, bounds and erasure are bound for each entry; scope, validator,
// projection, media and writer depend on what the entry is or declares.
void appendCanonicalBindings(QList<Reference>& out, const ClinicalCanonicalExportProviderSet& exports,
                             const std::any& backupProvider, const DentalLifecycleRoutines& routines)
{
    for (const ClinicalCanonicalTypeDictionaryEntry& entry : ClinicalResourceHandlerRegistry::foundationCanonicalTypes()) {
        const QString p = entry.handlerPrefix();
        // Empty for batch_manifest and for a type name that SyncEntityType does not know. This
        // decides below whether domain scope and validator providers are bound, and whether a
        // writer is possible at all.
        const std::optional<SyncEntityType> s = DentalClinicalResourceReaders::canonicalEntityType(entry.entityType);
        // An entry without a patient key column still gets a scope id, ending in |scope|none. The
        // validator id carries the writer's handler id as its detail, so it differs from the
        // writer id below only in the middle word.
        const QString scopeId = p + QStringLiteral("|scope|") + entry.patientKeyColumn.value_or(QStringLiteral("none"));
        const QString validatorId = p + QStringLiteral("|validator|") + entry.writerHandlerId;
        // The providers run long after this loop has moved on, so the closures hold their own
        // copies of the entity type and the key columns and no reference to the entry.
        if (s) {
            const SyncEntityType type = *s;
            out << bind(C::scope, "ClinicalCanonicalScopeHandler", scopeId,
                        CanonicalScope([type, scopeFields = entry.patientKeyColumn](const JsonObject& payload) {
                            return DentalClinicalResourceReaders::canonicalScopeValue(type, scopeFields, payload);
                        }));
            out << bind(C::validator, "ClinicalCanonicalValidatorHandler", validatorId,
                        CanonicalValidator([type](SyncAction action, const JsonObject& payload, std::int64_t version) {
                            return SyncPayloadContracts::decodeForStorage(action, type, payload, version);
                        }));
        } else if (entry.entityType == u"batch_manifest") {
            // A manifest gets both references under its ids, but calling either provider throws
            // FormatError: it has no domain scope and is not a domain event. The explicit return
            // types are needed, because a lambda that only throws would deduce void and would not
            // convert to the alias.
            out << bind(C::scope, "ClinicalCanonicalScopeHandler", scopeId,
                        CanonicalScope([](const JsonObject&) -> std::optional<QString> {
                            throw FormatError(QStringLiteral("batch_manifest_has_no_domain_scope"));
                        }));
            // The version is part of the refusal code: version 1 gives
            // batch_manifest_not_domain_event_v1.
            out << bind(C::validator, "ClinicalCanonicalValidatorHandler", validatorId,
                        CanonicalValidator([](SyncAction, const JsonObject&, std::int64_t version) -> SyncStoredRow {
                            throw FormatError(QStringLiteral("batch_manifest_not_domain_event_v") + QString::number(version));
                        }));
        }
        // Class name and provider come from two separate lookups on the same entity type, and the
        // handler is consistent only while both know that type.
        out << bind(C::exportCapability, canonicalExportClass(entry.entityType),
                    p + QStringLiteral("|export|") + clinicalValueName(entry.exportStrategy),
                    canonicalExportProvider(entry.entityType, exports));
        // This projection is chosen by entity type and the next one by strategy, so an entry can
        // get both; their ids differ in the last part. The rebuilder is made anew for each call,
        // around the database and builder passed in.
        if (entry.entityType == u"clinical_resource")
            out << bindFixed(C::projection, "ClinicalCanonicalProjectionBoundaryHandler",
                             p + QStringLiteral("|projection|rebuildResourceProjections"), [] {
                                 return std::any(ResourceProjectionRebuild(
                                     [](Database& db, const ClinicalResourceProjectionState& state,
                                        const ClinicalResourceProjectionRebuilder::Builder& builder) {
                                         ClinicalResourceProjectionRebuilder(db, builder).rebuild(state);
                                     }));
                             });
        // Rebuilds the search projection of the database passed in, with the strict patient text
        // decoder handed over as a function pointer.
        if (entry.projectionStrategy == ClinicalProjectionStrategy::rebuildSearch)
            out << bindFixed(C::projection, "ClinicalCanonicalSearchProjectionHandler",
                             p + QStringLiteral("|projection|rebuildSearch"), [] {
                                 return std::any(SearchProjectionRebuild([](Database& db) {
                                     ClinicalSearchProjectionRebuilder(
                                         db, &ClinicalSearchProjectionRebuilder::strictPatientTextDecoder)
                                         .rebuildSearch();
                                 }));
                             });
        // Entries that name no media reference fields get no media reference at all, rather than
        // one that answers no.
        if (!entry.mediaReferenceFields.isEmpty())
            out << bind(C::media, "ClinicalResourceMediaHandler", p + QStringLiteral("|media"), mediaSealTest());
        // The same provider is bound under each entry's own id, as the backup works on the
        // database and not on a single type.
        out << bind(C::backupRestore, "ClinicalCanonicalDatabaseBackupRestoreHandler",
                    p + QStringLiteral("|backup|encryptedDatabase"), backupProvider);
        // The patient policy is answered by a service routine, the other strategies by a fixed
        // lifecycle policy. The two providers have different types, and the handler class name
        // tells them apart.
        if (entry.retentionStrategy == ClinicalRetentionStrategy::patientPolicy) {
            // The resolver captures the routine by value, because routines is a reference
            // parameter that may be gone by the time the resolver runs.
            const std::any status = DentalLifecycleRoutines::orPending(routines.retentionStatusForDatabase,
                                                                       QStringLiteral("RetentionService.statusForDatabase"));
            out << bindFixed(C::retention, "ClinicalCanonicalRetentionHandler",
                             p + QStringLiteral("|retention|patientPolicy"), [status] { return status; });
        } else {
            const ClinicalRetentionStrategy strategy = entry.retentionStrategy;
            out << bind(C::retention, "ClinicalCanonicalRetentionPolicyHandler",
                        p + QStringLiteral("|retention|") + clinicalValueName(strategy),
                        RetentionDecision([strategy] { return ClinicalCanonicalLifecyclePolicies::retentionFor(strategy); }));
        }
        out << bind(C::bounds, "ClinicalCanonicalBoundsHandler", p + QStringLiteral("|bounds|") + entry.boundsPolicyId,
                    canonicalBoundsFor(entry.boundsPolicyId));
        const QString erasureId = p + QStringLiteral("|erasure|") + clinicalValueName(entry.erasureStrategy);
        // Types erased through the patient erasure routine. Of the ten types known to the export
        // lookup this leaves patient_erasure, setting and batch_manifest, for which the provider
        // returns a policy decision instead of performing an erasure.
        static const QStringList patientBound{QStringLiteral("patient"),     QStringLiteral("bill"),
                                              QStringLiteral("appointment"), QStringLiteral("document"),
                                              QStringLiteral("rating"),      QStringLiteral("message_log"),
                                              QStringLiteral("clinical_resource")};
        if (patientBound.contains(entry.entityType)) {
            out << bind(C::erasure, "ClinicalCanonicalErasureHandler", erasureId,
                        DentalLifecycleRoutines::orPending(routines.patientErasure, QStringLiteral("PatientErasure.erase")));
        } else {
            const ClinicalErasureStrategy strategy = entry.erasureStrategy;
            out << bind(C::erasure, "ClinicalCanonicalErasurePolicyHandler", erasureId,
                        ErasureDecision([strategy] { return ClinicalCanonicalLifecyclePolicies::erasureFor(strategy); }));
        }
        // A writer needs a table to write to and a domain entity type to check records against.
        // batch_manifest has no such type, so it gets no writer whatever its table.
        if (entry.tableName && s)
            out << bind(C::writer, "ClinicalCanonicalWriterHandler",
                        p + QStringLiteral("|writer|") + entry.writerHandlerId,
                        DentalClinicalResourceReaders::canonicalWriterFor(*s));
    }
}

// The resource validators: (handler ids, owner of the routine).
const QList<std::pair<QStringList, QString>>& validatorRows()
{
    // Built once, on first use, and returned by reference afterwards. Ids in one row share one
    // routine: the inventory row binds four ids to InventoryResourceAdmission. The owner is a
    // lookup key and not a class used here.
    static const QList<std::pair<QStringList, QString>> rows = [] {
        const auto row = [](std::initializer_list<const char*> ids, const char* owner) {
            QStringList list;
            for (const char* id : ids)
                list << QString::fromLatin1(id);
            return std::pair<QStringList, QString>(list, QString::fromLatin1(owner));
        };
        return QList<std::pair<QStringList, QString>>{
            row({"role-bundle-law-v1"}, "DentalRoleBundleAdmission"),
            row({"provider-profile-law-v1"}, "ProviderProfileAdmission"),
            row({"provider-schedule-law-v1"}, "ProviderScheduleAdmission"),
            row({"operatory-law-v1"}, "OperatoryAdmission"),
            row({"finance-estimate-writer-v1-reader-only-writer-gated"}, "FinanceEstimateLifecycle"),
            row({"financial-event-reader-only-writer-gated"}, "FinancialEventLifecycle"),
            row({"patient-experience-relationship-law-v1-reader-only-writer-gated",
                 "patient-experience-guardian-law-v1-reader-only-writer-gated",
                 "patient-experience-financial-law-v1-reader-only-writer-gated"},
                "PatientExperienceAdmission"),
            row({"dental-core-writer-gated-v1"}, "DentalCoreInboundAdmission"),
            row({"imaging-metadata-reader-only-writer-gated"}, "ImagingResourceAdmission"),
            row({"inventory-item-reader-only-writer-gated", "inventory-location-reader-only-writer-gated",
                 "inventory-supplier-reader-only-writer-gated", "inventory-movement-reader-only-writer-gated"},
                "InventoryResourceAdmission"),
            row({"periodontal-prevention-reader-only-writer-gated", "periodontal-risk-reader-only-writer-gated"},
                "PeriodontalPreventionCodec"),
            row({"periodontal-exam-reader-only-writer-gated"}, "PeriodontalExamCodec"),
            row({"endodontic-visit-law-v1"}, "EndodonticAdmission"),
            row({"implant-event-law-v1"}, "ImplantAdmission"),
            row({"lab-case-transition-law-v1"}, "LabCaseAdmission"),
            row({"orthodontic-event-law-v1"}, "OrthodonticAdmission"),
            row({"paediatric-visit-law-v1"}, "PaediatricAdmission"),
            row({"screening-batch-law-v1"}, "ScreeningBatchAdmission"),
            row({"pathology-case-law-v1"}, "PathologyAdmission"),
            row({"prosthodontic-stage-law-v1"}, "ProsthodonticAdmission"),
            row({"surgical-event-law-v1"}, "SurgicalAdmission"),
        };
    }();
    return rows;
}

// Binds several ids to one factory. Going through referenceFor keeps its type checks in force; for
// validators and media tests the factory is called once per id while the list is being built.
void appendBindings(QList<Reference>& out, C capability, const QStringList& ids,
                    const DentalClinicalResourceReaders::ProviderFactory& factory)
{
    for (const QString& id : ids)
        out << DentalClinicalResourceReaders::referenceFor(capability, id, factory);
}

QStringList latin1List(std::initializer_list<const char*> ids)
{
    QStringList list;
    for (const char* id : ids)
        list << QString::fromLatin1(id);
    return list;
}

// Null and a string of blanks both become empty text, which canonicalScopeValue takes as a missing
// field. Other values use their JSON text, so the number 42 becomes "42" and gives the same scope
// as the string "42".
QString scopeText(const JsonValue& value)
{
    switch (value.type()) {
    case JsonValue::Type::Null:
        return {};
    case JsonValue::Type::String:
        return TextUtils::trim(value.toString());
    default:
        return TextUtils::trim(QString::fromUtf8(JsonWriter::write(value)));
    }
}

} // namespace

// Makes one resource binding from a factory, and treats the factory in three ways. For validators
// and media it is called at once and its product is stored, so a wrong type fails while the
// catalogue is built. For bounds it is wrapped and called at each request. For the remaining
// capabilities the factory itself is stored uncalled, and the consumer has to call it to reach the
// routine.
ClinicalResourceLifecycleHandlerReference DentalClinicalResourceReaders::referenceFor(
    ClinicalResourceLifecycleCapability capability, const QString& handlerId, const ProviderFactory& factory)
{
    const char* handlerClass = resourceHandlerClass(capability);
    switch (capability) {
    // Scope and reader providers need a handler class of their own, so they are bound directly
    // with bind; asking for them here is a programming error.
    case C::scope:
        throw ArgumentError(QStringLiteral("capability"), QStringLiteral("scope_requires_typed_scope_handler"));
    case C::reader:
        throw ArgumentError(QStringLiteral("capability"), QStringLiteral("reader_requires_typed_reader_handler"));
    case C::validator: {
        const std::any produced = factory();
        // The pointer form of any_cast gives null on a type mismatch instead of throwing. The
        // second test catches a function object of the right type that holds no target. Both cases
        // end in the same ArgumentError.
        const auto* validator = std::any_cast<ClinicalResourceValidator>(&produced);
        if (!validator || !*validator)
            throw ArgumentError(QStringLiteral("provider"), QStringLiteral("validator_provider_signature"));
        return bind(capability, handlerClass, handlerId, *validator);
    }
    case C::media: {
        const std::any produced = factory();
        const auto* test = std::any_cast<ClinicalMediaSealTest>(&produced);
        if (!test || !*test)
            throw ArgumentError(QStringLiteral("provider"), QStringLiteral("media_provider_signature"));
        return bind(capability, handlerClass, handlerId, *test);
    }
    // A wrong product type shows only when the bound is requested, unlike the validator and media
    // cases.
    case C::bounds:
        return bind(capability, handlerClass, handlerId, ClinicalBoundsProvider([factory]() -> std::int64_t {
                        const std::any produced = factory();
                        if (const auto* bound = std::any_cast<std::int64_t>(&produced))
                            return *bound;
                        // A factory that returns a plain integer literal puts an int into the
                        // std::any, which the 64-bit cast above does not match. Both types are
                        // therefore accepted, and an int is widened.
                        if (const auto* bound = std::any_cast<int>(&produced))
                            return *bound;
                        throw ArgumentError(QStringLiteral("provider"), QStringLiteral("bounds_provider_signature"));
                    }));
    // Listed without a check of their own; they leave the switch and are bound with the factory as
    // provider.
    case C::writer:
    case C::exportCapability:
    case C::backupRestore:
    case C::retention:
    case C::erasure:
    case C::projection:
        break;
    }
    return bind(capability, handlerClass, handlerId, factory);
}

// Puts the whole catalogue together. Canonical bindings use ids derived from the type dictionary,
// while the resource bindings below use ids written out here. These have to match the ids the
// resource schemas refer to, character for character.
ClinicalResourceLifecycleHandlerCatalog DentalClinicalResourceReaders::lifecycleHandlerCatalog(
    const std::any& backupProvider, const ClinicalCanonicalExportProviderSet& exports,
    const DentalLifecycleRoutines& routines)
{
    QList<Reference> refs;
    appendReaderBindings(refs);
    appendScopeBindings(refs, routines);
    appendCanonicalBindings(refs, exports, backupProvider, routines);
    // The routine is fetched once per row and captured by value, so the ids of a row get copies of
    // the same validator.
    for (const auto& [ids, owner] : validatorRows()) {
        const ClinicalResourceValidator validator = routines.validator(owner);
        appendBindings(refs, C::validator, ids, [validator] { return std::any(validator); });
    }
    // Same handler class and provider as the canonical clinical_resource export, under the id
    // shared by the resource schemas. The backup binding that follows reuses backupProvider in the
    // same way.
    refs << bind(C::exportCapability, "ClinicalCanonicalResourceExportHandler",
                 QString::fromUtf16(ClinicalResourceSchemaDictionaryEntry::ExportCodecId), exports.canonicalResources);
    refs << bind(C::backupRestore, "ClinicalCanonicalDatabaseBackupRestoreHandler",
                 QString::fromUtf16(ClinicalResourceSchemaDictionaryEntry::BackupRestoreId), backupProvider);
    // One retention routine answers for all five policy ids, so the id alone does not change what
    // is run.
    const std::any retention = DentalLifecycleRoutines::orPending(routines.retentionPolicy,
                                                                  QStringLiteral("RetentionService.policy"));
    appendBindings(refs, C::retention,
                   latin1List({"patient-clinical-resource-v1", "clinic-operational-resource-v1", "clinic-ledger-resource-v1",
                               "financial-policy-v1", "patient-experience-retention-v1"}),
                   [retention] { return retention; });
    // This is the routine also bound for the patient-bound canonical types. It goes through
    // referenceFor here, so the stored provider is a factory returning it and not the routine
    // itself.
    const std::any erase = DentalLifecycleRoutines::orPending(routines.patientErasure, QStringLiteral("PatientErasure.erase"));
    const std::any chunks = DentalLifecycleRoutines::orPending(routines.patientExperienceErasureChunks,
                                                               QStringLiteral("PatientExperienceErasurePlanner.chunks"));
    const std::any screening = DentalLifecycleRoutines::orPending(routines.screeningBatchErasurePolicy,
                                                                  QStringLiteral("ScreeningBatchErasurePolicy"));
    appendBindings(refs, C::erasure, {QStringLiteral("exact-clinical-resource-patient-id-v1")}, [erase] { return erase; });
    appendBindings(refs, C::erasure, {QStringLiteral("patient-experience-patient-tombstone-v1")},
                   [chunks] { return chunks; });
    // The function pointer is wrapped in MediaPolicy so that the std::any holds the named function
    // type and not a raw pointer type.
    appendBindings(refs, C::erasure, {QStringLiteral("preserve-clinic-operational-metadata-v1")},
                   [] { return std::any(MediaPolicy(&ClinicalResourceErasureMediaPolicy::mayCarryUnresolvedMedia)); });
    appendBindings(refs, C::erasure,
                   latin1List({"screening-scrub-on-settle-v1", "screening-preserve-clinic-events-v1"}),
                   [screening] { return screening; });
    // These ids have the module|schema|version form of the reader ids. A new schema version that
    // carries media needs its own entry here, since version 1 in the id does not cover version 2.
    appendBindings(refs, C::media,
                   latin1List({"dental.core|dental.image_metadata.v1|1", "dental.imaging_advanced|dental.imaging_instance.v1|1",
                               "dental.providers|dental.provider_profile.v1|1"}),
                   [] { return std::any(mediaSealTest()); });
    // The bounds policies differ in name only: the factory returns the same limit for each id. To
    // give one policy its own limit, take its id out of this list and bind it separately.
    appendBindings(
        refs, C::bounds,
        latin1List({"dental-core-v1", "dental-core-image-v1", "dental-role-bundle-v1", "dental-provider-profile-v1",
                    "dental-provider-schedule-v1", "dental-operatory-v1", "finance-estimate-v1", "financial-event-v1",
                    "patient-experience-relationship-v1", "patient-experience-guardian-v1",
                    "patient-experience-financial-v1", "imaging-metadata-reader-v1", "inventory-v1",
                    "periodontal-prevention-reader-v1", "periodontal-risk-reader-v1", "periodontal-exam-reader-v1",
                    "endodontic-event-v1", "implant-event-v1", "lab-case-event-v1", "orthodontic-event-v1",
                    "paediatric-event-v1", "screening-batch-v1", "screening-entry-event-v1", "pathology-case-event-v1",
                    "prosthodontic-event-v1", "surgical-event-v1"}),
        [] { return std::any(EveryBound); });
    // Bound directly because referenceFor would store a ProviderFactory under a different handler
    // class, where this consumer expects a ProjectionDispatcherFactory. Mind the argument order:
    // the alias takes the page size before the tenants, dispatcherFor the other way round.
    refs << bind(C::projection, "ClinicalResourceProjectionDispatcherHandler", QStringLiteral("dental-image-gallery-v1"),
                 ProjectionDispatcherFactory([](ClinicalResourceProjectionDispatcher::Decode decode, int pageSize,
                                                const QSet<QString>& tenants) {
                     return ClinicalResourceProjectionOwnershipCatalog::dispatcherFor(std::move(decode), tenants, pageSize);
                 }));
    return ClinicalResourceLifecycleHandlerCatalog(refs);
}

// Builds the scope text of a payload from key columns separated by slashes, joined with a bar.
// With fields "patient_id/batch_id" and the values " p1 " and 7 the result is "p1|7". No key
// columns gives nullopt, meaning the type has no scope; a missing or blank field otherwise throws
// FormatError.
std::optional<QString> DentalClinicalResourceReaders::canonicalScopeValue(SyncEntityType type,
                                                                         const std::optional<QString>& scopeFields,
                                                                         const JsonObject& payload)
{
    if (!scopeFields)
        return std::nullopt;
    QStringList values;
    for (const QString& field : scopeFields->split(u'/')) {
        const JsonValue* value = payload.find(field);
        const QString text = value ? scopeText(*value) : QString();
        if (text.isEmpty()) {
            // A clinical resource may belong to no patient, so its blank patient_id is skipped and
            // leaves no empty segment. If it is the sole key column, the result is an empty
            // string, which is not the same as nullopt.
            if (type == SyncEntityType::clinicalResource && field == u"patient_id")
                continue;
            throw FormatError(QStringLiteral("Missing ") + type.entityType() + QStringLiteral(" scope field ") + field
                              + u'.');
        }
        values << text;
    }
    return values.join(u'|');
}

// Maps a dictionary type name to the sync entity type. nullopt covers two cases, the manifest,
// which is answered before the search, and an unknown name; appendCanonicalBindings separates them
// by testing the name again.
std::optional<SyncEntityType> DentalClinicalResourceReaders::canonicalEntityType(const QString& entityType)
{
    if (entityType == u"batch_manifest")
        return std::nullopt;
    for (const SyncEntityType type : SyncEntityType::values())
        if (type.entityType() == entityType)
            return type;
    return std::nullopt;
}

// The writer keeps nothing but its type; engine, policy and terminal write come from the caller at
// each call. The type check runs before the engine, so a record sent to the wrong writer is
// refused before the engine sees it.
ClinicalCanonicalWriter DentalClinicalResourceReaders::canonicalWriterFor(SyncEntityType type)
{
    return [type](const ClinicalCanonicalApply& engine, const SyncEventRecord& record, SyncApplyPolicy policy,
                  const ClinicalCanonicalTerminalWrite& terminalWrite) {
        if (record.entityType() != type)
            throw ArgumentError(QStringLiteral("record"), QStringLiteral("canonical_writer_entity_type_mismatch"));
        return engine(record, policy, terminalWrite);
    };
}

// The order is part of the behaviour: validateDecoded asks the owners in this sequence and reports
// the first refusal, so moving a name can change the code returned for a result that several
// owners refuse.
const QStringList& DentalClinicalResourceReaders::admissionChainOwners()
{
    // The finance owners here are FinanceEstimateAdmission and FinancialEventAdmission, while the
    // validator rows name FinanceEstimateLifecycle and FinancialEventLifecycle. They are separate
    // lookup keys, so the two lists cannot be generated from each other.
    static const QStringList owners = latin1List(
        {"DentalCoreInboundAdmission", "InventoryResourceAdmission", "ImagingResourceAdmission", "PeriodontalExamCodec",
         "PeriodontalPreventionCodec", "LabCaseAdmission", "ImplantAdmission", "EndodonticAdmission",
         "ProsthodonticAdmission", "PaediatricAdmission", "ScreeningBatchAdmission", "SurgicalAdmission",
         "PathologyAdmission", "ProviderProfileAdmission", "ProviderScheduleAdmission", "OperatoryAdmission",
         "FinanceEstimateAdmission", "FinancialEventAdmission", "PatientExperienceAdmission", "OrthodonticAdmission"});
    return owners;
}

// Returns the refusal code of the first check that objects, or nullopt when none does.
std::optional<QString> DentalClinicalResourceReaders::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    // The chain is built at the first call and kept for the life of the process. An owner whose
    // routine is absent or empty at that moment is left out, so the routines must be in place
    // before anything is validated.
    static const QList<ClinicalResourceValidator> chain = [] {
        const DentalLifecycleRoutines routines = DentalLifecycleRoutines::current();
        QList<ClinicalResourceValidator> built;
        for (const QString& owner : admissionChainOwners())
            if (const auto it = routines.validators.constFind(owner); it != routines.validators.constEnd() && *it)
                built << *it;
        return built;
    }();
    // The core check comes first and refuses every envelope that did not decode, whatever its
    // module: that is the chain's answer to them.
    if (result.isMalformed())
        return QStringLiteral("dental_core_envelope_invalid");
    // The loop stops at the first code, so later checks do not run on a refused result and may not
    // be relied on for side effects.
    for (const ClinicalResourceValidator& check : chain)
        if (std::optional<QString> code = check(result))
            return code;
    return std::nullopt;
}

// Builds a new catalogue and registry on each call, so a caller that needs them repeatedly should
// keep the returned pointer. The routines argument is left to its default. The catalogue is moved
// into the registry as a shared pointer to const, so it is not changed through the registry
// afterwards.
std::shared_ptr<const ClinicalResourceHandlerRegistry> DentalClinicalResourceReaders::productionRegistry()
{
    const std::any backup = LocalDbClinicalDatabaseBackupRestore::provider();
    auto catalog = std::make_shared<const ClinicalResourceLifecycleHandlerCatalog>(
        lifecycleHandlerCatalog(backup, ClinicalCanonicalExportProviders::contextFirstProviderSet()));
    return std::make_shared<const ClinicalResourceHandlerRegistry>(
        ClinicalResourceHandlerRegistry::foundation(std::move(catalog)));
}
