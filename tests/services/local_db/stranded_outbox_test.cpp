// What an interrupted sync state bootstrap leaves behind is repaired at the next open or flush:
// owners that left evidence of a run have their events released, the rest discarded, legacy
// manifest rows quarantined, and nothing at all changes for a namespace this device is not in.

#include "local_db_test_fixture.h"

#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_national_id_repair.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_stranded_outbox.h"
#include "services/sync/sync_quarantine_schema.h"

using namespace local_db_service_test;

namespace {

// Every row the helpers below insert belongs to kTenant. kOther appears in no row and no setting,
// so it stands for a namespace the device never accepted.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kOther = QStringLiteral("7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f");

// Repeats one character 64 times; with a hex digit this gives a value shaped like an event id,
// unlike short ids such as "legacy-1", which the quarantine does not keep.
QString hex64Of(char c) { return QString(64, QChar::fromLatin1(c)); }

// Each test builds the leftovers of a bootstrap by hand from outbox events, entity states and
// manifest rows tied together by an owner token, then calls reconcile() and reads the tables back.
// The service is already open at that point, so the tests exercise the direct call rather than the
// repair at open.
class StrandedOutboxTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        // The schema steps are put in place before openService(), so that the open already has
        // them and the sync tables exist when the helpers insert.
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
    }
    Database& db() { return *service->database(); }
    // SetUp does not call this: a test starts on a device without a namespace and has to bind it
    // before reconcile() may change anything.
    void bind() { setting(QStringLiteral("local_data_tenant_namespace"), kTenant); }
    void setting(const QString& key, const QString& value)
    {
        db().execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"), {key, value});
    }
    // The namespace fills two columns through the one parameter ?5, v2_clinic_id and
    // bootstrap_tenant_namespace. The default status is the stranded one; passing "pending"
    // instead makes an event that has already been released.
    void outbox(const QString& id, const QString& entity, const QString& owner, const QString& status = QStringLiteral("bootstrap_pending"))
    {
        db().execute(QStringLiteral("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at, status, "
                                    "version, source_device_id, payload_hash, v2_clinic_id, bootstrap_tenant_namespace, "
                                    "bootstrap_owner_token) VALUES (?1, 'upsert', 'patient', ?2, '{}', "
                                    "'2024-01-01T00:00:00.000Z', ?3, '1-0-DEV1', 'DEV1', ?4, ?5, ?5, ?6)"),
                     {id, entity, status, QString(64, u'a'), kTenant, owner});
    }
    // lastEvent is what ties a state to an outbox event: an adopted owner's event is released only
    // if a state names it here. Version and payload hash are the same as in outbox(), so a
    // matching pair agrees in those too.
    void state(const QString& entity, const QString& lastEvent, const QString& owner)
    {
        db().execute(QStringLiteral("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, "
                                    "last_event_id, payload_hash, updated_at, bootstrap_tenant_namespace, "
                                    "bootstrap_owner_token) VALUES ('patient', ?1, '1-0-DEV1', 0, ?2, ?3, "
                                    "'2024-01-01T00:00:00.000Z', ?4, ?5)"),
                     {entity, lastEvent, QString(64, u'a'), kTenant, owner});
    }
    // The ordinal matters beyond ordering: it becomes the tail of the quarantine reference, so
    // ordinal 4 is looked up as "bootstrap:<namespace>:4".
    void manifest(qint64 ordinal, const QString& entity, const QString& eventId, const QString& owner,
                  const QString& payload = QStringLiteral("{}"))
    {
        db().execute(QStringLiteral("INSERT INTO sync_bootstrap_manifest (tenant_namespace, ordinal, entity_type, entity_id, "
                                    "action, payload, version, source_device_id, event_id, bootstrap_owner_token) VALUES "
                                    "(?1, ?2, 'patient', ?3, 'upsert', ?4, '1-0-DEV1', 'DEV1', ?5, ?6)"),
                     {kTenant, ordinal, entity, payload, eventId, owner});
    }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return db().queryValue(sql, args).toInteger(); }
    // A deleted event reads as "<gone>", which lets a test tell a discarded event from one left in
    // any status.
    QString status(const QString& id)
    {
        const auto rows = db().query(QStringLiteral("SELECT status FROM drive_outbox WHERE id = ?1"), {id});
        return rows.isEmpty() ? QStringLiteral("<gone>") : rows.first().at(0).toText();
    }
    // The argument is passed on as it is; without one, the service has to go by the namespace
    // stored on the device.
    int reconcile(const std::optional<QString>& staged = std::nullopt)
    {
        return service->reconcileStrandedBootstrapOutbox(staged);
    }
};

TEST_F(StrandedOutboxTest, NothingChangesForAnUnboundOrForeignNamespace)
{
    // This one event is stranded throughout. It must survive three refusals: no namespace bound, a
    // namespace that is not the bound one, and text that is no namespace at all.
    outbox(QStringLiteral("e1"), QStringLiteral("P1"), QStringLiteral("tokA"));
    EXPECT_EQ(reconcile(), 0);
    bind();
    EXPECT_EQ(reconcile(kOther), 0) << "not an accepted alias";
    EXPECT_EQ(reconcile(QStringLiteral("not-a-namespace")), 0);
    EXPECT_EQ(status(QStringLiteral("e1")), QStringLiteral("bootstrap_pending"));
}

TEST_F(StrandedOutboxTest, AnOwnerWithEvidenceIsAdoptedAndOneWithoutIsDiscarded)
{
    bind();
    // tokA left its manifest: its event an entity state points at is released, the other goes.
    outbox(QStringLiteral("a1"), QStringLiteral("P1"), QStringLiteral("tokA"));
    // No state names a2, so although its owner is adopted there is nothing that vouches for this
    // event.
    outbox(QStringLiteral("a2"), QStringLiteral("P2"), QStringLiteral("tokA"));
    state(QStringLiteral("P1"), QStringLiteral("a1"), QStringLiteral("tokA"));
    manifest(1, QStringLiteral("P1"), QStringLiteral("a1"), QStringLiteral("tokA"));
    // tokB left nothing but its events and a state pointing at one of them.
    outbox(QStringLiteral("b1"), QStringLiteral("P3"), QStringLiteral("tokB"));
    state(QStringLiteral("P3"), QStringLiteral("b1"), QStringLiteral("tokB"));
    // tokC is the last owner and its run completed: adopted without a manifest.
    outbox(QStringLiteral("c1"), QStringLiteral("P4"), QStringLiteral("tokC"));
    state(QStringLiteral("P4"), QStringLiteral("c1"), QStringLiteral("tokC"));
    // The token is stored with spaces around it and must still match the "tokC" on the rows, so
    // the comparison has to trim it.
    setting(QStringLiteral("sync_state_bootstrap_owner_v1"), QStringLiteral(" tokC "));
    // The completion record counts as evidence together with the owner setting: it names kTenant,
    // and tokC is the only token that setting holds. tokB has neither this nor a manifest.
    setting(QStringLiteral("sync_state_bootstrap_v1"),
            QStringLiteral("{\"completed_at\":\"2024-01-01T00:00:00.000Z\",\"schema_version\":1,\"tenant_namespace\":\"")
                + kTenant + QStringLiteral("\"}"));

    // The result counts released events only: a1 and c1 make 2, while the deleted a2 and b1 add
    // nothing.
    EXPECT_EQ(reconcile(), 2);
    EXPECT_EQ(status(QStringLiteral("a1")), QStringLiteral("pending"));
    EXPECT_EQ(status(QStringLiteral("a2")), QStringLiteral("<gone>"));
    EXPECT_EQ(status(QStringLiteral("b1")), QStringLiteral("<gone>"));
    EXPECT_EQ(status(QStringLiteral("c1")), QStringLiteral("pending"));
    // The manifest row of an adopted owner is used up by the adoption, so the next run finds no
    // work left.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sync_bootstrap_manifest")), 0);
    // A state must not outlive the discarded event it points at, so P3 goes with b1, while the
    // states of the adopted owners stay.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state WHERE entity_id = 'P3'")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state WHERE entity_id IN ('P1', 'P4')")), 2);
    // A second run changes nothing.
    EXPECT_EQ(reconcile(), 0);
    EXPECT_EQ(status(QStringLiteral("a1")), QStringLiteral("pending"));
}

TEST_F(StrandedOutboxTest, EveryStrandedOwnerIsReachedBeyondTheFirstPage)
{
    bind();
    // Many adopted owners, each keeping its token on its entity state, a blank token that names
    // no owner, and one newer stranded owner after them all.
    state(QStringLiteral("PB"), QStringLiteral("blank"), QStringLiteral("   "));
    // The tokens run from "tok000" to "tok069"; the zero padding keeps text order equal to number
    // order, and "zz-late" sorts after them all. A scan that stopped after one page of tokens, or
    // ended at the blank one, would miss the last owner.
    for (int i = 0; i < 70; ++i) {
        const QString token = QStringLiteral("tok%1").arg(i, 3, 10, QLatin1Char('0'));
        const QString id = QStringLiteral("e%1").arg(i);
        // These events are already "pending", so their owners turn up in the scan through their
        // tokens but have nothing to release.
        outbox(id, QStringLiteral("P%1").arg(i), token, QStringLiteral("pending"));
        state(QStringLiteral("P%1").arg(i), id, token);
    }
    outbox(QStringLiteral("late"), QStringLiteral("PZ"), QStringLiteral("zz-late"));
    state(QStringLiteral("PZ"), QStringLiteral("late"), QStringLiteral("zz-late"));
    manifest(1, QStringLiteral("PZ"), QStringLiteral("late"), QStringLiteral("zz-late"));
    // Only "late" is released; the 70 settled owners and the blank token leave the count at 1.
    EXPECT_EQ(reconcile(), 1);
    EXPECT_EQ(status(QStringLiteral("late")), QStringLiteral("pending"));
}

// A legacy row that stays is recorded again at every run (every open and every Drive flush):
// its entry keeps one row, moves its next attempt out along the retry schedule and asks for
// attention from the sixth attempt, instead of counting silently for ever.
TEST_F(StrandedOutboxTest, LegacyManifestRowsThatProveNothingAreQuarantinedAndStay)
{
    bind();
    // The row has no owner token, and the spaces inside its payload keep it from being canonical
    // JSON, so it can be neither adopted nor cleared away.
    manifest(1, QStringLiteral("P1"), QStringLiteral("legacy-1"), QString(), QStringLiteral("{ \"patient_number\": \"P1\" }"));
    const QString ref = QStringLiteral("bootstrap:") + kTenant + QStringLiteral(":1");
    struct Expected {
        qint64 attempts;
        qint64 delaySeconds;
        const char* status;
    };
    // The delay grows from one minute through 5 minutes, 30 minutes and 2 hours to 12 hours, and
    // stays there. The status changes one run after the delay reaches its ceiling, at attempt 6.
    const Expected runs[] = {
        {1, 60, "pending"},      {2, 300, "pending"},         {3, 1'800, "pending"},
        {4, 7'200, "pending"},   {5, 43'200, "pending"},      {6, 43'200, "needs_attention"},
        {7, 43'200, "needs_attention"},
    };
    Instant at = clock->now();
    for (const auto& e : runs) {
        // The clock moves 1,000 seconds per run, less than the delay from the third run on. Run 3
        // sets the next attempt 1,800 seconds ahead, yet run 4 comes after 1,000 and is still
        // counted: recording does not wait for the due time.
        at = at.plusSeconds(1'000);
        clock->set(at);
        EXPECT_EQ(reconcile(), 0);
        const auto rows = db().query(QStringLiteral("SELECT attempt_count, status, next_attempt_at, last_attempt_at, "
                                                    "event_id, error_code, transport FROM sync_quarantine WHERE source_ref = ?1"),
                                     {ref});
        ASSERT_EQ(rows.size(), 1) << "attempt " << e.attempts;
        const SqlRow& row = rows.first();
        EXPECT_EQ(row.at(0).toInteger(), e.attempts);
        EXPECT_EQ(row.at(1).toText(), QString::fromLatin1(e.status)) << "attempt " << e.attempts;
        // The delay is counted from the current run, not from the previous due time, so early runs
        // do not add up.
        EXPECT_EQ(row.at(2).toText(), at.plusSeconds(e.delaySeconds).toIsoString()) << "attempt " << e.attempts;
        EXPECT_EQ(row.at(3).toText(), at.toIsoString());
        EXPECT_TRUE(row.at(4).isNull()) << "an event id that is no event id is not kept";
        EXPECT_EQ(row.at(5).toText(), QStringLiteral("legacy_bootstrap_owner_missing"));
        EXPECT_EQ(row.at(6).toText(), QStringLiteral("drive_outbox"));
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sync_bootstrap_manifest")), 1) << "not canonical: it stays";
}

// A device that recorded a stuck legacy row before keeps that one entry: the next run counts
// on from it (and asks for attention) rather than opening a second entry for the same event.
TEST_F(StrandedOutboxTest, AnEntryRecordedByAnEarlierBuildIsCountedOn)
{
    bind();
    // The same text goes into the manifest and into the digest below; the entry's id is derived
    // from that digest, so another spelling of the payload would lead to a second entry.
    const QString payload = QStringLiteral("{ \"patient_number\": \"P1\" }");
    const QString eventId = hex64Of('b');
    // An owner of blanks only is treated as no owner, like the null one in the test above. The
    // event id has the full 64 characters here and is therefore kept.
    manifest(4, QStringLiteral("P1"), eventId, QStringLiteral("  "), payload);
    const QString ref = QStringLiteral("bootstrap:") + kTenant + QStringLiteral(":4");
    // How earlier builds keyed and wrote the entry: never moved on, never asking for attention.
    const QString earlierId = SyncQuarantineSchema::syncQuarantineIdFor(
        0, LocalDbNationalIdRepair::patientOutboxPayloadDigest(payload), kTenant, ref, std::nullopt,
        QStringLiteral("drive_outbox"));
    // The entry is inserted with 40 attempts but still "pending" and long overdue, a combination
    // the schedule above never yields. It shows that one run is enough to bring such an entry into
    // line.
    db().execute(QStringLiteral("INSERT INTO sync_quarantine (quarantine_id, event_id, transport, source_ref, "
                                "source_revision, scope, element_index, payload_hash, error_code, attempt_count, "
                                "first_seen_at, last_attempt_at, status, next_attempt_at) VALUES (?1, ?2, 'drive_outbox', "
                                "?3, NULL, 'element', 0, ?4, 'legacy_bootstrap_owner_missing', 40, "
                                "'2024-01-01T00:00:00.000Z', '2024-03-01T00:00:00.000Z', 'pending', "
                                "'2024-01-01T00:00:00.000Z')"),
                 {earlierId, eventId, ref, LocalDbNationalIdRepair::patientOutboxPayloadDigest(payload)});

    EXPECT_EQ(reconcile(), 0);
    // The query has no WHERE clause on purpose: a second entry under any other id or reference
    // would make the row count 2.
    const auto rows = db().query(QStringLiteral("SELECT quarantine_id, attempt_count, status, next_attempt_at, event_id, "
                                                "first_seen_at FROM sync_quarantine"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().at(0).toText(), earlierId);
    // 40 becomes 41, which is past the sixth attempt, so status and delay jump straight to their
    // final values while the first-seen time stays.
    EXPECT_EQ(rows.first().at(1).toInteger(), 41);
    EXPECT_EQ(rows.first().at(2).toText(), QStringLiteral("needs_attention"));
    EXPECT_EQ(rows.first().at(3).toText(), clock->now().plusSeconds(43'200).toIsoString());
    EXPECT_EQ(rows.first().at(4).toText(), eventId);
    EXPECT_EQ(rows.first().at(5).toText(), QStringLiteral("2024-01-01T00:00:00.000Z"));
}

TEST_F(StrandedOutboxTest, ChunksHoldAtMostNineHundredValues)
{
    // 1801 is twice 900 plus one, so two chunks fill exactly and the third holds only the last
    // value, 1800, as counting starts at 0.
    QList<SqlValue> values;
    for (int i = 0; i < 1801; ++i)
        values.append(SqlValue(i));
    const auto chunks = LocalDbStrandedOutbox::chunked(values);
    ASSERT_EQ(chunks.size(), 3);
    EXPECT_EQ(chunks[0].size(), 900);
    EXPECT_EQ(chunks[1].size(), 900);
    EXPECT_EQ(chunks[2].size(), 1);
    EXPECT_EQ(chunks[2].first().toInteger(), 1800);
    // Empty input gives no chunk at all rather than one empty chunk, so a loop over the chunks
    // runs no statement.
    EXPECT_TRUE(LocalDbStrandedOutbox::chunked({}).isEmpty());
}

}  // namespace
