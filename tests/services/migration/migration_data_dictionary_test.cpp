/*
 * Checks the migration data dictionary, which is built from a registry of canonical types,
 * resource schemas and lifecycle handlers, and the coverage report drawn from it. The production
 * registry gives the expected entries, exact JSON and a complete report. Altered registries then
 * show where a gap surfaces: a resource row with an unknown policy or too many media fields stops
 * construction, while a missing handler or missing row still gives a dictionary and appears in its
 * report. JSON is compared as bytes, so field order and entry order are part of what is fixed
 * here.
 */
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_foundation_tables.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/migration/migration_data_dictionary.h"
#include "support/thrown_message.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

namespace {

std::shared_ptr<const ClinicalResourceHandlerRegistry> production() { return DentalClinicalResourceReaders::productionRegistry(); }

// Builds a registry like production's but lacking one handler reference. The key is the
// capability, a bar and the handler id, such as "scope|canonical|patient|scope|patient_number". A
// key that matches nothing removes nothing, so a mistyped one yields the full registry and a
// report that is not blocked.
std::shared_ptr<const ClinicalResourceHandlerRegistry> without(const QString& key)
{
    QList<ClinicalResourceLifecycleHandlerReference> refs = production()->catalog().references();
    refs.removeIf([&](const auto& r) { return r.key() == key; });
    return std::make_shared<const ClinicalResourceHandlerRegistry>(
        ClinicalResourceHandlerRegistry::foundation(std::make_shared<const ClinicalResourceLifecycleHandlerCatalog>(refs)));
}

QByteArray json(const JsonObject& o) { return JsonWriter::write(o); }

} // namespace

TEST(MigrationDataDictionary, FoundationDictionaryHasItsEntries)
{
    const auto dictionary = MigrationDataDictionary::production(production());
    // Asserted rather than expected, because the code below takes the first entry and looks others
    // up. A new table row changes this number, and the count of ten below too if the row is
    // canonical.
    ASSERT_EQ(dictionary.entries().size(), 47);
    int canonical = 0;
    // The kind is read from the prefix of the stable id; the 37 entries not counted carry another
    // prefix.
    for (const auto& e : dictionary.entries())
        canonical += e.stableId().startsWith(u"canonical:") ? 1 : 0;
    EXPECT_EQ(canonical, 10);
    // Entry order matters beyond this check, since the coverage report writes its entries starting
    // with this one.
    EXPECT_EQ(dictionary.entries().first().stableId(), QStringLiteral("canonical:appointment"));
    EXPECT_EQ(dictionary.entry(QStringLiteral("canonical:setting"))->fields().scopePolicyId, QStringLiteral("none"));
    // A canonical type may have no table of its own. Its table name is then absent rather than an
    // empty string, and this one asks for no writer.
    const auto* batch = dictionary.entry(QStringLiteral("canonical:batch_manifest"));
    EXPECT_FALSE(batch->fields().tableName);
    EXPECT_EQ(batch->fields().writerRequirement, ClinicalResourceWriterRequirement::readerOnly);
}

// Written by hand from the tables: the descriptor of one canonical type and one resource schema.
TEST(MigrationDataDictionary, DescriptorJsonIsExact)
{
    const auto dictionary = MigrationDataDictionary::production(production());
    // A canonical type's handler ids are composed from its parts: "canonical", the type, the step
    // and the policy, as in canonical|setting|erasure|preserveClinicMetadata. The backupRestore
    // capability uses the shorter step name "backup". The seven requirements are in alphabetical
    // order of capability; there is no writer because the type is readerOnly, and no media because
    // its field list is empty. A policy of "none" still yields a scope requirement.
    EXPECT_EQ(json(dictionary.entry(QStringLiteral("canonical:setting"))->toJson()),
              QByteArray("{\"stable_id\":\"canonical:setting\",\"kind\":\"canonical\",\"table_name\":\"device_settings\","
                         "\"module_id\":null,\"schema_name\":null,\"classification\":\"canonicalMetadata\","
                         "\"schema_version\":1,\"scope_policy_id\":\"none\",\"validator_writer_id\":\"shared-setting-allowlist\","
                         "\"export_strategy\":\"safeSharedSettingAllowlist\",\"backup_strategy\":\"encryptedDatabase\","
                         "\"restore_order\":5,\"retention_policy_id\":\"clinicPreserveReview\","
                         "\"erasure_policy_id\":\"preserveClinicMetadata\",\"media_reference_fields\":[],"
                         "\"bounds_policy_id\":\"shared-setting-v1\",\"projection_policy_id\":\"none\","
                         "\"export_codec_id\":\"canonical|setting|export|safeSharedSettingAllowlist\","
                         "\"backup_restore_id\":\"canonical|setting|backup|encryptedDatabase\","
                         "\"writer_requirement\":\"readerOnly\",\"lifecycle_requirements\":["
                         "{\"capability\":\"backupRestore\",\"handler_id\":\"canonical|setting|backup|encryptedDatabase\"},"
                         "{\"capability\":\"bounds\",\"handler_id\":\"canonical|setting|bounds|shared-setting-v1\"},"
                         "{\"capability\":\"erasure\",\"handler_id\":\"canonical|setting|erasure|preserveClinicMetadata\"},"
                         "{\"capability\":\"export\",\"handler_id\":\"canonical|setting|export|safeSharedSettingAllowlist\"},"
                         "{\"capability\":\"retention\",\"handler_id\":\"canonical|setting|retention|clinicPreserveReview\"},"
                         "{\"capability\":\"scope\",\"handler_id\":\"canonical|setting|scope|none\"},"
                         "{\"capability\":\"validator\",\"handler_id\":\"canonical|setting|validator|shared-setting-allowlist\"}]}"));
    // A resource's stable id joins module, schema and version, and most of its handler ids are the
    // policy ids themselves. Media and reader use the joined key, and the writer appends
    // "|writer|" and the validator id to it. With these three the list has ten requirements
    // against the setting's seven. Table name and restore order are null, while the module and
    // schema names are filled.
    EXPECT_EQ(json(dictionary.entry(QStringLiteral("resource:dental.providers|dental.provider_profile.v1|1"))->toJson()),
              QByteArray("{\"stable_id\":\"resource:dental.providers|dental.provider_profile.v1|1\",\"kind\":\"clinicalResource\","
                         "\"table_name\":null,\"module_id\":\"dental.providers\",\"schema_name\":\"dental.provider_profile.v1\","
                         "\"classification\":\"canonicalOperational\",\"schema_version\":1,"
                         "\"scope_policy_id\":\"clinic-scope-exact-v1\",\"validator_writer_id\":\"provider-profile-law-v1\","
                         "\"export_strategy\":\"canonicalResourceJsonl\",\"backup_strategy\":\"encryptedDatabase\","
                         "\"restore_order\":null,\"retention_policy_id\":\"clinic-operational-resource-v1\","
                         "\"erasure_policy_id\":\"preserve-clinic-operational-metadata-v1\","
                         "\"media_reference_fields\":[\"signature_media_reference\"],"
                         "\"bounds_policy_id\":\"dental-provider-profile-v1\","
                         "\"projection_policy_id\":\"dental-provider-profile-projection-v1\","
                         "\"export_codec_id\":\"clinical-resource-canonical-jsonl-v1\","
                         "\"backup_restore_id\":\"clinical-resource-backup-v1\",\"writer_requirement\":\"required\","
                         "\"lifecycle_requirements\":["
                         "{\"capability\":\"backupRestore\",\"handler_id\":\"clinical-resource-backup-v1\"},"
                         "{\"capability\":\"bounds\",\"handler_id\":\"dental-provider-profile-v1\"},"
                         "{\"capability\":\"erasure\",\"handler_id\":\"preserve-clinic-operational-metadata-v1\"},"
                         "{\"capability\":\"export\",\"handler_id\":\"clinical-resource-canonical-jsonl-v1\"},"
                         "{\"capability\":\"media\",\"handler_id\":\"dental.providers|dental.provider_profile.v1|1\"},"
                         "{\"capability\":\"reader\",\"handler_id\":\"dental.providers|dental.provider_profile.v1|1\"},"
                         "{\"capability\":\"retention\",\"handler_id\":\"clinic-operational-resource-v1\"},"
                         "{\"capability\":\"scope\",\"handler_id\":\"clinic-scope-exact-v1\"},"
                         "{\"capability\":\"validator\",\"handler_id\":\"provider-profile-law-v1\"},"
                         "{\"capability\":\"writer\",\"handler_id\":\"dental.providers|dental.provider_profile.v1|1|writer|provider-profile-law-v1\"}]}"));
}

TEST(MigrationDataDictionary, CoverageReportOfTheProductionCatalogue)
{
    const MigrationCoverageReport report = MigrationDataDictionary::production(production()).coverageReport();
    // The status is complete although 19 writers are pending: a pending resource writer is listed
    // but does not block.
    EXPECT_EQ(report.status, MigrationCoverageStatus::complete);
    ASSERT_EQ(report.pendingWriterHandlerIds.size(), 19);
    // A pending id is the stable id, the capability and the handler id joined by bars. The handler
    // id repeats module, schema and version, which is why that part and the word writer appear
    // twice.
    EXPECT_TRUE(report.pendingWriterHandlerIds.contains(QStringLiteral(
        "resource:dental.core|dental.finding_event.v1|1|writer|dental.core|dental.finding_event.v1|1|writer|dental-core-writer-gated-v1")));
    const QByteArray text = json(report.toJson());
    // These readable checks cover the start, the end and the empty lists, so a failure there says
    // more than the digest further down can.
    EXPECT_TRUE(text.startsWith("{\"schema_version\":1,\"status\":\"complete\",\"entries\":[{\"stable_id\":\"canonical:appointment\""));
    // The phase and the ancillary status are reported beside the main status and do not follow it:
    // here they read readerOnlyBootstrap and blocked_not_audited while the status is complete.
    EXPECT_TRUE(text.endsWith("],\"phase\":\"readerOnlyBootstrap\",\"ancillary_coverage_status\":\"blocked_not_audited\"}"));
    EXPECT_TRUE(text.contains("\"unknown_stable_ids\":[],\"missing_lifecycle_handler_ids\":[],\"pending_writer_handler_ids\":["
                              "\"resource:dental.core|dental.finding_event.v1|1|writer|"));
    // The whole report, pinned: the digest of the report written independently from the tables
    // (a separate script over the same rows); any change to a table, an id or the JSON form shows.
    EXPECT_EQ(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex(), QByteArray("b9cec3bcad9d595752044ba2be1d8c15b15e551fb33055713f8b1d090614cf75"));
    // A second report, from a newly built dictionary, must give the same bytes. An order that
    // varied between builds, as iterating a hash can cause, would fail here.
    EXPECT_EQ(text, json(MigrationDataDictionary::production(production()).coverageReport().toJson()));
}

TEST(MigrationDataDictionary, MissingHandlersBlockButResourceWritersOnlyPend)
{
    // Takes away one handler that a canonical type needs. The dictionary is still built, and the
    // gap shows only in the report.
    const auto blocked = MigrationDataDictionary::production(
                             without(QStringLiteral("scope|canonical|patient|scope|patient_number")))
                             .coverageReport();
    EXPECT_EQ(blocked.status, MigrationCoverageStatus::blocked);
    // Exactly one id is expected: the stable id canonical:patient, the capability scope, then the
    // handler id canonical|patient|scope|patient_number. The comparison is with the whole list, so
    // a second gap caused by the same removal would fail too.
    EXPECT_EQ(blocked.missingLifecycleHandlerIds,
              QStringList{QStringLiteral("canonical:patient|scope|canonical|patient|scope|patient_number")});

    // The same removal for a writer. The bill type is canonical, so its absent writer counts as
    // missing and blocks, unlike the resource writers that are only listed as pending.
    const auto writer = MigrationDataDictionary::production(
                            without(QStringLiteral("writer|canonical|bill|writer|bill-mutation")))
                            .coverageReport();
    EXPECT_EQ(writer.status, MigrationCoverageStatus::blocked);
    EXPECT_EQ(writer.missingLifecycleHandlerIds,
              QStringList{QStringLiteral("canonical:bill|writer|canonical|bill|writer|bill-mutation")});
}

TEST(MigrationDataDictionary, ConstructionRefusals)
{
    // A local copy of the rows, so the edit does not reach the other tests. The first row is the
    // dental.core finding event named in the expected message.
    auto tables = ClinicalResourceFoundationTables::resourceSchemas();
    tables[0].retentionPolicyId = QStringLiteral("someone-elses-v1");
    // Built outside the checked call and without a handler catalogue. The registry itself must
    // accept the altered row, so that the refusal comes from the dictionary.
    const auto unknown = std::make_shared<const ClinicalResourceHandlerRegistry>(
        ClinicalResourceFoundationTables::canonicalTypes(), tables, nullptr);
    // The policy id is one the dictionary cannot classify, so it stops with the row's module,
    // schema and version in the message instead of picking a default class.
    EXPECT_EQ(thrownMessage<StateError>([&] { MigrationDataDictionary::production(unknown); }),
              QStringLiteral("migration_dictionary_unknown_resource_classification:dental.core|dental.finding_event.v1|1"));

    auto longMedia = ClinicalResourceFoundationTables::resourceSchemas();
    // Appends 513 names to whatever the row already lists, so the total is at least 513. The fifth
    // row is used, and the message names the field list that is too long but not the row.
    for (int i = 0; i < 513; ++i)
        longMedia[4].mediaReferenceFields << QStringLiteral("field_%1").arg(i);
    const auto bounded = std::make_shared<const ClinicalResourceHandlerRegistry>(
        ClinicalResourceFoundationTables::canonicalTypes(), longMedia, nullptr);
    EXPECT_EQ(thrownMessage<StateError>([&] { MigrationDataDictionary::production(bounded); }),
              QStringLiteral("migration_dictionary_bound_exceeded:media_reference_fields"));

    // A dictionary over tables that lack a resource row reports it missing.
    auto fewer = ClinicalResourceFoundationTables::resourceSchemas();
    // The last row is the dental.relationships guarantor event, so the expected id below depends
    // on the order of the table.
    fewer.removeLast();
    // The handler references stay complete, so the removed row is the only difference from
    // production and the list holds a single id.
    const auto catalog = std::make_shared<const ClinicalResourceLifecycleHandlerCatalog>(production()->catalog().references());
    const auto report = MigrationDataDictionary::production(std::make_shared<const ClinicalResourceHandlerRegistry>(
                                                               ClinicalResourceFoundationTables::canonicalTypes(), fewer, catalog))
                            .coverageReport();
    // An absent row does not stop construction. It is reported as "missing-entry:" followed by the
    // stable id it would have had, in the same list as missing handlers.
    EXPECT_EQ(report.missingLifecycleHandlerIds,
              QStringList{QStringLiteral("missing-entry:resource:dental.relationships|dental.financial_guarantor_event.v1|1")});
}
