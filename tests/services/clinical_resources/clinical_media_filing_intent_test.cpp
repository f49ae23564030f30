/*
 * Covers the journal of media filings that are still to be completed: decoding a row, reading
 * within the accepted tenants, comparing with the stored resource, moving to the live tenant,
 * erasing with a patient and exporting. IntentRow derives path, hash, replay text and fingerprint
 * from one another, so a case can alter a valid row and see which check refuses it. The fixture
 * opens a fresh database file for each test and builds stores over it with a chosen scope of
 * tenants and storage keys. The drainer slot is tested on its own at the end, with a drainer that
 * only counts.
 */
#include "clinical_resource_test_support.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/patient_number.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_media_filing_conflict.h"
#include "services/clinical_resources/clinical_media_filing_drainer_slot.h"
#include "services/clinical_resources/clinical_media_filing_intent.h"
#include "services/clinical_resources/clinical_media_filing_intent_export.h"
#include "services/clinical_resources/clinical_resource_schema.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/sync/sync_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/thrown_message.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <atomic>
#include <map>

using namespace clinical_resource_test;

namespace {

// Tenants appear here in two valid shapes, a lowercase UUID and 64 hex characters. kOther is well
// formed but lies outside the scope of the stores below, so it is turned away for its scope and
// not for its shape.
const QString kLive = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kAlias = QString(64, u'c');
const QString kOther = QStringLiteral("11111111-2222-4333-8444-555555555555");
// The storage key is the first segment of each final path, and a store accepts only paths under
// the keys it was built with.
const QString kKey = QStringLiteral("CLINIC1");

// Gives exactly n bytes that begin with the id, so rows with different short ids get different
// hashes. For img-1 and the default of 40 that is five id bytes and 35 fillers.
QByteArray bytesOf(const QString& id, int n = 40) { return (id.toUtf8() + QByteArray(n, 'x')).left(n); }

// The replay text the filing would commit: the generated-commit rendering of the resource
// envelope when the codec supports it.
JsonObject envelopeFor(const QString& id, const QString& tenant, const QString& patient, const QString& path,
                       const QString& hash, qint64 length, ClinicalMediaFilingKind kind)
{
    // Starts from a finding envelope and overwrites the members that tie it to one filing. These
    // must agree with the columns of the row, since the decoder compares the replay text with
    // them.
    JsonObject e = findingEnvelope(id);
    e.insert(QStringLiteral("tenant_namespace"), tenant);
    e.insert(QStringLiteral("module_id"), ClinicalMediaFilingKinds::moduleId(kind));
    e.insert(QStringLiteral("schema_name"), ClinicalMediaFilingKinds::schemaName(kind));
    e.insert(QStringLiteral("event_kind"), ClinicalMediaFilingKinds::eventKind(kind));
    e.insert(QStringLiteral("scope_id"), patient);
    e.insert(QStringLiteral("patient_id"), patient);
    // The member that holds the length has a name that depends on the kind, so it is asked for and
    // not written out.
    e.insert(QStringLiteral("payload"),
             JsonObject{{QStringLiteral("media_relative_reference"), path},
                        {QStringLiteral("sha256"), hash},
                        {ClinicalMediaFilingKinds::byteCountKey(kind), JsonValue(static_cast<long long>(length))}});
    return e;
}

QString replayOf(const JsonObject& envelope)
{
    // The tenant picks the codec, and its pointer is dereferenced unchecked, so the envelope must
    // carry a tenant that is a string.
    const auto decoded = dentalCodec(*envelope.value(QStringLiteral("tenant_namespace")).stringPtr()).decode(text(envelope));
    if (decoded.isSupported())
        return ClinicalResourceStorageCodec::renderGeneratedCommitReplayContent(decoded.envelope());
    // When the codec does not support an envelope the row still gets a replay, namely the
    // envelope's own text.
    return text(envelope);
}

// One row of the intents table, every column as text or integer, built valid and then
// changed by the cases.
struct IntentRow {
    // An ordered map, so row() and insert() list the columns in the same fixed order each time.
    // Setting a name that is not in it adds a column.
    std::map<QString, SqlValue> v;

    static IntentRow valid(const QString& id, const QString& patient = QStringLiteral("P12"),
                           const QString& tenant = kLive,
                           ClinicalMediaFilingKind kind = ClinicalMediaFilingKind::dentalImage,
                           const QString& createdAt = QStringLiteral("2026-12-01T10:00:00.000Z"),
                           const QString& state = QStringLiteral("sealed"), const QString& storageKey = kKey)
    {
        // The path is storage key, canonical patient number, date, folder of the kind and id.
        // Patient 12 and id b as an imaging instance give CLINIC1/P12/2026-12-01/imaging/b.jpg.
        // The date is fixed and does not follow createdAt.
        const QString path = storageKey + u'/' + PatientNumber::canonical(patient) + QStringLiteral("/2026-12-01/")
            + ClinicalMediaFilingKinds::mediaFolder(kind) + u'/' + id + QStringLiteral(".jpg");
        // The order matters: the hash comes from the bytes, the replay text contains path and
        // hash, and the fingerprint covers all of them. Changing one of them afterwards leaves the
        // later ones out of step.
        const QByteArray bytes = bytesOf(id);
        const QString hash = clinicalMediaContentHash(bytes);
        const QString replay = replayOf(envelopeFor(id, tenant, patient, path, hash, bytes.size(), kind));
        IntentRow r;
        r.v = {{QStringLiteral("resource_id"), id},
               {QStringLiteral("tenant_namespace"), tenant},
               {QStringLiteral("patient_id"), patient},
               {QStringLiteral("media_kind"), ClinicalMediaFilingKinds::storage(kind)},
               {QStringLiteral("replay_content_json"), replay},
               {QStringLiteral("final_path"), path},
               {QStringLiteral("plaintext_sha256"), hash},
               {QStringLiteral("plaintext_byte_length"), qint64(bytes.size())},
               {QStringLiteral("identity_fingerprint"),
                ClinicalMediaFilingIntent::computeIdentityDigest(path, kind, patient, bytes.size(), hash, replay, id, tenant)},
               {QStringLiteral("intent_generation"), QStringLiteral("gen-1")},
               {QStringLiteral("journal_revision"), qint64(0)},
               {QStringLiteral("remote_current_locator"), SqlValue()},
               {QStringLiteral("remote_google_issuer"), SqlValue()},
               {QStringLiteral("remote_google_subject"), SqlValue()},
               {QStringLiteral("remote_google_binding_generation"), SqlValue()},
               {QStringLiteral("state"), state},
               {QStringLiteral("attempt_count"), qint64(0)},
               {QStringLiteral("next_attempt_at"), QStringLiteral("2026-12-01T10:05:00.000Z")},
               {QStringLiteral("last_attempt_at"), SqlValue()},
               {QStringLiteral("last_error_code"), SqlValue()},
               {QStringLiteral("created_at"), createdAt},
               {QStringLiteral("updated_at"), createdAt}};
        return r;
    }
    // Recomputes the fingerprint after a change that should reach the checks behind it.
    IntentRow& refingerprint()
    {
        // The kind is dereferenced without a check, so this may be called only while media_kind
        // still holds a known value.
        const auto kind = *ClinicalMediaFilingKinds::fromStorage(v[QStringLiteral("media_kind")].toText());
        v[QStringLiteral("identity_fingerprint")] = ClinicalMediaFilingIntent::computeIdentityDigest(
            v[QStringLiteral("final_path")].toText(), kind, v[QStringLiteral("patient_id")].toText(),
            v[QStringLiteral("plaintext_byte_length")].toInteger(), v[QStringLiteral("plaintext_sha256")].toText(),
            v[QStringLiteral("replay_content_json")].toText(), v[QStringLiteral("resource_id")].toText(),
            v[QStringLiteral("tenant_namespace")].toText());
        return *this;
    }
    // Leaves the fingerprint as it was. That is enough for columns the digest does not cover, or
    // when an earlier check should refuse the row; otherwise refingerprint() has to follow.
    IntentRow& set(const QString& column, SqlValue value)
    {
        v[column] = std::move(value);
        return *this;
    }
    SqlRow row() const
    {
        // Names and values are added in the same pass, because a SqlRow pairs them by position.
        auto columns = QSharedPointer<QStringList>::create();
        QList<SqlValue> values;
        for (const auto& [k, value] : v) {
            columns->append(k);
            values.append(value);
        }
        return SqlRow(columns, values);
    }
    void insert(Database& db) const
    {
        // The values are bound, one mark for each; only the column names, which come from the
        // tests themselves, go into the SQL text.
        QStringList names, marks;
        QList<SqlValue> values;
        for (const auto& [k, value] : v) {
            names << k;
            marks << QStringLiteral("?");
            values << value;
        }
        db.execute(QStringLiteral("INSERT INTO clinical_media_filing_intents (%1) VALUES (%2)")
                       .arg(names.join(u','), marks.join(u',')),
                   values);
    }
};

// Gives the code of the refusal, or <accepted> when fromRow does not throw, so good and bad rows
// can share one table of cases.
QString decodeCode(const IntentRow& r)
{
    return thrownMessage<FormatError>([&] { ClinicalMediaFilingIntent::fromRow(r.row()); });
}

class FilingIntentStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DatabaseOpenOptions options;
        options.singleInstance = false;
        db = factory.open(dir.filePath(QStringLiteral("clinic.db")), std::move(options));
        // The journal table alone is not enough: the metadata check reads the stored resources and
        // the erasure writes to the media queue, so these schemas are installed too.
        ClinicalResourceSchema::installV29(*db);
        ClinicalResourceSchema::installV35(*db);
        SyncSchema::installPatientErasureMediaQueueSchemaV29(*db, Instant::fromMillis(0));
        SqliteClinicalMediaFilingIntentStore::ensureSchema(*db);
    }

    SqliteClinicalMediaFilingIntentStore store(const QStringList& aliases = {kAlias}, const QStringList& keys = {})
    {
        // Each call builds a new store over the same database with a fixed time. The callback
        // captures the fixture, so a store must not outlive its test. The aliases widen the
        // accepted tenants, and the keys add further storage keys to the current one.
        return SqliteClinicalMediaFilingIntentStore(
            [this]() -> Database& { return *db; }, [] { return Instant::fromMillis(1'800'000'000'000); }, kLive,
            aliases, kKey, keys, [](const QString& tenant) { return ClinicalResourceStorageCodec(dentalCodec(tenant)); });
    }
    qint64 count(const QString& sql) { return db->queryValue(sql).toInteger(); }
    QStringList queue()
    {
        // Sorting by path makes the result independent of the order of insertion, and it puts each
        // file right before its .partial companion.
        QStringList out;
        for (const SqlRow& r : db->query(QStringLiteral("SELECT path, doc_type, tenant_namespace, patient_id, status FROM "
                                                        "patient_erasure_media_queue ORDER BY path")))
            out << QStringList{r.at(0).toText(), r.at(1).toText(), r.at(2).toText(), r.at(3).toText(), r.at(4).toText()}
                       .join(u'|');
        return out;
    }
    // Builds the resource from the row's own columns, with the same envelope that the row's replay
    // was rendered from, which is why the two then compare as exact. It fixes the kind to dental
    // image and so suits only rows of that kind.
    void insertResource(const IntentRow& r)
    {
        const auto decoded = dentalCodec(r.v.at(QStringLiteral("tenant_namespace")).toText())
                                 .decode(text(envelopeFor(r.v.at(QStringLiteral("resource_id")).toText(),
                                                          r.v.at(QStringLiteral("tenant_namespace")).toText(),
                                                          r.v.at(QStringLiteral("patient_id")).toText(),
                                                          r.v.at(QStringLiteral("final_path")).toText(),
                                                          r.v.at(QStringLiteral("plaintext_sha256")).toText(),
                                                          r.v.at(QStringLiteral("plaintext_byte_length")).toInteger(),
                                                          ClinicalMediaFilingKind::dentalImage)));
        // Stops before the document is used, since an envelope the codec does not support has none
        // to insert.
        ASSERT_TRUE(decoded.isSupported()) << decoded.code().toStdString();
        insertRow(*db, rowOf(decoded.document()));
    }

    // Declared before the database on purpose: members are destroyed in reverse order, so the
    // fixture lets go of the database before its folder is deleted.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

}  // namespace

// Shows not only that a bad row is refused but which check speaks first. Many cases keep a stale
// fingerprint and still get the code of their own column, so the fingerprint is compared after
// those checks.
TEST(ClinicalMediaFilingIntentDecoder, RefusesEveryMalformedRowWithItsCode)
{
    const IntentRow good = IntentRow::valid(QStringLiteral("img-1"));
    // Proves that the starting row is valid; otherwise a refusal below might come from something
    // the case did not change.
    EXPECT_EQ(decodeCode(good), QStringLiteral("<accepted>"));

    // The two lengths sit on either side of the limit: 4,096 characters pass and one more is
    // refused.
    const QString longId(4096, u'r');
    const QString tooLong(4097, u'r');
    IntentRow imaging = IntentRow::valid(QStringLiteral("img-2"), QStringLiteral("P12"), kLive,
                                         ClinicalMediaFilingKind::imagingInstance);
    const QString imagingPath = imaging.v[QStringLiteral("final_path")].toText();
    QString replay = good.v.at(QStringLiteral("replay_content_json")).toText();
    // The same members, the first two swapped: JSON that reads back the same, written out of order.
    const JsonObject replayObject = JsonReader::read(replay.toUtf8()).value.toObject();
    QStringList keys = replayObject.keys();
    // Canonical text has its keys in sorted order, so sorting first makes sure that the swap below
    // really breaks it. The text is joined by hand because encoding the whole object would put the
    // keys back in order.
    std::sort(keys.begin(), keys.end());
    QStringList parts;
    for (const QString& k : keys)
        parts << SyncCanonicalJson::encode(JsonValue(k)) + u':' + SyncCanonicalJson::encode(replayObject.value(k));
    parts.swapItemsAt(0, 1);
    const QString reordered = u'{' + parts.join(u',') + u'}';

    struct Case {
        const char* name;
        IntentRow row;
        QString code;
    };
    // The first case changes id and replay but not the path, which still ends in img-1.jpg, so the
    // decoder does not tie the file name to the id. The replay of another resource needs a fresh
    // fingerprint, or it could be refused for that instead. The negative binding generation sets
    // all four remote columns, because a missing one would be reported as incomplete before the
    // value is looked at.
    const std::vector<Case> cases = {
        {"id of 4,096 characters",
         IntentRow(good).set(QStringLiteral("resource_id"), longId)
             .set(QStringLiteral("replay_content_json"), QString(replay).replace(QStringLiteral("\"img-1\""), u'"' + longId + u'"'))
             .refingerprint(),
         QStringLiteral("<accepted>")},
        {"id of 4,097 characters", IntentRow(good).set(QStringLiteral("resource_id"), tooLong),
         QStringLiteral("clinical_media_filing_resource_id_invalid")},
        {"trailing space", IntentRow(good).set(QStringLiteral("patient_id"), QStringLiteral("P12 ")),
         QStringLiteral("clinical_media_filing_patient_id_invalid")},
        {"tab inside", IntentRow(good).set(QStringLiteral("intent_generation"), QStringLiteral("gen\t1")),
         QStringLiteral("clinical_media_filing_intent_generation_invalid")},
        {"partial in any case", IntentRow(good).set(QStringLiteral("final_path"), good.v.at(QStringLiteral("final_path")).toText() + QStringLiteral(".PARTIAL")),
         QStringLiteral("clinical_media_filing_path_invalid")},
        {"images folder for imaging",
         IntentRow(imaging).set(QStringLiteral("final_path"), QString(imagingPath).replace(QStringLiteral("/imaging/"), QStringLiteral("/images/"))),
         QStringLiteral("clinical_media_filing_path_invalid")},
        {"non-canonical replay", IntentRow(good).set(QStringLiteral("replay_content_json"), reordered),
         QStringLiteral("clinical_media_filing_replay_noncanonical")},
        {"replay of another resource",
         IntentRow(good).set(QStringLiteral("replay_content_json"), QString(replay).replace(QStringLiteral("\"img-1\""), QStringLiteral("\"img-9\""))).refingerprint(),
         QStringLiteral("clinical_media_filing_replay_invalid")},
        {"three of four remote columns",
         IntentRow(good).set(QStringLiteral("state"), QStringLiteral("filed"))
             .set(QStringLiteral("remote_current_locator"), QStringLiteral("loc"))
             .set(QStringLiteral("remote_google_issuer"), QStringLiteral("https://accounts.google.com"))
             .set(QStringLiteral("remote_google_subject"), QStringLiteral("sub")),
         QStringLiteral("clinical_media_filing_remote_evidence_incomplete")},
        {"negative binding generation",
         IntentRow(good).set(QStringLiteral("remote_current_locator"), QStringLiteral("loc"))
             .set(QStringLiteral("remote_google_issuer"), QStringLiteral("https://accounts.google.com"))
             .set(QStringLiteral("remote_google_subject"), QStringLiteral("sub"))
             .set(QStringLiteral("remote_google_binding_generation"), qint64(-1)),
         QStringLiteral("clinical_media_filing_remote_binding_invalid")},
        {"unknown kind", IntentRow(good).set(QStringLiteral("media_kind"), QStringLiteral("xray")),
         QStringLiteral("clinical_media_filing_kind_invalid")},
        {"unknown state", IntentRow(good).set(QStringLiteral("state"), QStringLiteral("done")),
         QStringLiteral("clinical_media_filing_state_invalid")},
        {"time without a zone", IntentRow(good).set(QStringLiteral("next_attempt_at"), QStringLiteral("2026-12-01T10:05:00.000")),
         QStringLiteral("clinical_media_filing_next_attempt_at_invalid")},
        {"empty error code", IntentRow(good).set(QStringLiteral("last_error_code"), QString()),
         QStringLiteral("clinical_media_filing_last_error_code_invalid")},
        {"length as text", IntentRow(good).set(QStringLiteral("plaintext_byte_length"), QStringLiteral("40")),
         QStringLiteral("clinical_media_filing_plaintext_byte_length_invalid")},
        {"tenant not canonical", IntentRow(good).set(QStringLiteral("tenant_namespace"), QStringLiteral("tenant-a")),
         QStringLiteral("clinical_media_filing_tenant_invalid")},
        {"fingerprint of other content", IntentRow(good).set(QStringLiteral("identity_fingerprint"), QString(64, u'0')),
         QStringLiteral("clinical_media_filing_identity_invalid")},
    };
    // The case name goes into the failure message, since several cases share one code.
    for (const Case& c : cases)
        EXPECT_EQ(decodeCode(c.row), c.code) << c.name;
}

// Two kinds of mismatch are kept apart. An intent of a tenant outside the scope reads as if it
// were absent, while one of an accepted tenant under an unknown storage key throws.
TEST_F(FilingIntentStoreTest, ReadKeepsToTheAcceptedTenantsAndStorageKeys)
{
    IntentRow::valid(QStringLiteral("own")).insert(*db);
    IntentRow::valid(QStringLiteral("foreign"), QStringLiteral("P12"), kOther).insert(*db);
    IntentRow::valid(QStringLiteral("other-key"), QStringLiteral("P13"), kLive, ClinicalMediaFilingKind::dentalImage,
                     QStringLiteral("2026-12-01T10:00:00.000Z"), QStringLiteral("sealed"), QStringLiteral("OLDKEY"))
        .insert(*db);
    auto s = store();
    // Asserted first because the next line dereferences what read() returns.
    ASSERT_TRUE(s.read(QStringLiteral("own")));
    EXPECT_EQ(s.read(QStringLiteral("own"))->finalPath, QStringLiteral("CLINIC1/P12/2026-12-01/images/own.jpg"));
    // Gives no sign that the row exists: the answer is the same as for the id that was never
    // stored.
    EXPECT_FALSE(s.read(QStringLiteral("foreign")));
    EXPECT_FALSE(s.read(QStringLiteral("absent")));
    EXPECT_EQ(thrownMessage<FormatError>([&] { s.read(QStringLiteral("other-key")); }),
              QStringLiteral("clinical_media_filing_storage_scope_invalid"));
    // The same row becomes readable once its old key is passed as a further storage key, so the
    // refusal above was about scope and not about the row.
    EXPECT_TRUE(store({kAlias}, {QStringLiteral("OLDKEY")}).read(QStringLiteral("other-key")));

    // A store is built only over a valid scope.
    auto build = [&](const QStringList& aliases, const QString& current) {
        // The checks happen in the constructor, so building the store is all that is needed. The
        // codec factory can stay empty because nothing is read through it.
        return thrownMessage<FormatError>([&] {
            SqliteClinicalMediaFilingIntentStore([this]() -> Database& { return *db; }, [] { return Instant(); }, kLive,
                                                 aliases, current, {}, {});
        });
    };
    EXPECT_EQ(build({QStringLiteral("not-a-tenant")}, kKey), QStringLiteral("clinical_media_filing_tenant_scope_invalid"));
    EXPECT_EQ(build({}, QStringLiteral("UNKNOWN_CLINIC")), QStringLiteral("clinical_media_filing_storage_scope_invalid"));
    // The key is not trimmed for the caller: a leading space is refused.
    EXPECT_EQ(build({}, QStringLiteral(" CLINIC1")), QStringLiteral("clinical_media_filing_storage_scope_invalid"));
    EXPECT_EQ(build({}, kKey), QStringLiteral("<accepted>"));
}

// The three answers are reached in turn: absent before the resource is stored, exact once it
// matches, and conflict when either the tenant or the rendered content differs.
TEST_F(FilingIntentStoreTest, MetadataComparesTheReplayWithTheStoredResource)
{
    const IntentRow mine = IntentRow::valid(QStringLiteral("img-1"));
    mine.insert(*db);
    auto s = store();
    const auto intent = *s.read(QStringLiteral("img-1"));
    EXPECT_EQ(s.inspectMetadata(intent), ClinicalMediaMetadataState::absent);
    insertResource(mine);
    EXPECT_EQ(s.inspectMetadata(intent), ClinicalMediaMetadataState::exact);

    // The same resource id under another accepted tenant, and a rendering that differs.
    const IntentRow alias = IntentRow::valid(QStringLiteral("img-2"), QStringLiteral("P12"), kAlias);
    insertResource(alias);
    // Decoded straight from a row that is never inserted, which works because inspectMetadata goes
    // by the intent it is given.
    ClinicalMediaFilingIntent underLive = ClinicalMediaFilingIntent::fromRow(IntentRow::valid(QStringLiteral("img-2")).row());
    // The id exists, but under the alias tenant. Both tenants are accepted by this store, and it
    // is still a conflict and not a match.
    EXPECT_EQ(s.inspectMetadata(underLive), ClinicalMediaMetadataState::conflict);
    // Changes one column of the stored resource behind the store's back, so its rendering no
    // longer equals the replay text and the earlier exact turns into a conflict.
    db->execute(QStringLiteral("UPDATE clinical_resources SET recorded_at = '2025-01-01T00:00:00.000000Z' WHERE id = 'img-1'"));
    EXPECT_EQ(s.inspectMetadata(intent), ClinicalMediaMetadataState::conflict);
}

// A rebind is accepted only towards the live tenant and only from the revision that was read. It
// rewrites everything that depends on the tenant in one step and leaves the state alone.
TEST_F(FilingIntentStoreTest, RestoreRebindMovesAnAliasIntentToTheLiveTenantOnly)
{
    IntentRow::valid(QStringLiteral("img-1"), QStringLiteral("P12"), kAlias).insert(*db);
    auto s = store();
    const auto intent = *s.read(QStringLiteral("img-1"));

    EXPECT_THROW(s.rebindTenantForRestore(intent, kAlias), ClinicalMediaFilingConflict);
    // The refused attempt did not raise the revision, so the intent in hand is still current for
    // the next call.
    EXPECT_EQ(count(QStringLiteral("SELECT journal_revision FROM clinical_media_filing_intents")), 0);

    const auto rebound = s.rebindTenantForRestore(intent, kLive);
    EXPECT_EQ(rebound.tenantNamespace, kLive);
    // The revision goes from 0 to 1, which is what makes the intent read earlier stale for the
    // last check of this test.
    EXPECT_EQ(rebound.journalRevision, 1);
    const auto reread = *s.read(QStringLiteral("img-1"));
    EXPECT_EQ(reread.tenantNamespace, kLive);
    // The tenant is part of the digest and of the replay text, so both have to change along with
    // the column. Reading the row back also passes the decoder, which would refuse a fingerprint
    // that was left behind.
    EXPECT_EQ(reread.identityFingerprint, rebound.identityFingerprint);
    EXPECT_TRUE(reread.replayContentJson.contains(kLive));
    EXPECT_EQ(reread.state, intent.state);
    // The intent that was read is stale now: a second rebind of it changes nothing.
    EXPECT_THROW(s.rebindTenantForRestore(intent, kLive), ClinicalMediaFilingConflict);
}

// Erasure takes out a patient's intents and hands their files to the media queue, all inside one
// transaction. The queue entries matter because the files would have no record pointing to them
// once the intents are gone.
TEST_F(FilingIntentStoreTest, ErasureQueuesBothFilesOfEachIntentAndRemovesIt)
{
    const QStringList keys{kKey};
    // The scope is spelled out in full: storage keys, alias tenants, event id, time, other
    // spellings of the patient, the patient and the live tenant.
    auto scrub = [&](const QString& patient, const QStringList& aliases = {}) {
        return db->transaction([&](Database& tx) {
            return SqliteClinicalMediaFilingIntentStore::scrubForErasure(tx, keys, {kAlias}, QStringLiteral("evt-1"),
                                                                         Instant::fromMillis(1'800'000'000'000), aliases,
                                                                         patient, kLive);
        });
    };
    // The patient has to be given in canonical form, and the other spellings must mean the same
    // patient: 13 is refused next to P12.
    EXPECT_EQ(thrownMessage<FormatError>([&] { scrub(QStringLiteral("p12")); }),
              QStringLiteral("clinical_media_filing_patient_scope_invalid"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { scrub(QStringLiteral("P12"), {QStringLiteral("13")}); }),
              QStringLiteral("clinical_media_filing_patient_scope_invalid"));
    // A patient without intents is no error; nothing is removed and nothing is queued.
    EXPECT_EQ(scrub(QStringLiteral("P12")), 0);
    EXPECT_TRUE(queue().isEmpty());

    IntentRow::valid(QStringLiteral("a")).insert(*db);
    // This one is stored under the alias tenant and the bare number 12, so it is found only
    // because both are within the scope that is passed.
    IntentRow::valid(QStringLiteral("b"), QStringLiteral("12"), kAlias, ClinicalMediaFilingKind::imagingInstance).insert(*db);
    IntentRow::valid(QStringLiteral("other"), QStringLiteral("P13")).insert(*db);
    EXPECT_EQ(scrub(QStringLiteral("P12"), {QStringLiteral("12")}), 2);
    // Each intent gives two entries, one for the file and one for its .partial companion, with a
    // type that follows the kind. Even the row stored under the alias and as 12 is queued with the
    // live tenant and P12.
    EXPECT_EQ(queue(), (QStringList{
                           QStringLiteral("CLINIC1/P12/2026-12-01/images/a.jpg|dental_image_local|%1|P12|pending").arg(kLive),
                           QStringLiteral("CLINIC1/P12/2026-12-01/images/a.jpg.partial|dental_image_partial|%1|P12|pending").arg(kLive),
                           QStringLiteral("CLINIC1/P12/2026-12-01/imaging/b.jpg|imaging_original_local|%1|P12|pending").arg(kLive),
                           QStringLiteral("CLINIC1/P12/2026-12-01/imaging/b.jpg.partial|imaging_original_partial|%1|P12|pending").arg(kLive),
                       }));
    // The intent of patient P13 is the one that remains.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM clinical_media_filing_intents")), 1);
}

// Being unable to decode an intent must not stop the erasure of a patient. The row goes in any
// case, and its path decides separately whether the file may be queued.
TEST_F(FilingIntentStoreTest, ErasureRemovesAnIntentItCannotReadInsteadOfFailing)
{
    // An intent this build cannot read (a restored row with a fingerprint of other content)
    // still goes with its patient; its file is queued because the path is the patient's own.
    IntentRow::valid(QStringLiteral("bad")).set(QStringLiteral("identity_fingerprint"), QString(64, u'0')).insert(*db);
    // One whose path names another patient: removed, its file left alone.
    IntentRow::valid(QStringLiteral("stray"))
        .set(QStringLiteral("final_path"), QStringLiteral("CLINIC1/P99/2026-12-01/images/stray.jpg"))
        .insert(*db);
    // One whose file lies under a storage key the erasure does not hold.
    IntentRow::valid(QStringLiteral("far"), QStringLiteral("P12"), kLive, ClinicalMediaFilingKind::dentalImage,
                     QStringLiteral("2026-12-01T10:00:00.000Z"), QStringLiteral("sealed"), QStringLiteral("OLDKEY"))
        .insert(*db);
    const int removed = db->transaction([&](Database& tx) {
        return SqliteClinicalMediaFilingIntentStore::scrubForErasure(tx, {kKey}, {}, QStringLiteral("evt-1"),
                                                                     Instant::fromMillis(0), {}, QStringLiteral("P12"), kLive);
    });
    // All three rows count as removed, although only one of them had its file queued.
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM clinical_media_filing_intents")), 0);
    // Two entries and not six: the file of the unreadable intent and its .partial. The path under
    // P99 belongs to someone else, and OLDKEY is not among the keys passed in.
    EXPECT_EQ(queue().size(), 2);
    EXPECT_TRUE(queue().first().startsWith(QStringLiteral("CLINIC1/P12/2026-12-01/images/bad.jpg|dental_image_local")));
}

// Queueing the files and removing the intent have to succeed together. If the intent went while
// one of its files could not be queued, nothing would be left to say that the file is still there.
TEST_F(FilingIntentStoreTest, ErasureRollsBackWhenAQueueRowCannotBeMerged)
{
    IntentRow::valid(QStringLiteral("a")).insert(*db);
    // A row of another patient already holds this event and path.
    db->execute(QStringLiteral("INSERT INTO patient_erasure_media_queue (tenant_namespace, event_id, path, patient_id, "
                               "doc_type, status, next_attempt_at, created_at, updated_at) VALUES (?, 'evt-1', "
                               "'CLINIC1/P12/2026-12-01/images/a.jpg.partial', 'P77', 'dental_image_partial', 'pending', "
                               "'x', 'x', 'x')"),
                {kLive});
    // The conflict has to leave through transaction(), as it is the exception passing through that
    // undoes the work. Catching it inside the callback would let the changes be committed.
    EXPECT_THROW(db->transaction([&](Database& tx) {
        SqliteClinicalMediaFilingIntentStore::scrubForErasure(tx, {kKey}, {}, QStringLiteral("evt-1"), Instant(), {},
                                                              QStringLiteral("P12"), kLive);
    }),
                 ClinicalMediaFilingConflict);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM clinical_media_filing_intents")), 1);
    // Only the row planted above is left, so an entry for the plain a.jpg was not kept either.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_media_queue")), 1);
}

// Follows the paging across its edges: no rows, exactly one full page, one row more, and a row
// that appears while a listing is under way. The stream is compared with the pages at the end.
TEST_F(FilingIntentStoreTest, ExportListsPendingIntentsInFixedPages)
{
    auto s = store();
    auto all = [&](const std::optional<QString>& patient = std::nullopt) {
        QStringList ids;
        // The reader finds no file at all, and the ids are listed nevertheless: missing bytes do
        // not drop an intent from the export.
        ClinicalMediaFilingIntentExport::stream(s, patient, [](const QString&, qint64) { return std::nullopt; },
                                                [&](ClinicalMediaFilingIntentExportEntry& e) {
                                                    ids << e.intent().resourceId;
                                                    return true;
                                                });
        return ids;
    };
    EXPECT_TRUE(all().isEmpty());

    // The rows share one creation time, so the id settles their order, and the zero padding makes
    // text order equal number order, with r009 before r010. The two alternating states both count
    // as pending.
    for (int i = 0; i < 128; ++i)
        IntentRow::valid(QStringLiteral("r%1").arg(i, 3, 10, QLatin1Char('0')), QStringLiteral("P12"), kLive,
                         ClinicalMediaFilingKind::dentalImage, QStringLiteral("2026-12-01T10:00:00.000Z"),
                         i % 2 ? QStringLiteral("prepared") : QStringLiteral("metadata_unknown"))
            .insert(*db);
    auto first = s.pendingForExportPage(std::nullopt);
    EXPECT_EQ(first.intents.size(), 128);
    // A page that is exactly full already says that it is the last, so the caller need not fetch
    // an empty one to find out.
    EXPECT_TRUE(first.complete);
    EXPECT_FALSE(first.next);

    IntentRow::valid(QStringLiteral("r128")).insert(*db);
    // This row and the next are created an hour earlier than the others, so if their states
    // counted as pending they would take the first places of the page.
    IntentRow::valid(QStringLiteral("done"), QStringLiteral("P12"), kLive, ClinicalMediaFilingKind::dentalImage,
                     QStringLiteral("2026-12-01T09:00:00.000Z"), QStringLiteral("filed"))
        .insert(*db);
    IntentRow::valid(QStringLiteral("stuck"), QStringLiteral("P12"), kLive, ClinicalMediaFilingKind::dentalImage,
                     QStringLiteral("2026-12-01T09:00:00.000Z"), QStringLiteral("conflict"))
        .insert(*db);
    first = s.pendingForExportPage(std::nullopt);
    EXPECT_EQ(first.intents.size(), 128);
    ASSERT_TRUE(first.next);
    EXPECT_FALSE(first.complete);
    // An intent that turns pending after the listing began, later than its bound, stays out.
    IntentRow::valid(QStringLiteral("late"), QStringLiteral("P12"), kLive, ClinicalMediaFilingKind::dentalImage,
                     QStringLiteral("2026-12-02T10:00:00.000Z"))
        .insert(*db);
    // The cursor carries the bound that was set when the listing began, so the row dated the
    // following day is left out and only r128 remains.
    const auto second = s.pendingForExportPage(first.next);
    ASSERT_EQ(second.intents.size(), 1);
    EXPECT_EQ(second.intents.first().resourceId, QStringLiteral("r128"));
    EXPECT_TRUE(second.complete);

    const QStringList ids = all();
    // A new listing sets a new bound: 128 rows, then r128, then the late one make 130, and the
    // late one comes last by its creation time.
    EXPECT_EQ(ids.size(), 130);
    EXPECT_FALSE(ids.contains(QStringLiteral("done")));
    EXPECT_FALSE(ids.contains(QStringLiteral("stuck")));
    EXPECT_EQ(ids.last(), QStringLiteral("late"));
}

// The filter goes by patient number and not by text. 123 finds the rows stored as P123 and as 123,
// while P12 stays out although it is the beginning of P123.
TEST_F(FilingIntentStoreTest, ExportFiltersByEverySpellingOfThePatient)
{
    IntentRow::valid(QStringLiteral("a"), QStringLiteral("P123")).insert(*db);
    IntentRow::valid(QStringLiteral("b"), QStringLiteral("123")).insert(*db);
    IntentRow::valid(QStringLiteral("c"), QStringLiteral("P12")).insert(*db);
    auto s = store();
    QStringList ids;
    for (const auto& i : s.pendingForExportPage(std::nullopt, 128, QStringLiteral("123")).intents)
        ids << i.resourceId;
    EXPECT_EQ(ids, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

// Three intents stand for the three states of a file: complete, of the wrong length and not there.
// Their creation times are an hour apart, which fixes the order of the lines that are indexed
// below.
TEST_F(FilingIntentStoreTest, ExportLineReportsBytesAndMetadataAndWipesAfterHandOver)
{
    const IntentRow exact = IntentRow::valid(QStringLiteral("exact"));
    exact.insert(*db);
    insertResource(exact);
    // The error code and the creation time are not part of the digest, so these rows still decode
    // without a new fingerprint.
    IntentRow::valid(QStringLiteral("short")).set(QStringLiteral("last_error_code"), QStringLiteral("seal_failed"))
        .set(QStringLiteral("created_at"), QStringLiteral("2026-12-01T11:00:00.000Z"))
        .insert(*db);
    IntentRow::valid(QStringLiteral("gone")).set(QStringLiteral("created_at"), QStringLiteral("2026-12-01T12:00:00.000Z")).insert(*db);
    auto s = store();
    // The second file lacks its last byte, 39 in place of 40, and the third id has no file at all.
    std::map<QString, QByteArray> files{{QStringLiteral("exact"), bytesOf(QStringLiteral("exact"))},
                                        {QStringLiteral("short"), bytesOf(QStringLiteral("short")).chopped(1)}};
    const auto reader = [&](const QString& path, qint64 cap) -> std::optional<SecureBuffer> {
        // The reader is told how much it may return; the limit is 256 times 1024 times 1024 bytes.
        EXPECT_EQ(cap, 268'435'456);
        for (const auto& [id, bytes] : files) {
            if (path.endsWith(u'/' + id + QStringLiteral(".jpg")))
                return SecureBuffer(QByteArrayView(bytes));
        }
        return std::nullopt;
    };
    std::vector<JsonObject> lines;
    // Kept only to ask later whether a pointer was null. The bytes themselves are read inside the
    // listener, because the buffer must not be used after the listener returns.
    std::vector<const SecureBuffer*> held;
    ClinicalMediaFilingIntentExport::stream(s, std::nullopt, reader, [&](ClinicalMediaFilingIntentExportEntry& e) {
        lines.push_back(e.toJson());
        held.push_back(e.bytes());
        // Bytes are handed over only when they match the intent, so a non-null buffer here can
        // only be that of the first file.
        if (e.bytes())
            EXPECT_EQ(QByteArray(e.bytes()->constChars(), qsizetype(e.bytes()->size())), files[QStringLiteral("exact")]);
        return true;
    });
    ASSERT_EQ(lines.size(), 3u);
    auto member = [](const JsonObject& o, const char* k) { return o.value(QLatin1String(k)).toString(); };
    EXPECT_EQ(member(lines[0], "byte_state"), QStringLiteral("exact"));
    EXPECT_EQ(member(lines[0], "metadata_state"), QStringLiteral("exact"));
    // A column without a value is left out of the line and not written as null.
    EXPECT_FALSE(lines[0].contains(QStringLiteral("last_error_code")));
    EXPECT_EQ(member(lines[1], "byte_state"), QStringLiteral("invalid"));
    EXPECT_EQ(member(lines[1], "metadata_state"), QStringLiteral("absent"));
    EXPECT_EQ(member(lines[1], "last_error_code"), QStringLiteral("seal_failed"));
    // The file that failed its check is reported as invalid, but its content is not passed to the
    // listener.
    EXPECT_EQ(held[1], nullptr);
    EXPECT_EQ(member(lines[2], "byte_state"), QStringLiteral("unavailable"));
    EXPECT_EQ(lines[0].value(QStringLiteral("payload")).toObject().value(QStringLiteral("byte_size")).toInteger(), 40);
    EXPECT_EQ(member(lines[0], "next_attempt_at"), QStringLiteral("2026-12-01T10:05:00.000Z"));
    // The fingerprint and the creation time stay in the journal and do not go into the exported
    // line.
    EXPECT_FALSE(lines[0].contains(QStringLiteral("identity_fingerprint")));
    EXPECT_FALSE(lines[0].contains(QStringLiteral("created_at")));

    // The listener can stop the listing; it then ends quietly.
    int taken = 0;
    ClinicalMediaFilingIntentExport::stream(s, std::nullopt, reader, [&](ClinicalMediaFilingIntentExportEntry&) {
        ++taken;
        return false;
    });
    EXPECT_EQ(taken, 1);

    // A pending row that does not decode ends the listing with its code.
    db->execute(QStringLiteral("UPDATE clinical_media_filing_intents SET next_attempt_at = '2026-12-01' WHERE resource_id = 'gone'"));
    // A malformed pending row is not skipped, so an export cannot look finished while an intent is
    // missing from it.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  ClinicalMediaFilingIntentExport::stream(s, std::nullopt, reader,
                                                          [](ClinicalMediaFilingIntentExportEntry&) { return true; });
              }),
              QStringLiteral("clinical_media_filing_next_attempt_at_invalid"));
}

namespace {

// Stands in for a real drainer and counts the calls. The counters are atomic, so they can be read
// here even if the slot makes its calls from another thread.
class CountingDrainer final : public ClinicalMediaFilingIntentDrainer {
public:
    ClinicalMediaDrainSummary runOnce() override
    {
        ++runs;
        return {};
    }
    std::shared_future<void> retire() override
    {
        ++retires;
        // The promise is fulfilled before its future is handed out, so anyone who waits for the
        // retirement goes on at once. The shared state outlives the local promise, which keeps the
        // future valid.
        std::promise<void> done;
        done.set_value();
        return done.get_future().share();
    }
    std::atomic<int> runs{0};
    std::atomic<int> retires{0};
};

}  // namespace

// Binding nothing is a real change for the slot: it counts as a new generation and retires what
// was waiting, but it must not start a run.
TEST(ClinicalMediaFilingDrainerSlot, BindingNoneRetiresWhatWasBoundAndStartsNothing)
{
    ClinicalMediaFilingDrainerSlot slot([] { return false; });
    slot.bind(nullptr, true);
    slot.bind(nullptr, true);
    // Both calls count, although the second one changes nothing that was bound.
    EXPECT_EQ(slot.generation(), 2u);
    EXPECT_EQ(slot.runsStarted(), 0);
    EXPECT_EQ(slot.active(), nullptr);

    // A drainer given while no lifecycle is bound waits as pending; binding none retires it.
    auto drainer = std::make_shared<CountingDrainer>();
    slot.bind(drainer);
    EXPECT_EQ(slot.active(), nullptr);
    slot.bind(nullptr, true);
    // The drainer is retired exactly once even though it never became active, so its owner can
    // rely on retire() for a drainer that was only pending.
    EXPECT_EQ(drainer->retires.load(), 1);
    EXPECT_EQ(slot.runsStarted(), 0);
}
