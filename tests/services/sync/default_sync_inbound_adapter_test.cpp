// The inbound adapter: every refusal of a protocol-2 envelope or an earlier-protocol message
// is a quarantine with its code, hash and id, and what passes is the event the apply expects.

#include "sync_apply_test_support.h"

#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/outreach/messaging_opt_out_codec.h"
#include "services/sync/sync_payload_dependencies.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_admission_peer_registry.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_legacy_timestamp.h"

#include <gtest/gtest.h>
#include <cmath>

using namespace applytest;

namespace {

// A roster made of bare device ids. An empty set admits everybody, so a test that is not about
// admission can leave the argument out; one id is enough to shut out the others.
class Roster final : public SyncAdmissionPeerRegistry {
public:
    explicit Roster(QSet<QString> ids = {}) : devices(std::move(ids)) {}
    // The answer reads the opposite way from a bool: an empty optional means admitted, a value is
    // the refusal code that ends up in the quarantine.
    std::optional<QString> admit(const QString& id) const override
    {
        if (devices.isEmpty() || devices.contains(id))
            return std::nullopt;
        return QStringLiteral("admission_unknown_device");
    }
    // Counts the listed ids, so the roster that admits everybody reports zero peers.
    int peerCount() const override { return int(devices.size()); }
    bool admits(const QString& id) const override { return !admit(id); }
    // No peer details are known, not even for a listed id, so a lookup that needs more than
    // admission finds nothing here.
    std::optional<Peer> peer(const QString&) const override { return std::nullopt; }
    std::int64_t keyEpoch() const override { return 1; }
    std::int64_t authorizationRevision() const override { return 1; }
    QSet<QString> devices;
};

// Context of a message received over the LAN. A null peer stands for a connection whose device was
// not authenticated.
AuthenticatedSyncContext lan(std::optional<QString> peer, QSet<QString> roster = {},
                             std::optional<Instant> receivedAt = std::nullopt)
{
    AuthenticatedSyncContext::Fields f;
    f.transport = SyncTransport::lan;
    f.primaryTenantNamespace = kTenant;
    f.authenticatedPeerDeviceId = std::move(peer);
    // The one argument fills both the receive time and the source timestamp. It is what a legacy
    // message without a time of its own falls back on.
    f.authenticatedReceiveTime = receivedAt;
    f.sourceTimestamp = receivedAt;
    f.admissionRegistry = std::make_shared<Roster>(std::move(roster));
    return AuthenticatedSyncContext(std::move(f));
}

// Context of a message read from a shared file. There is no authenticated peer, so the source
// named in an envelope has nothing to be compared with. The arguments run time first and then
// roster, the other way round from lan().
AuthenticatedSyncContext drive(std::optional<Instant> fileTime = std::nullopt, QSet<QString> roster = {})
{
    AuthenticatedSyncContext::Fields f;
    f.transport = SyncTransport::drive;
    f.primaryTenantNamespace = kTenant;
    // The same reference for each drive context, so two contexts with equal file times describe
    // the same source. The check that rereading a file gives the same event id depends on it.
    f.sourceReference = QStringLiteral("drive-file-17");
    f.sourceTimestamp = fileTime;
    // Numeric times are refused for drive. lan() leaves this field at its default, under which a
    // number is read as milliseconds.
    f.legacyEpochUnit = SyncEpochUnit::rejectNumeric;
    f.admissionRegistry = std::make_shared<Roster>(std::move(roster));
    return AuthenticatedSyncContext(std::move(f));
}

class InboundAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hook is process-wide and not part of the adapter, so it has to be in place before a
        // test prepares a messaging_opt_out_v1 setting.
        SyncPayloadDependencies::installOptOutCanonicalizer(
            [](const QString& text) { return MessagingOptOutCodec::canonicalize(text); });
        // The program's extension decoder, which the clinical resource installation puts in
        // once per process; it stays, as it does there.
        SyncPayloadDependencies::installOpaqueExtensionsDecoder(&ClinicalResourceCodec::decodeOpaqueExtensions);
    }
    // Takes the opt-out hook out again, so other tests in the same program do not inherit it.
    void TearDown() override { SyncPayloadDependencies::installOptOutCanonicalizer(nullptr); }
    // Runs one minute ahead of kNow, so messages stamped kNow, or received 20 or 30 seconds after
    // it, still lie in the adapter's past and do not count as future versions.
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(kNow.plusSeconds(60));
    // Must stay declared after clock: members are initialized in declaration order, and this one
    // takes the pointer.
    DefaultSyncInboundAdapter adapter{clock, ClinicalResourceSupport::dentalSupportTable()};

    // Turns both outcomes into text so that one table column can expect either a quarantine code
    // or "<prepared>", and a mismatch prints the code that came instead.
    static QString codeOf(const SyncInboundPreparation& p)
    {
        const auto* q = std::get_if<QuarantinedSyncEvent>(&p);
        return q ? q->code : QStringLiteral("<prepared>");
    }
    // Throws std::bad_variant_access if the message was quarantined, which is why several tests
    // assert on codeOf first. The reference points into the preparation, so that must outlive it.
    static const SyncEventRecord& recordOf(const SyncInboundPreparation& p) { return std::get<PreparedSyncEvent>(p).record; }
};

// Takes the object by value, so the caller's envelope stays intact and only the returned copy
// carries the change.
JsonObject with(JsonObject o, const QString& key, JsonValue value)
{
    o.insert(key, std::move(value));
    return o;
}

TEST_F(InboundAdapterTest, EnvelopeChecksOfPeerSourceAdmissionAndIdentity)
{
    const SyncEventRecord fromA = patient(QStringLiteral("P1-AAAAAAAA"), QStringLiteral("Asha"), versionAt(0, "dev-a"));
    const JsonObject envelope = SyncEventCodec::encodeV2(fromA);
    // The peer with a trailing space is refused as invalid; it is neither trimmed to dev-a nor
    // reported as a mismatch. The roster is asked about the event's source on both transports, so
    // drive skips the comparison with a peer but not admission.
    const struct {
        const char* name;
        AuthenticatedSyncContext context;
        const char* code;
    } cases[] = {
        {"lan without peer", lan(std::nullopt), "authenticated_peer_missing"},
        {"peer with trailing space", lan(QStringLiteral("dev-a ")), "authenticated_peer_invalid"},
        {"peer differs from source", lan(QStringLiteral("dev-b")), "source_auth_mismatch"},
        {"drive has no peer to compare", drive(), "<prepared>"},
        {"lan from its source", lan(QStringLiteral("dev-a")), "<prepared>"},
        {"roster lacks source, lan", lan(QStringLiteral("dev-a"), {"dev-b"}), "admission_unknown_device"},
        {"roster lacks source, drive", drive(std::nullopt, {"dev-b"}), "admission_unknown_device"},
        {"roster holds source", drive(std::nullopt, {"dev-a"}), "<prepared>"},
    };
    // The same envelope is prepared several times by one adapter and passes each time the context
    // allows it. The adapter keeps no list of ids it has seen; telling duplicates apart is left to
    // the engine.
    for (const auto& c : cases)
        EXPECT_EQ(codeOf(adapter.prepareV2(c.context, envelope)), QString::fromLatin1(c.code)) << c.name;

    const auto ok = adapter.prepareV2(lan(QStringLiteral("dev-a")), envelope);
    // A protocol-2 record comes out exactly as it was sent. Nothing is normalized on the way,
    // which is why the identities below are refused and not corrected.
    EXPECT_EQ(recordOf(ok), fromA);
    EXPECT_EQ(std::get<PreparedSyncEvent>(ok).policy, SyncApplyPolicy::versioned);

    // Chart numbers must arrive in their canonical form.
    for (const char* id : {"p1-aaaaaaaa", "12"}) {
        // The canonical forms would be P1-AAAAAAAA and P12. Encoding accepts the loose forms, so
        // the refusal comes from the adapter. Legacy messages are treated the other way: there the
        // number 12 is turned into P12.
        const SyncEventRecord r = patient(QString::fromLatin1(id), QStringLiteral("Asha"), versionAt(0, "dev-a"));
        EXPECT_EQ(codeOf(adapter.prepareV2(drive(), SyncEventCodec::encodeV2(r))), QStringLiteral("noncanonical_v2_identity"))
            << id;
    }
}

TEST_F(InboundAdapterTest, QuarantinesCarryThePayloadHashAndOnlyAStableEventId)
{
    const SyncEventRecord r = setting(QStringLiteral("template_rx"), QStringLiteral("After food"), versionAt(0, "dev-a"));
    const JsonObject envelope = SyncEventCodec::encodeV2(r);

    // One unknown field is enough to refuse the whole envelope. The payload itself is untouched,
    // so its hash must equal that of the record, and the id can still be reported.
    const auto extra = adapter.prepareV2(drive(), with(envelope, QStringLiteral("extra"), 1));
    const auto& q = std::get<QuarantinedSyncEvent>(extra);
    EXPECT_EQ(q.code, QStringLiteral("invalid_v2_envelope"));
    EXPECT_EQ(q.payloadHash, SyncCanonicalJson::sha256Hex(r.payload()));
    EXPECT_EQ(q.eventId, r.id());

    // An id in upper case is not its stable form, so the quarantine leaves it out instead of
    // reporting an id that belongs to no event. The change takes effect only if the id contains a
    // letter.
    const auto upper = adapter.prepareV2(drive(), with(envelope, QStringLiteral("id"), r.id().toUpper()));
    EXPECT_EQ(codeOf(upper), QStringLiteral("invalid_v2_envelope"));
    EXPECT_EQ(std::get<QuarantinedSyncEvent>(upper).eventId, std::nullopt);

    // NaN has no JSON form, so the payload cannot be written canonically and hashed. The
    // quarantine then carries the hash of a fixed text, which means that equal hashes here do not
    // prove equal payloads.
    const auto nan = adapter.prepareV2(drive(), with(envelope, QStringLiteral("payload"), JsonObject{{"key", std::nan("")}}));
    EXPECT_EQ(std::get<QuarantinedSyncEvent>(nan).payloadHash,
              QString::fromLatin1(CryptoPrimitives::sha256(QByteArrayLiteral("unhashable-sync-input")).toHex()));
}

// Clinical resources meet the dental admission chain in the adapter already: a record the chain
// refuses is quarantined with the chain's code and never handed on; one it admits is prepared.
TEST_F(InboundAdapterTest, ClinicalResourcesMeetTheDentalAdmissionChain)
{
    const QString stamp = QStringLiteral("2024-05-01T09:00:00.000000Z");
    // Builds a complete resource document from the parts that vary; tenant, times and actor are
    // the same throughout, so a refusal can only come from the arguments.
    const auto resource = [&](const char* id, const char* module, const char* schema, const char* scopeType,
                              const QString& scopeId, JsonObject payload) {
        JsonObject doc{{"id", id}, {"tenant_namespace", kTenant}, {"module_id", module}, {"schema_name", schema},
                       {"schema_version", 1}, {"scope_type", scopeType}, {"scope_id", scopeId}, {"event_kind", "recorded"},
                       {"payload", std::move(payload)}, {"created_at", stamp}, {"recorded_at", stamp},
                       {"actor_user_id", "user-1"}, {"actor_device_id", "dev-a"}};
        // A patient-scoped document names its patient twice, as the scope and as patient_id. A
        // clinic-scoped one gets no patient_id.
        if (QLatin1StringView(scopeType) == u"patient")
            doc.insert(QStringLiteral("patient_id"), scopeId);
        return doc;
    };
    const JsonObject study{{"study_id", "0b8e1c2a-3d4f-4a5b-8c6d-7e8f9a0b1c2d"}, {"modality", "CBCT"}};
    JsonObject withSeries = study;
    // The only change to the payload that is admitted in the first row, so the refusal in the
    // second can be put down to it.
    withSeries.insert(QStringLiteral("series_id"), "1c9f2d3b-4e50-4b6c-9d7e-8f90ab1c2d3e");
    const QString patientId = QStringLiteral("P0042");
    const struct {
        const char* name;
        JsonObject document;
        const char* code;
    } cases[] = {
        {"imaging study", resource("img-1", "dental.imaging_advanced", "dental.imaging_study.v1", "patient", patientId, study),
         "<prepared>"},
        {"imaging study naming a series",
         resource("img-2", "dental.imaging_advanced", "dental.imaging_study.v1", "patient", patientId, withSeries),
         "imaging_study_child_id_forbidden"},
        {"inventory schema under another module",
         resource("sup-9", "dental.core", "dental.supplier.v1", "clinic", kTenant, {}), "inventory_schema_module_mismatch"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The event payload is made from the stored row and not from the document, since the
        // contract's field names are those of the row.
        const SyncStoredRow stored = ClinicalResourceStorageCodec::storageRow(c.document);
        JsonObject payload;
        // Takes exactly the fields the contract lists for schema 3. One the row does not have is
        // sent as an explicit null, so no field is missing from the payload.
        for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::clinicalResource, 3))
            payload.insert(f, stored.contains(f) ? stored.value(f).json() : JsonValue());
        // The counter gives each row a version of its own: 1, 2 and 3.
        const SyncEventRecord r = record(SyncEntityType::clinicalResource, c.document.value(QStringLiteral("id")).toString(),
                                         SyncAction::upsert, versionAt(++n, "dev-a"), payload);
        const auto prepared = adapter.prepareV2(drive(), SyncEventCodec::encodeV2(r));
        EXPECT_EQ(codeOf(prepared), QString::fromLatin1(c.code)) << c.name;
        // Both outcomes are followed through. A refusal by the dental rules must still name the
        // event by payload hash and id, as a malformed envelope does, and an admitted record must
        // arrive unchanged.
        if (const auto* q = std::get_if<QuarantinedSyncEvent>(&prepared)) {
            EXPECT_EQ(q->payloadHash, SyncCanonicalJson::sha256Hex(r.payload())) << c.name;
            EXPECT_EQ(q->eventId, r.id()) << c.name;
        } else {
            EXPECT_EQ(recordOf(prepared), r) << c.name;
        }
    }
}

TEST_F(InboundAdapterTest, SharedSettingsAndPathsFollowTheOneKeyTable)
{
    const auto v = versionAt(0, "dev-a");
    // Messaging opt-outs and send logs sync like every other shared setting.
    EXPECT_EQ(codeOf(adapter.prepareV2(drive(), SyncEventCodec::encodeV2(setting(QStringLiteral("messaging_opt_out_v1"),
                                                                                 QStringLiteral("[]"), v)))),
              QStringLiteral("<prepared>"));
    // Refused by its key alone; the value plays no part. The legacy path gives the same code for
    // device_id.
    EXPECT_EQ(codeOf(adapter.prepareV2(drive(), SyncEventCodec::encodeV2(setting(QStringLiteral("device_secret"),
                                                                                 QStringLiteral("x"), v)))),
              QStringLiteral("setting_not_shared"));
    // A receipt under a capability key needs a trusted, verifying signature; a legacy key never has one.
    for (const char* key : {"clinical_resource_capability_legacy_1", "clinical_resource_capability_v2_tenant-1:dev-a"})
        EXPECT_EQ(codeOf(adapter.prepareV2(drive(), SyncEventCodec::encodeV2(setting(QString::fromLatin1(key),
                                                                                     QStringLiteral("{}"), v)))),
                  QStringLiteral("clinical_resource_capability_untrusted"))
            << key;

    // ".." counts only as a whole component, so "a/..b" passes while "a/../../b" and "a\\..\\b" do
    // not. Absolute forms of either platform and the empty path are refused too.
    const struct {
        const char* path;
        bool safe;
    } paths[] = {{"CLINIC01/P1/2024-05-01/scan.jpg", true}, {"/etc/passwd", false}, {"\\\\server\\share", false},
                 {"C:/x.jpg", false},  {"a/../../b", false}, {"a\\..\\b", false}, {"", false}, {"a/..b", true}};
    for (const auto& p : paths)
        EXPECT_EQ(DefaultSyncInboundAdapter::isSafeRelativePath(QString::fromLatin1(p.path)), p.safe) << p.path;
}

TEST_F(InboundAdapterTest, LegacyMessagesBecomeSchemaOneEventsWithCanonicalIdentities)
{
    // The empty roster admits the device, and the receive time is kNow. The expectations below
    // show which values come from the message and which from this context.
    const auto ctx = lan(QStringLiteral("dev-old"), {}, kNow);
    // Sends the number as JSON 12 under a camel-case name. Both are evened out: the event's
    // identity and its patient_number field become the text P12.
    const auto patientUpdate = adapter.prepareLegacy(
        ctx, QStringLiteral("patient_update"),
        JsonObject{{"patientNumber", 12}, {"patient_name", "Asha"}, {"updated_at", "2024-05-01T09:00:00Z"}});
    // Has to be fatal, because recordOf below would throw on a quarantined message.
    ASSERT_EQ(codeOf(patientUpdate), QStringLiteral("<prepared>"));
    const SyncEventRecord& p = recordOf(patientUpdate);
    EXPECT_EQ(p.entityId(), QStringLiteral("P12"));
    EXPECT_EQ(p.payload().value(QStringLiteral("patient_number")).toString(), QStringLiteral("P12"));
    EXPECT_EQ(p.schemaVersion(), 1);
    // The source is not plain dev-old but an id under a legacy prefix that includes the transport,
    // so such events can be told from those a protocol-2 device signs with its own id.
    EXPECT_TRUE(p.sourceDeviceId().startsWith(QStringLiteral("legacy-v1:lan:")));
    // The version takes its time from the message's updated_at, not from the receive time in the
    // context.
    EXPECT_EQ(p.version().physicalMicros(), Instant::fromUtc(2024, 5, 1, 9, 0, 0).micros());

    // Bills keep camel-case fields, so patient_name arrives as patientName and the number 123
    // becomes P123 under patientId. The document below keeps its snake-case names.
    const auto bill = adapter.prepareLegacy(ctx, QStringLiteral("bill_add"),
                                            JsonObject{{"id", "B-1"}, {"patientId", 123}, {"patient_name", "Asha"},
                                                       {"amount", 500.0}, {"date", "2024-05-01"}});
    ASSERT_EQ(codeOf(bill), QStringLiteral("<prepared>"));
    EXPECT_EQ(recordOf(bill).payload().value(QStringLiteral("patientId")).toString(), QStringLiteral("P123"));
    EXPECT_EQ(recordOf(bill).payload().value(QStringLiteral("patientName")).toString(), QStringLiteral("Asha"));

    const auto doc = adapter.prepareLegacy(ctx, QStringLiteral("document_add"),
                                           JsonObject{{"id", "D-1"}, {"patient_number", "p7"}, {"file_name", "x.pdf"},
                                                      {"created_at", 1'714'550'400'000LL}});
    ASSERT_EQ(codeOf(doc), QStringLiteral("<prepared>"));
    EXPECT_EQ(recordOf(doc).payload().value(QStringLiteral("patient_id")).toString(), QStringLiteral("P7"));
    // Over the LAN the number is read as milliseconds: 1,714,550,400,000 is 2024-05-01 08:00 UTC.
    // It is stored as text in the canonical rendering, not as the number that was sent.
    EXPECT_EQ(recordOf(doc).payload().value(QStringLiteral("created_at")).toString(),
              SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMillis(1'714'550'400'000LL)));
    // Drive reads no numeric times.
    EXPECT_EQ(codeOf(adapter.prepareLegacy(drive(kNow), QStringLiteral("document_add"),
                                           JsonObject{{"id", "D-1"}, {"created_at", 1'714'550'400'000LL}})),
              QStringLiteral("invalid_legacy_timestamp"));
}

TEST_F(InboundAdapterTest, LegacyRefusalsByCode)
{
    const auto ctx = lan(QStringLiteral("dev-old"), {}, kNow);
    // Measured from the adapter's own clock, so the case stays in the future whatever kNow is. It
    // shows that two days is too far ahead, not where the limit lies.
    const Instant twoDaysAhead = clock->now().plusSeconds(2 * 86'400);
    // The context has a receive time throughout, yet the delete without a time is refused: a
    // deletion must bring its own. Type names are matched exactly, so a leading space or
    // bill_delete in place of delete_bill is not corrected. A batch may hold one setting only,
    // since one message becomes one event. Last, a patientId of spaces is empty once trimmed and
    // so names no patient.
    const struct {
        const char* name;
        const char* type;
        JsonObject payload;
        const char* code;
    } cases[] = {
        {"type with a leading space", " patient_update", JsonObject{{"patient_number", "P1"}}, "legacy_event_type_invalid"},
        {"no such type", "bill_delete", JsonObject{{"id", "B1"}}, "unsupported_legacy_event"},
        {"delete without time", "delete_bill", JsonObject{{"id", "B1"}}, "stable_time_missing"},
        {"before 1970", "patient_update", JsonObject{{"patient_number", "P1"}, {"updated_at", "1969-12-31T23:59:59Z"}},
         "legacy_timestamp_before_epoch"},
        {"two days ahead", "patient_update",
         JsonObject{{"patient_number", "P1"}, {"updated_at", SyncLegacyTimestamp::canonicalUtcRendering(twoDaysAhead)}},
         "future_version"},
        {"two settings in a batch", "SETTINGS_BATCH", JsonObject{{"settings", JsonObject{{"template_a", "1"}, {"template_b", "2"}}}},
         "legacy_settings_batch_requires_single_entry"},
        {"manifest v2", "upsert_setting", JsonObject{{"key", "dental_module_manifest_v2"}, {"value", "{}"}},
         "dental_manifest_legacy_forbidden"},
        {"capability key", "SETTINGS_BATCH", JsonObject{{"settings", JsonObject{{"clinical_resource_capability_x1", "{}"}}}},
         "clinical_resource_capability_legacy"},
        {"device setting", "upsert_setting", JsonObject{{"key", "device_id"}, {"value", "x"}}, "setting_not_shared"},
        {"value not text", "upsert_setting", JsonObject{{"key", "template_a"}, {"value", 3}}, "invalid_setting_value"},
        {"blank setting key", "delete_setting", JsonObject{{"key", " "}, {"deleted_at", "2024-05-01T00:00:00Z"}},
         "invalid_setting_key"},
        {"bad patient of a bill", "bill_add", JsonObject{{"id", "B1"}, {"patientId", "  "}, {"date", "2024-05-01"}},
         "invalid_patient_identity"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codeOf(adapter.prepareLegacy(ctx, QString::fromLatin1(c.type), c.payload)), QString::fromLatin1(c.code))
            << c.name;

    // Neither transport, peer nor source reference is set. With nothing to derive a source id
    // from, the message is refused even though its content is in order.
    AuthenticatedSyncContext::Fields f;
    f.primaryTenantNamespace = kTenant;
    f.admissionRegistry = std::make_shared<Roster>();
    EXPECT_EQ(codeOf(adapter.prepareLegacy(AuthenticatedSyncContext(f), QStringLiteral("upsert_setting"),
                                           JsonObject{{"key", "template_a"}, {"value", "1"}})),
              QStringLiteral("stable_source_missing"));
    // The reverse case: drive() has a source reference, but neither the file nor the message gives
    // a time.
    EXPECT_EQ(codeOf(adapter.prepareLegacy(drive(), QStringLiteral("patient_update"), JsonObject{{"patient_number", "P1"}})),
              QStringLiteral("stable_time_missing"));
}

TEST_F(InboundAdapterTest, LegacySettingsAndTimes)
{
    const auto ctx = lan(QStringLiteral("dev-old"), {}, kNow);
    const auto batch = adapter.prepareLegacy(ctx, QStringLiteral("SETTINGS_BATCH"),
                                             JsonObject{{"settings", JsonObject{{"template_rx", "After food"}}}});
    ASSERT_EQ(codeOf(batch), QStringLiteral("<prepared>"));
    // A batch entry may only fill a gap. Its version time is zero, although the context has a
    // receive time, so it cannot rank above a setting that carries a real one.
    EXPECT_EQ(std::get<PreparedSyncEvent>(batch).policy, SyncApplyPolicy::fillMissingOnly);
    EXPECT_EQ(recordOf(batch).version().physicalMicros(), 0);

    const auto removed = adapter.prepareLegacy(ctx, QStringLiteral("setting_update"),
                                               JsonObject{{"key", "template_rx"}, {"deleted_at", "2024-05-01T08:00:00Z"}});
    // The message type says update; it is the filled deleted_at that turns the event into a
    // deletion.
    EXPECT_EQ(recordOf(removed).action(), SyncAction::delete_);
    EXPECT_EQ(recordOf(removed).version().logical(), 1);
    const auto kept = adapter.prepareLegacy(ctx, QStringLiteral("setting_update"),
                                            JsonObject{{"key", "template_rx"}, {"value", "x"}, {"deleted_at", " "}});
    // A deleted_at holding only a space counts as absent, so the message remains an ordinary
    // change of value.
    EXPECT_EQ(recordOf(kept).action(), SyncAction::upsert);

    const auto cleared = adapter.prepareLegacy(ctx, QStringLiteral("rating_delete_all"),
                                               JsonObject{{"cleared_at", "2024-05-01T08:00:00+05:30"}});
    ASSERT_EQ(codeOf(cleared), QStringLiteral("<prepared>"));
    // Clearing the ratings becomes a single setting that records the moment. The offset is worked
    // into UTC: 08:00 at +05:30 is 02:30, written with milliseconds.
    EXPECT_EQ(recordOf(cleared).entityId(), QStringLiteral("ratings_cleared_at"));
    EXPECT_EQ(recordOf(cleared).payload().value(QStringLiteral("value")).toString(), QStringLiteral("2024-05-01T02:30:00.000Z"));

    // Drive: a message without times of its own takes the file's time, the same on every reader.
    const auto fromFile = adapter.prepareLegacy(drive(kNow), QStringLiteral("patient_update"),
                                                JsonObject{{"patient_number", "P1"}, {"patient_name", "Asha"}});
    // With no time in the message, the file's time becomes the version's physical time, to the
    // microsecond.
    EXPECT_EQ(recordOf(fromFile).version().physicalMicros(), kNow.micros());
    const auto again = adapter.prepareLegacy(drive(kNow), QStringLiteral("patient_update"),
                                             JsonObject{{"patient_number", "P1"}, {"patient_name", "Asha"}});
    // The id follows from the content, the source and the file time and holds nothing random. Two
    // devices that read the same file arrive at one event and do not apply it twice.
    EXPECT_EQ(recordOf(again).id(), recordOf(fromFile).id());
}

TEST_F(InboundAdapterTest, LanRedeliveryIsOneEventAndARevertIsANewOne)
{
    // Carries its own updated_at, so the receive time, which differs by 30 seconds between the two
    // deliveries, must leave no trace in either the id or the version.
    const JsonObject timed{{"patient_number", "P1"}, {"patient_name", "Asha"}, {"updated_at", "2024-05-01T09:00:00Z"}};
    const auto first = adapter.prepareLegacy(lan(QStringLiteral("dev-old"), {}, kNow), QStringLiteral("patient_update"), timed);
    const auto later = adapter.prepareLegacy(lan(QStringLiteral("dev-old"), {}, kNow.plusSeconds(30)),
                                             QStringLiteral("patient_update"), timed);
    // Same id and same version: the engine sees a duplicate, never an id collision.
    EXPECT_EQ(recordOf(first).id(), recordOf(later).id());
    EXPECT_EQ(recordOf(first).version(), recordOf(later).version());

    // A setting message carries no time: a value set back to an earlier one is a new event.
    const JsonObject x{{"key", "template_rx"}, {"value", "X"}};
    // Without a time in the message, the receive time enters the version and the id. The price is
    // that a plain redelivery of such a message also counts as a new event.
    const auto x1 = adapter.prepareLegacy(lan(QStringLiteral("dev-old"), {}, kNow), QStringLiteral("upsert_setting"), x);
    const auto x3 = adapter.prepareLegacy(lan(QStringLiteral("dev-old"), {}, kNow.plusSeconds(20)),
                                          QStringLiteral("upsert_setting"), x);
    EXPECT_NE(recordOf(x1).id(), recordOf(x3).id());
    // Being different is not enough: the later message has to rank higher, or setting a value back
    // to X would lose to whatever was set in between.
    EXPECT_LT(recordOf(x1).version(), recordOf(x3).version());
}

}  // namespace
