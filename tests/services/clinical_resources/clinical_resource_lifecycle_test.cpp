/*
 * Follows handler references into a catalogue, the catalogue into a registry that finds canonical
 * writers, and the registry into a holder that rebuilds it on demand. The helpers bind a stub to
 * each requirement of the canonical table, so a test can remove or replace one and compare the
 * issues that follow. Stub writers store nothing: they report their type as the error code of a
 * quarantined result, which shows whether a lookup found the right one. The final test uses the
 * process-wide holder, so it compares build counts with a starting value and not with zero.
 */
#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_lifecycle_coverage_exception.h"
#include "services/clinical_resources/clinical_resource_foundation_tables.h"
#include "services/clinical_resources/clinical_resource_handler_registry.h"
#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"
#include "services/clinical_resources/clinical_resource_installation.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/sync/sync_event_record.h"
#include "support/thrown_message.h"

#include <QSet>
#include <gtest/gtest.h>

namespace {

using C = ClinicalResourceLifecycleCapability;
using Reference = ClinicalResourceLifecycleHandlerReference;

// The provider defaults to the number 1 because a reference only needs a non-empty value to be
// accepted; an empty std::any is the refused case. The default class name is used for other
// capabilities too, and the complete set below still passes coverage.
Reference ref(C capability, const QString& id, std::any provider = std::any(1),
              const char* handlerClass = "ClinicalResourceValidatorHandler")
{
    return {id, ClinicalResourceLifecycleHandler(capability, QString::fromLatin1(handlerClass), std::move(provider))};
}

// Acceptance returns a marker string, so it cannot be mistaken for a refusal with an empty issue
// list. Exceptions of other types are not caught and fail the calling test.
QStringList issuesOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ClinicalLifecycleCoverageException& e) {
        return e.issues();
    }
    return {QStringLiteral("<accepted>")};
}

// Every requirement of every canonical type, bound with a plain provider; the writers as real
// canonical writers that record the type they were asked for.
QList<Reference> completeCanonicalReferences()
{
    QList<Reference> refs;
    for (const auto& entry : ClinicalResourceFoundationTables::canonicalTypes())
        for (const auto& r : entry.requiredLifecycleHandlers()) {
            if (r.capability != C::writer) {
                refs << ref(r.capability, r.handlerId);
                continue;
            }
            // The declared type matters: std::any keeps the exact type it is given, so an auto
            // variable would store the closure type and not a ClinicalCanonicalWriter. The entity
            // type is captured by value because the writer outlives the loop entry.
            ClinicalCanonicalWriter writer = [type = entry.entityType](const ClinicalCanonicalApply&, const SyncEventRecord&,
                                                                        SyncApplyPolicy, const ClinicalCanonicalTerminalWrite&) {
                return SyncApplyResult::quarantined(QStringLiteral("written-by:") + type);
            };
            refs << ref(C::writer, r.handlerId, writer, "ClinicalCanonicalWriterHandler");
        }
    return refs;
}

// The foundation tables are fixed and only the bound handlers vary, so an empty list gives a
// registry with full tables and nothing to resolve.
std::shared_ptr<const ClinicalResourceHandlerRegistry> registryOver(const QList<Reference>& refs)
{
    return std::make_shared<const ClinicalResourceHandlerRegistry>(ClinicalResourceHandlerRegistry::foundation(
        std::make_shared<const ClinicalResourceLifecycleHandlerCatalog>(refs)));
}

SyncEventRecord eventOf(SyncEntityType type)
{
    // The stub writers ignore the event, so everything except the type is a fixed placeholder.
    return SyncEventRecord(QString(64, u'a'), type, QStringLiteral("e-1"), SyncAction::upsert, SyncVersion(1, 0, QStringLiteral("device-1")),
                           QStringLiteral("device-1"), 3, JsonObject{});
}

QString writtenBy(const ClinicalCanonicalWriter& writer, SyncEntityType type)
{
    // The writer must be non-empty, and the error code is read without a check, so this works only
    // with writers whose result carries one, as the stubs' quarantined results do.
    return *writer({}, eventOf(type), SyncApplyPolicy::versioned, {}).errorCode();
}

} // namespace

TEST(ClinicalResourceLifecycleCatalog, ConstructionRefusesWithOneIssue)
{
    struct Case {
        const char* name;
        QList<Reference> refs;
        QStringList issues;
    };
    // The generic parameter keeps the error's own type, so the provider throws a StateError or a
    // coverage exception as such. The catalogue treats the two differently, as the last two cases
    // show.
    const auto throwing = [](auto error) {
        return ClinicalResourceLifecycleHandler::fixed(C::bounds, QStringLiteral("ClinicalResourceBoundsHandler"),
                                                       [error]() -> std::any { throw error; });
    };
    // Issues name a handler as capability|id, for example validator|same. The last two cases also
    // show that construction calls the providers, since a provider that throws is reported before
    // anything is looked up.
    const QList<Case> cases{
        {"empty id", {ref(C::validator, QString())}, {QStringLiteral("empty-handler-id")}},
        {"no provider", {ref(C::validator, QStringLiteral("v"), std::any())}, {QStringLiteral("null-handler-provider")}},
        {"duplicate",
         {ref(C::validator, QStringLiteral("same")), ref(C::validator, QStringLiteral("same"))},
         {QStringLiteral("duplicate-handler:validator|same")}},
        {"ordinary failure",
         {{QStringLiteral("b"), throwing(StateError(QStringLiteral("boom")))}},
         {QStringLiteral("unresolvable-handler:bounds|b")}},
        {"coverage failure passes through",
         {{QStringLiteral("b"), throwing(ClinicalLifecycleCoverageException({QStringLiteral("own-issue")}))}},
         {QStringLiteral("own-issue")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(issuesOf([&] { ClinicalResourceLifecycleHandlerCatalog catalog(c.refs); }), c.issues) << c.name;

    // One id under two capabilities is two handlers.
    const ClinicalResourceLifecycleHandlerCatalog both({ref(C::validator, QStringLiteral("x")), ref(C::bounds, QStringLiteral("x"))});
    EXPECT_EQ(both.size(), 2);
    EXPECT_NE(both.resolve(C::bounds, QStringLiteral("x")), nullptr);
    // Nothing is bound for media under this id, and the lookup answers with null instead of
    // borrowing a handler from another capability.
    EXPECT_EQ(both.resolve(C::media, QStringLiteral("x")), nullptr);
}

TEST(ClinicalResourceLifecycleRegistry, FoundationTablesHoldTheirEntries)
{
    const auto registry = registryOver({});
    ASSERT_EQ(registry->canonicalTypes().size(), 10);
    ASSERT_EQ(registry->resourceSchemas().size(), 37);
    QSet<QString> keys;
    QStringList withMedia;
    QStringList projecting;
    int writable = 0;
    for (const auto& entry : registry->resourceSchemas()) {
        // A key is module|schema|version, so two versions of one schema are two entries.
        // Collecting the keys in a set lets the size check below reveal a duplicate.
        keys.insert(entry.key());
        EXPECT_EQ(entry.exportCodecId, u"clinical-resource-canonical-jsonl-v1");
        for (const auto& r : entry.requiredLifecycleHandlers()) {
            if (r.capability == C::media)
                withMedia << r.handlerId;
            if (r.capability == C::projection)
                projecting << entry.key();
            if (r.capability == C::writer)
                ++writable;
        }
    }
    EXPECT_EQ(keys.size(), 37);
    EXPECT_TRUE(keys.contains(QStringLiteral("dental.finance|dental.estimate_snapshot.v1|3")));
    // A media handler's id is the key of its entry, so these three strings also name the schemas
    // that need one. The lists are compared in table order.
    EXPECT_EQ(withMedia, (QStringList{QStringLiteral("dental.core|dental.image_metadata.v1|1"),
                                      QStringLiteral("dental.imaging_advanced|dental.imaging_instance.v1|1"),
                                      QStringLiteral("dental.providers|dental.provider_profile.v1|1")}));
    EXPECT_EQ(projecting, QStringList{QStringLiteral("dental.core|dental.image_metadata.v1|1")});
    // This counts writer requirements, not entries: 19 of them over 37 entries leave at least 18
    // entries that require no writer.
    EXPECT_EQ(writable, 19);

    // The keys are exactly those of the codec's support table, version by version.
    QSet<QString> supported;
    // One support row can list several versions, so each version is expanded to its own key in the
    // registry's form. Comparing whole sets catches a schema missing on either side.
    for (const auto& s : ClinicalResourceSupport::dentalSupportTable())
        for (auto v : s.versions())
            supported.insert(s.moduleId() + u'|' + s.schemaName() + u'|' + QString::number(v));
    EXPECT_EQ(supported, keys);

    auto tables = ClinicalResourceFoundationTables::canonicalTypes();
    // Repeating the first entry gives eleven entries with one key twice. The constructor refuses
    // this itself, before any coverage check and with no catalogue present.
    tables << tables.first();
    EXPECT_EQ(issuesOf([&] { ClinicalResourceHandlerRegistry(tables, {}, nullptr); }),
              QStringList{QStringLiteral("duplicate-entry")});
}

TEST(ClinicalResourceLifecycleRegistry, CanonicalRequirementsFollowTheEntry)
{
    const auto requirementsOf = [](const char* type) {
        QStringList keys;
        for (const auto& entry : ClinicalResourceFoundationTables::canonicalTypes())
            if (entry.entityType == QLatin1String(type))
                for (const auto& r : entry.requiredLifecycleHandlers())
                    keys << r.key();
        return keys;
    };
    // Each key is the capability followed by the handler id: scope plus
    // canonical|patient|scope|patient_number. The two names can differ, as in backupRestore with a
    // backup id, and the media id has no policy part. The order is compared as well.
    EXPECT_EQ(requirementsOf("patient"),
              (QStringList{QStringLiteral("scope|canonical|patient|scope|patient_number"),
                           QStringLiteral("validator|canonical|patient|validator|patient-write-repository"),
                           QStringLiteral("export|canonical|patient|export|patientStructured"),
                           QStringLiteral("backupRestore|canonical|patient|backup|encryptedDatabase"),
                           QStringLiteral("retention|canonical|patient|retention|patientPolicy"),
                           QStringLiteral("erasure|canonical|patient|erasure|patientIdentity"),
                           QStringLiteral("bounds|canonical|patient|bounds|patient-v1"),
                           QStringLiteral("projection|canonical|patient|projection|rebuildSearch"),
                           QStringLiteral("media|canonical|patient|media"),
                           QStringLiteral("writer|canonical|patient|writer|patient-write-repository")}));
    // Erasure barriers and shared settings have tables but no writer; batch manifests have none.
    for (const char* type : {"patient_erasure", "setting", "batch_manifest"})
        for (const QString& key : requirementsOf(type))
            EXPECT_FALSE(key.startsWith(u"writer|")) << type;
    EXPECT_TRUE(requirementsOf("batch_manifest").contains(QStringLiteral("scope|canonical|batch_manifest|scope|none")));
}

TEST(ClinicalResourceLifecycleRegistry, CoverageIssuesAreCollectedAndSorted)
{
    // No resource support is passed, so complete canonical handlers suffice even though nothing is
    // bound for the 37 resource schemas.
    EXPECT_EQ(issuesOf([&] { registryOver(completeCanonicalReferences())->requireComplete({}, true); }),
              QStringList{QStringLiteral("<accepted>")});

    // Any resource support fails in the reader-only phase, with every issue it finds.
    const QList<ClinicalResourceSupport> one{ClinicalResourceSupport::dentalRow(QStringLiteral("dental.finding_event.v1"))};
    const QStringList issues = issuesOf([&] { registryOver(completeCanonicalReferences())->requireComplete(one, true); });
    EXPECT_TRUE(issues.contains(QStringLiteral("reader-only-phase-cannot-validate-writable-resources")));
    // The parts are capability, handler id and entry key. A reader's handler id equals its entry
    // key, which is why the same text appears twice.
    EXPECT_TRUE(issues.contains(QStringLiteral(
        "missing-handler:reader:dental.core|dental.finding_event.v1|1:dental.core|dental.finding_event.v1|1")));
    // Only the finding event is passed as supported, so another schema in the table is reported as
    // unadvertised and the finding event itself is not.
    EXPECT_TRUE(issues.contains(QStringLiteral("unadvertised-resource:dental.core|dental.plan_event.v1|1")));
    EXPECT_FALSE(issues.contains(QStringLiteral("unadvertised-resource:dental.core|dental.finding_event.v1|1")));
    // Sorting a copy and comparing it shows that the reported order does not depend on the order
    // in which the tables are walked.
    QStringList sorted = issues;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(issues, sorted);

    // A broken entry and a missing handler: "incomplete-" sorts before "missing-".
    auto tables = ClinicalResourceFoundationTables::canonicalTypes();
    // The table is a local copy, and the references below come from the untouched one, so all of
    // bill's handlers stay bound and only the entry itself is at fault.
    tables[1].boundsPolicyId.clear();  // bill
    QList<Reference> refs = completeCanonicalReferences();
    refs.removeIf([](const Reference& r) { return r.key() == u"scope|canonical|rating|scope|patient_id"; });
    refs.removeIf([](const Reference& r) { return r.key() == u"media|canonical|document|media"; });
    // The ordinary media handler had to be removed first, or this one would be refused as a
    // duplicate. The counter sits behind a shared pointer so that copies of the provider count
    // together.
    refs << Reference{QStringLiteral("canonical|document|media"),
                      ClinicalResourceLifecycleHandler::fixed(C::media, QStringLiteral("ClinicalResourceMediaHandler"),
                                                              [calls = std::make_shared<int>(0)]() -> std::any {
                                                                  // Resolves while the catalogue is built, then fails.
                                                                  if ((*calls)++ == 0)
                                                                      return std::any(1);
                                                                  throw StateError(QStringLiteral("gone"));
                                                              })};
    const ClinicalResourceHandlerRegistry broken(tables, {}, std::make_shared<const ClinicalResourceLifecycleHandlerCatalog>(refs));
    // An issue names capability, handler id and entity type, as in scope,
    // canonical|rating|scope|patient_id and rating. The three faults are reported together, so the
    // first one does not hide the others.
    EXPECT_EQ(issuesOf([&] { broken.requireComplete({}, false); }),
              (QStringList{QStringLiteral("incomplete-canonical:bill"),
                           QStringLiteral("missing-canonical-handler:scope:canonical|rating|scope|patient_id:rating"),
                           QStringLiteral("unresolvable-canonical-handler:media:canonical|document|media:document")}));

    // The last entry is batch_manifest. The copied table still holds the broken bill entry and no
    // handlers are bound, so the check looks for one issue and not for an exact list.
    tables.removeLast();
    EXPECT_TRUE(issuesOf([&] { ClinicalResourceHandlerRegistry(tables, {}, nullptr).requireComplete({}, false); })
                    .contains(QStringLiteral("missing-canonical:batch_manifest")));
}

TEST(ClinicalResourceLifecycleRegistry, CanonicalWriterLookup)
{
    const auto registry = registryOver(completeCanonicalReferences());
    EXPECT_EQ(writtenBy(registry->resolveCanonicalWriter(SyncEntityType::bill), SyncEntityType::bill),
              QStringLiteral("written-by:bill"));
    EXPECT_EQ(writtenBy(registry->resolveCanonicalWriter(SyncEntityType::clinicalResource), SyncEntityType::clinicalResource),
              QStringLiteral("written-by:clinical_resource"));
    // No table, no writer requirement, or a handler of another class under the writer key.
    EXPECT_FALSE(registry->resolveCanonicalWriter(SyncEntityType::batchManifest));
    EXPECT_FALSE(registry->resolveCanonicalWriter(SyncEntityType::sharedSetting));
    QList<Reference> refs = completeCanonicalReferences();
    // The capability and id stay the same, so the handler is still found under its key; only its
    // class and provider no longer fit a canonical writer. The lookup then gives an empty writer
    // and does not throw.
    for (auto& r : refs)
        if (r.handlerId == u"canonical|patient|writer|patient-write-repository")
            r.handler = ClinicalResourceLifecycleHandler(C::writer, QStringLiteral("ClinicalResourceWriterHandler"),
                                                         std::any(1));
    EXPECT_FALSE(registryOver(refs)->resolveCanonicalWriter(SyncEntityType::patient));
    EXPECT_FALSE(registryOver({})->resolveCanonicalWriter(SyncEntityType::patient));
}

// Clearing the store's registry (what every token refresh, forced auth refresh and manifest
// rebuild does through the dental runtime) never leaves inbound apply without its writers.
TEST(ClinicalResourceHandlerRegistryHolder, AClearedRegistryIsBuiltAgainOnTheNextLookup)
{
    int built = 0;
    ClinicalResourceHandlerRegistryHolder holder([&] {
        ++built;
        return registryOver(completeCanonicalReferences());
    });
    // Constructing the holder does not call the factory; the first lookup does.
    EXPECT_FALSE(holder.holdsRegistry());
    ASSERT_TRUE(holder.resolveCanonicalWriter(SyncEntityType::appointment));
    holder.clear();
    EXPECT_FALSE(holder.holdsRegistry());
    const ClinicalCanonicalWriter writer = holder.resolveCanonicalWriter(SyncEntityType::appointment);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writtenBy(writer, SyncEntityType::appointment), QStringLiteral("written-by:appointment"));
    // One build comes from the first lookup and one from the lookup after clear(). Calling the
    // writer that was found adds none.
    EXPECT_EQ(built, 2);
    EXPECT_EQ(holder.builds(), 2u);

    // A factory that fails leaves nothing held and tries again next time.
    bool fail = true;
    ClinicalResourceHandlerRegistryHolder flaky([&]() -> std::shared_ptr<const ClinicalResourceHandlerRegistry> {
        if (fail)
            throw StateError(QStringLiteral("not yet"));
        return registryOver(completeCanonicalReferences());
    });
    // The factory's own exception reaches the caller unchanged, and the same holder succeeds below
    // once the factory does.
    EXPECT_THROW(flaky.current(), StateError);
    fail = false;
    EXPECT_TRUE(flaky.resolveCanonicalWriter(SyncEntityType::document));
}

// What the database service does at every rebind of its handle.
TEST(ClinicalResourceInstallation, ClearingTheProcessRegistryKeepsTheWriters)
{
    auto& holder = ClinicalResourceHandlerRegistryHolder::process();
    // This lookup makes sure a registry has been built before the count is taken, since earlier
    // tests in the same process may or may not have used the holder.
    ASSERT_TRUE(ClinicalResourceInstallation::resolveCanonicalWriter(SyncEntityType::clinicalResource));
    const auto builds = holder.builds();
    holder.clear();
    EXPECT_FALSE(holder.holdsRegistry());
    // This lookup reaches further than the registry's own, which gives no writer for
    // sharedSetting: here a writer is expected for each listed type but batchManifest.
    for (const SyncEntityType type : SyncEntityType::values()) {
        const bool expected = type != SyncEntityType::batchManifest;  // the only type without a table
        EXPECT_EQ(bool(ClinicalResourceInstallation::resolveCanonicalWriter(type)), expected) << type.name().toStdString();
    }
    // The first lookup in the loop that needs the registry rebuilds it and later ones reuse it, so
    // the whole loop costs one build.
    EXPECT_EQ(holder.builds(), builds + 1);
}
