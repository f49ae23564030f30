/*
 * Resolves entries of the dental lifecycle catalogue and runs the providers behind them, so the
 * tests check behaviour as well as presence. The entries come from one production registry and are
 * cast to the callable type their capability calls for, which makes a changed signature fail at
 * the cast. Canonical writers run against a lambda that counts its calls, so no database is needed
 * to see whether a record reached the engine. Further tests build references and a catalogue of
 * their own to show which provider shapes are refused and how a supplied routine takes its place,
 * and the last one checks how scope values are formed.
 */
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_canonical_lifecycle_policies.h"
#include "services/clinical_resources/clinical_lifecycle_coverage_exception.h"
#include "services/clinical_resources/clinical_pending_routine.h"
#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/backup/local_db_clinical_database_backup_restore.h"
#include "services/sync/sync_event_record.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

using C = ClinicalResourceLifecycleCapability;

// The static registry lives until the program ends, so the catalogue reference and the pointers
// that resolveKey returns stay usable in every test that calls this.
const ClinicalResourceLifecycleHandlerCatalog& production()
{
    static const auto catalog = DentalClinicalResourceReaders::productionRegistry();
    return catalog->catalog();
}

// T has to be the exact type held in the std::any. A std::function with another signature is a
// different type, and any_cast then throws std::bad_any_cast.
template <typename T>
T providerOf(const char* key)
{
    // The key is the capability followed by the handler id. In
    // "writer|canonical|bill|writer|bill-mutation" the capability is writer and the rest, from
    // "canonical|" on, is the id.
    const auto* reference = production().resolveKey(QString::fromLatin1(key));
    EXPECT_NE(reference, nullptr) << key;
    return std::any_cast<T>(reference->handler.resolveProvider());
}

SyncEventRecord patientEvent()
{
    // One patient event serves two checks: the bill writer must turn it away for its type, and the
    // patient writer must pass it on.
    return SyncEventRecord(QString(64, u'b'), SyncEntityType::patient, QStringLiteral("P1"), SyncAction::upsert,
                           SyncVersion(1, 0, QStringLiteral("device-1")), QStringLiteral("device-1"), 3, JsonObject{});
}

} // namespace

TEST(DentalLifecycleCatalog, ProductionCatalogueCoversTheReaderOnlyPhase)
{
    const auto registry = DentalClinicalResourceReaders::productionRegistry();
    // The empty first argument and both values of the flag have to be accepted by the same
    // registry.
    EXPECT_NO_THROW(registry->requireComplete({}, false));
    EXPECT_NO_THROW(registry->requireComplete({}, true));

    // Every bound, resource or canonical, is 262144; an unknown canonical bounds id resolves
    // and fails only when read.
    for (const auto& reference : production().references()) {
        if (reference.handler.capability() == C::bounds) {
            // The cast yields a function and the trailing call runs it, so the number compared is
            // the one a caller would get.
            EXPECT_EQ(std::any_cast<ClinicalBoundsProvider>(reference.handler.resolveProvider())(), 262144)
                << reference.key().toStdString();
        }
    }
    // The factory returns a text where a bound is a number. Building the reference still succeeds,
    // unlike the validator, media, scope and reader references of a later test, which are refused
    // while they are built.
    QList<ClinicalResourceLifecycleHandlerReference> odd{DentalClinicalResourceReaders::referenceFor(
        C::bounds, QStringLiteral("odd"), [] { return std::any(QStringLiteral("many")); })};
    EXPECT_EQ(thrownMessage<ArgumentError>(
                  [&] { std::any_cast<ClinicalBoundsProvider>(odd.first().handler.resolveProvider())(); }),
              QStringLiteral("bounds_provider_signature"));

    // Writers exist for every canonical type with a table and a sync type, required or not.
    for (const char* key : {"writer|canonical|patient_erasure|writer|patient-erasure-barrier",
                            "writer|canonical|setting|writer|shared-setting-allowlist"})
        EXPECT_NE(production().resolveKey(QString::fromLatin1(key)), nullptr) << key;
    // Batch manifests are the counterpart to the two keys above: no entry may start with this
    // writer prefix, whatever follows it.
    for (const auto& reference : production().references())
        EXPECT_FALSE(reference.key().startsWith(u"writer|canonical|batch_manifest"));
    // No resource writer is bound: the runtime is reader-only.
    for (const auto& reference : production().references()) {
        // A handler id that starts with "canonical|" belongs to a canonical type, so a writer with
        // any other id would be a resource writer.
        if (reference.handler.capability() == C::writer) {
            EXPECT_TRUE(reference.handlerId.startsWith(u"canonical|")) << reference.key().toStdString();
        }
    }
}

TEST(DentalLifecycleCatalog, ProvidersDoWhatTheirCapabilitySays)
{
    // The canonical writer checks the record's type before it reaches the engine.
    int applied = 0;
    // The lambda returns a result whose error code is the word "applied". The code serves as a
    // marker: finding it in the writer's answer proves that the engine was called and its result
    // handed back unchanged.
    const ClinicalCanonicalApply engine = [&](const SyncEventRecord&, SyncApplyPolicy, const ClinicalCanonicalTerminalWrite&) {
        ++applied;
        return SyncApplyResult::quarantined(QStringLiteral("applied"));
    };
    const auto bill = providerOf<ClinicalCanonicalWriter>("writer|canonical|bill|writer|bill-mutation");
    // The exception alone would not show when the type was compared. The counter, still 0
    // afterwards, shows that it was before the engine was called.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { bill(engine, patientEvent(), SyncApplyPolicy::versioned, {}); }),
              QStringLiteral("canonical_writer_entity_type_mismatch"));
    EXPECT_EQ(applied, 0);
    const auto patient = providerOf<ClinicalCanonicalWriter>("writer|canonical|patient|writer|patient-write-repository");
    EXPECT_EQ(patient(engine, patientEvent(), SyncApplyPolicy::versioned, {}).errorCode(), QStringLiteral("applied"));
    EXPECT_EQ(applied, 1);

    // Lifecycle decisions of the types not bound to a patient.
    using Retention = std::function<ClinicalCanonicalRetentionDecision()>;
    using Erasure = std::function<ClinicalCanonicalErasureDecision()>;
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(providerOf<Retention>("retention|canonical|bill|retention|financialPolicy")(),
              (ClinicalCanonicalRetentionDecision{ClinicalRetentionStrategy::financialPolicy,
                                                  ClinicalCanonicalRetentionDisposition::preserveForReview}));
    EXPECT_EQ(providerOf<Erasure>("erasure|canonical|batch_manifest|erasure|protocolCompaction")(),
              (ClinicalCanonicalErasureDecision{ClinicalErasureStrategy::protocolCompaction,
                                                ClinicalCanonicalErasureDisposition::rejectUntilPolicyOwner}));
    // The two patient strategies throw instead of returning a decision, since these functions
    // receive only the strategy and no patient data to decide on.
    EXPECT_EQ(thrownMessage<StateError>([] { ClinicalCanonicalLifecyclePolicies::retentionFor(ClinicalRetentionStrategy::patientPolicy); }),
              QStringLiteral("patient_policy_requires_database_status"));
    EXPECT_EQ(thrownMessage<StateError>([] { ClinicalCanonicalLifecyclePolicies::erasureFor(ClinicalErasureStrategy::patientIdentity); }),
              QStringLiteral("patient_erasure_requires_patient_service"));

    // Batch manifests have no domain scope and no domain validation.
    using Scope = std::function<std::optional<QString>(const JsonObject&)>;
    // Asking for the scope of a batch manifest is an error, while a shared setting without scope
    // fields simply answers std::nullopt, as the last test shows.
    EXPECT_EQ(thrownMessage<FormatError>([] { providerOf<Scope>("scope|canonical|batch_manifest|scope|none")({}); }),
              QStringLiteral("batch_manifest_has_no_domain_scope"));

    // Media: the store's sealing rule.
    EXPECT_TRUE(providerOf<ClinicalMediaSealTest>("media|dental.core|dental.image_metadata.v1|1")(
        QStringLiteral("KEY/P1/2024-01-02/imaging/x.jpg")));
    EXPECT_FALSE(providerOf<ClinicalMediaSealTest>("media|canonical|patient|media")(QStringLiteral("doctor_profile/sign.png")));

    // The core records' validator is their admission; a routine whose owner is not built yet
    // keeps its slot and refuses to act.
    const auto validator = providerOf<ClinicalResourceValidator>("validator|dental-core-writer-gated-v1");
    // The same malformed input gives "dental_core_envelope_invalid" here and
    // "dental_reader_pending" from default-built routines below, so the code reveals which of the
    // two is bound.
    EXPECT_EQ(validator(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))),
              QStringLiteral("dental_core_envelope_invalid"));
    EXPECT_EQ(DentalLifecycleRoutines{}.validator(QStringLiteral("DentalCoreInboundAdmission"))(
                  ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))),
              QStringLiteral("dental_reader_pending"));
    // The database backup of every canonical type is the clinic's own export and restore (with no
    // backups installed, both refuse).
    const auto backup = providerOf<ClinicalCanonicalDatabaseBackupRestoreProvider>(
        "backupRestore|canonical|patient|backup|encryptedDatabase");
    ASSERT_TRUE(backup.exportDatabase && backup.restoreDatabase);
    using Export = ClinicBackupReport (*)(const QString&, ClinicalCanonicalDatabaseExportAuthorization&, const QString&);
    // std::function::target returns a pointer only if the stored callable has exactly this type.
    // Wrapping the export function in a lambda would make it null, even if the lambda did the same
    // work.
    const Export* exportTarget = backup.exportDatabase.target<Export>();
    ASSERT_NE(exportTarget, nullptr);
    EXPECT_EQ(*exportTarget, &LocalDbClinicalDatabaseBackupRestore::exportEncryptedDatabase);
    const auto erase = providerOf<ClinicalPendingRoutine>("erasure|canonical|patient|erasure|patientIdentity");
    // The message names the owner and the routine after the colon, which tells apart the pending
    // routines that share this error.
    EXPECT_EQ(thrownMessage<StateError>([&] { erase.invoke(); }), QStringLiteral("lifecycle_routine_pending:PatientErasure.erase"));
}

TEST(DentalLifecycleCatalog, RoutinesOfTheWrongShapeFailTheCatalogue)
{
    using F = DentalClinicalResourceReaders::ProviderFactory;
    // The explicit ProviderFactory turns each lambda into the parameter's type. The error must
    // come from referenceFor itself, since nothing resolves these references afterwards.
    EXPECT_EQ(thrownMessage<ArgumentError>([] {
                  DentalClinicalResourceReaders::referenceFor(C::validator, QStringLiteral("v"), F([] { return std::any(1); }));
              }),
              QStringLiteral("validator_provider_signature"));
    EXPECT_EQ(thrownMessage<ArgumentError>([] {
                  DentalClinicalResourceReaders::referenceFor(C::media, QStringLiteral("m"), F([] { return std::any(true); }));
              }),
              QStringLiteral("media_provider_signature"));
    // Scope and reader references are refused with a message that asks for a typed handler, not
    // with the signature message of validator and media.
    EXPECT_EQ(thrownMessage<ArgumentError>([] {
                  DentalClinicalResourceReaders::referenceFor(C::scope, QStringLiteral("s"), F([] { return std::any(1); }));
              }),
              QStringLiteral("scope_requires_typed_scope_handler"));
    EXPECT_EQ(thrownMessage<ArgumentError>([] {
                  DentalClinicalResourceReaders::referenceFor(C::reader, QStringLiteral("r"), F([] { return std::any(1); }));
              }),
              QStringLiteral("reader_requires_typed_reader_handler"));

    // A routine supplied by its owner replaces the stand-in.
    DentalLifecycleRoutines routines;
    // The routine is registered under its owner's name, while the catalogue is asked for the
    // handler id "dental-core-writer-gated-v1". The test therefore also covers the link between
    // the two.
    routines.validators.insert(QStringLiteral("DentalCoreInboundAdmission"),
                               [](const ClinicalResourceDecodeResult&) -> std::optional<QString> { return std::nullopt; });
    const auto catalog = DentalClinicalResourceReaders::lifecycleHandlerCatalog(
        std::any(1), ClinicalCanonicalExportProviders::contextFirstProviderSet(), routines);
    const auto admitted = std::any_cast<ClinicalResourceValidator>(
        catalog.resolve(C::validator, QStringLiteral("dental-core-writer-gated-v1"))->handler.resolveProvider());
    // Malformed input is refused by the production validator, so an answer without a code can come
    // only from the routine inserted above.
    EXPECT_EQ(admitted(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))), std::nullopt);
}

TEST(DentalLifecycleCatalog, CanonicalScopeValues)
{
    // The lambda takes the field list as a C string. The shared setting at the end has no field
    // list and so calls the function directly with std::nullopt.
    const auto scope = [](SyncEntityType type, const char* scopeFields, const JsonObject& payload) {
        return DentalClinicalResourceReaders::canonicalScopeValue(type, QString::fromLatin1(scopeFields), payload);
    };
    // Blanks around the value are removed, so " P-7 " and "P-7" lead to the same scope.
    EXPECT_EQ(scope(SyncEntityType::patient, "patient_number", {{QStringLiteral("patient_number"), QStringLiteral(" P-7 ")}}),
              QStringLiteral("P-7"));
    // A number is accepted as a scope field and becomes its decimal text.
    EXPECT_EQ(scope(SyncEntityType::bill, "patientId", {{QStringLiteral("patientId"), 42}}), QStringLiteral("42"));
    // The field list names three fields and the payload has two. The absent patient_id is left out
    // and the others are joined as "clinic|main", whereas the appointment below, whose only field
    // is absent, is refused.
    const JsonObject clinicOnly{{QStringLiteral("scope_type"), QStringLiteral("clinic")},
                                {QStringLiteral("scope_id"), QStringLiteral("main")}};
    EXPECT_EQ(scope(SyncEntityType::clinicalResource, "scope_type/scope_id/patient_id", clinicOnly), QStringLiteral("clinic|main"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { scope(SyncEntityType::appointment, "patient_id", {}); }),
              QStringLiteral("Missing appointment scope field patient_id."));
    EXPECT_EQ(DentalClinicalResourceReaders::canonicalScopeValue(SyncEntityType::sharedSetting, std::nullopt, {}), std::nullopt);
}
