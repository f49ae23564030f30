/*
 * Checks that restoring a provider signature journal moves rows from an alias tenant onto the
 * primary tenant, or refuses with a specific code. Rows are seeded by plain SQL, with hand-written
 * intent text and its digest, so the expected result does not depend on the encoder under test.
 * The fixture creates the schema before each of its tests, and the rebinding then runs inside a
 * transaction. Results are read back as joined text lines or row counts, and refusals as the code
 * of the FormatError. The last test starts from a database without the tables, because it is about
 * when they get created.
 */
#include "runtime/format_error.h"
#include "services/dental/provider_signature_filing_journal.h"
#include "services/media/provider_signature_path.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {
// The tenants differ in shape as well as value: the primary is a dashed UUID, while the alias and
// the unrelated tenant are 64 hex digits each (two characters repeated 32 times).
const QString kPrimary = QStringLiteral("3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e");
const QString kAlias = QStringLiteral("ab").repeated(32);
const QString kOther = QStringLiteral("cd").repeated(32);
// The storage key is part of the signature path, so a path built under one of these keys is not
// owned by the other. The ownership cases rest on that difference.
const QString kKey = QStringLiteral("CLINIC42");
const QString kOtherKey = QStringLiteral("CLINIC43");

// The image hash varies the path without changing its owner. Two calls with kKey and different
// hashes give two valid but different references, which the collision case needs.
QString signatureUnder(const QString& storageKey, const QString& imageHash = QStringLiteral("d").repeated(64))
{
    return *ProviderSignaturePath::build(u"dr.iyer", storageKey, imageHash, u"jpg");
}

// The journal's canonical intent document, written out by hand.
QString intentText(const QString& tenant, const QString& resourceId, const QString& reference = signatureUnder(kKey))
{
    return QStringLiteral("{\"correction_id\":\"prov-0\",\"event_kind\":\"corrected\",\"provider_profile\":"
                          "{\"id\":\"dr.iyer\",\"signature_media_reference\":\"%1\"},\"reference_ids\":[\"prov-0\"],"
                          "\"resource_id\":\"%2\",\"tenant_namespace\":\"%3\",\"version\":1}")
        .arg(reference, resourceId, tenant);
}

// The digest is lowercase hex over the UTF-8 bytes. Because the tenant is part of the text, the
// same filing has a different digest under the alias and under the primary.
QString digestOf(const QString& text) { return ProtocolV2Framing::hexLower(CryptoPrimitives::sha256(text.toUtf8())); }

class ProviderSignatureJournalRebindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DatabaseOpenOptions o;
        o.singleInstance = false;
        db = factory.open(dir.filePath(QStringLiteral("copy.db")), std::move(o));
        // file() and abandon() insert straight into these tables, so the schema has to exist
        // before a test body starts.
        ProviderSignatureFilingJournal::ensureSchema(*db);
    }
    void TearDown() override { db->close(); }

    // Without an explicit digest the row gets the one that matches its text. Passing a digest is
    // how a case stores an intent that contradicts itself. The values are bound by position, so
    // their order must follow the table's columns.
    void file(const QString& tenant, const QString& resourceId, const QString& text, std::optional<QString> digest = {})
    {
        db->execute(QStringLiteral("INSERT INTO provider_signature_filing_intents VALUES (?, ?, ?, ?)"),
                    {tenant, resourceId, text, digest.value_or(digestOf(text))});
    }
    void abandon(const QString& tenant, const QString& resourceId, const QString& digest)
    {
        db->execute(QStringLiteral("INSERT INTO provider_signature_filing_abandonments VALUES (?, ?, ?)"),
                    {tenant, resourceId, digest});
    }
    // Both tables, one line a row, in a fixed order.
    QStringList journal()
    {
        QStringList lines;
        // The empty fourth column gives both halves of the UNION the same width, so an abandonment
        // line has an empty cell before its digest. Sorting by the first column puts abandonments
        // ahead of intents, and expected lists must follow that order.
        for (const SqlRow& r : db->query(QStringLiteral(
                 "SELECT 'intent', tenant_namespace, resource_id, intent_json, intent_digest FROM "
                 "provider_signature_filing_intents UNION ALL SELECT 'abandonment', tenant_namespace, resource_id, '', "
                 "intent_digest FROM provider_signature_filing_abandonments ORDER BY 1, 2, 3"))) {
            QStringList cells;
            for (const SqlValue& v : r.values())
                cells << v.toText();
            lines << cells.join(u'|');
        }
        return lines;
    }
    // The code the rebinding fails with inside a transaction, or the empty text.
    QString rebind(const QStringList& keys, const QStringList& accepted, const QString& primary = kPrimary)
    {
        try {
            // The FormatError is caught outside the transaction call, so it passes through
            // transaction() before becoming a code. Exceptions of other types are not caught here
            // and fail the test.
            db->transaction([&](Database& tx) { rebindProviderSignatureJournalForRestore(keys, accepted, tx, primary); });
        } catch (const FormatError& e) {
            return e.code();
        }
        return {};
    }
    // Builds the line journal() yields for an intent, with the digest derived from the text. An
    // equal line therefore proves that the stored digest fits the stored document.
    static QString intentLine(const QString& tenant, const QString& resourceId, const QString& text)
    {
        return QStringList{QStringLiteral("intent"), tenant, resourceId, text, digestOf(text)}.join(u'|');
    }
    // Takes the digest as given, because an abandonment may stand without an intent whose text
    // could supply it. The empty QString matches the blank cell selected in journal().
    static QString abandonmentLine(const QString& tenant, const QString& resourceId, const QString& digest)
    {
        return QStringList{QStringLiteral("abandonment"), tenant, resourceId, QString(), digest}.join(u'|');
    }

    // Members are destroyed in reverse order, so the database handle and the factory go before the
    // temporary directory that holds the file.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};
}  // namespace

// Every row of the alias ends under the primary tenant: intents with the document re-encoded for
// it (text and digest new), their abandonments naming the new digest; the primary's own rows and
// a filing it already holds identically stay as they were, and a second run changes nothing.
TEST_F(ProviderSignatureJournalRebindTest, MovesTheAliasRowsOntoThePrimaryTenantOnce)
{
    // Seven rows go in and six come out. The alias has an abandoned intent (prov-1), a plain
    // intent (prov-2) and an abandonment without an intent (prov-3). The primary has prov-4 alone,
    // and both hold prov-5, whose two rows become one because the re-encoded alias text equals the
    // primary's.
    const QString abandonedOnly = QStringLiteral("e").repeated(64);
    file(kAlias, QStringLiteral("prov-1"), intentText(kAlias, QStringLiteral("prov-1")));
    abandon(kAlias, QStringLiteral("prov-1"), digestOf(intentText(kAlias, QStringLiteral("prov-1"))));
    file(kAlias, QStringLiteral("prov-2"), intentText(kAlias, QStringLiteral("prov-2")));
    abandon(kAlias, QStringLiteral("prov-3"), abandonedOnly);
    file(kPrimary, QStringLiteral("prov-4"), intentText(kPrimary, QStringLiteral("prov-4")));
    file(kAlias, QStringLiteral("prov-5"), intentText(kAlias, QStringLiteral("prov-5")));
    file(kPrimary, QStringLiteral("prov-5"), intentText(kPrimary, QStringLiteral("prov-5")));

    // The first key does not own the signature path; the second reads the rows.
    ASSERT_EQ(rebind({kOtherKey, kKey}, {kPrimary, kAlias}), QString());
    // The prov-1 abandonment must carry the digest of the new primary text, or it would no longer
    // name its intent. The prov-3 abandonment has no intent to follow, so its digest stays as it
    // was and only its tenant changes.
    const QStringList expected{
        abandonmentLine(kPrimary, QStringLiteral("prov-1"), digestOf(intentText(kPrimary, QStringLiteral("prov-1")))),
        abandonmentLine(kPrimary, QStringLiteral("prov-3"), abandonedOnly),
        intentLine(kPrimary, QStringLiteral("prov-1"), intentText(kPrimary, QStringLiteral("prov-1"))),
        intentLine(kPrimary, QStringLiteral("prov-2"), intentText(kPrimary, QStringLiteral("prov-2"))),
        intentLine(kPrimary, QStringLiteral("prov-4"), intentText(kPrimary, QStringLiteral("prov-4"))),
        intentLine(kPrimary, QStringLiteral("prov-5"), intentText(kPrimary, QStringLiteral("prov-5"))),
    };
    EXPECT_EQ(journal(), expected);
    // Reading through the journal class shows that the moved row also decodes under the key and
    // the primary tenant, beyond matching as text.
    const std::optional<ProviderSignatureFilingIntent> moved =
        ProviderSignatureFilingJournal(*db).read(QStringLiteral("prov-1"), kKey, kPrimary);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->tenantNamespace(), kPrimary);
    EXPECT_EQ(moved->correctionId(), std::optional<QString>(QStringLiteral("prov-0")));

    EXPECT_EQ(rebind({kOtherKey, kKey}, {kPrimary, kAlias}), QString());
    EXPECT_EQ(journal(), expected);
}

// More rows than one page: every one is moved, none is visited twice.
TEST_F(ProviderSignatureJournalRebindTest, MovesEveryPageOfTheAlias)
{
    db->transaction([&](Database&) {
        for (int i = 0; i < 150; ++i) {
            // Zero padding to three digits makes text order equal numeric order, from prov-000 to
            // prov-149.
            const QString id = QStringLiteral("prov-%1").arg(i, 3, 10, QLatin1Char('0'));
            file(kAlias, id, intentText(kAlias, id));
            abandon(kAlias, id, digestOf(intentText(kAlias, id)));
        }
    });
    ASSERT_EQ(rebind({kKey}, {kAlias, kPrimary}), QString());
    // An intent counts only if a primary abandonment holds its digest. The resource id is part of
    // the digested text, so the 150 digests differ, and a count of 150 means every pair was moved
    // and rewritten together.
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT COUNT(*) FROM provider_signature_filing_intents WHERE "
                                            "tenant_namespace = ? AND intent_digest IN (SELECT intent_digest FROM "
                                            "provider_signature_filing_abandonments WHERE tenant_namespace = ?)"),
                              {kPrimary, kPrimary})
                  .toInteger(),
              150);
    // Adds up the rows of both tables that belong to another tenant. Zero shows that the alias
    // rows were moved and not copied.
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT (SELECT COUNT(*) FROM provider_signature_filing_intents WHERE "
                                            "tenant_namespace <> ?) + (SELECT COUNT(*) FROM "
                                            "provider_signature_filing_abandonments WHERE tenant_namespace <> ?)"),
                              {kPrimary, kPrimary})
                  .toInteger(),
              0);
}

TEST_F(ProviderSignatureJournalRebindTest, RefusesAJournalItCannotMoveWithItsCode)
{
    const QString p1 = QStringLiteral("prov-1");
    const QString aliasText = intentText(kAlias, p1);
    // The last two members have defaults that suit most cases, so a case spells out its accepted
    // tenants or keys only when they are what it tests.
    struct Case {
        const char* what;
        std::function<void()> rows;
        QString code;
        QStringList accepted = {kPrimary, kAlias};
        QStringList keys = {kKey};
    };
    // Each case breaks one rule and keeps the rest valid, so the code points to that rule. The
    // primary's own rows are checked too: its intent under CLINIC43 is refused when only CLINIC42
    // is given.
    const Case cases[] = {
        {"a primary tenant that is not accepted", [] {}, QStringLiteral("signature_restore_primary_tenant_invalid"), {kAlias}},
        {"an intent of a tenant not accepted", [&] { file(kOther, p1, intentText(kOther, p1)); },
         QStringLiteral("signature_restore_tenant_unaccepted")},
        {"an abandonment of a tenant not accepted", [&] { abandon(kOther, p1, digestOf(aliasText)); },
         QStringLiteral("signature_restore_tenant_unaccepted")},
        {"an intent whose stored digest is not its own", [&] { file(kAlias, p1, aliasText, QStringLiteral("a").repeated(64)); },
         QStringLiteral("signature_restore_intent_invalid")},
        {"an intent naming another tenant than its row", [&] { file(kAlias, p1, intentText(kPrimary, p1)); },
         QStringLiteral("signature_restore_intent_invalid")},
        {"an intent naming another resource than its row", [&] { file(kAlias, p1, intentText(kAlias, QStringLiteral("prov-9"))); },
         QStringLiteral("signature_restore_intent_invalid")},
        {"an intent that no storage key owns", [&] { file(kAlias, p1, aliasText); },
         QStringLiteral("signature_restore_intent_invalid"), {kPrimary, kAlias}, {kOtherKey}},
        {"a primary tenant's intent that no storage key owns",
         [&] { file(kPrimary, p1, intentText(kPrimary, p1, signatureUnder(kOtherKey))); },
         QStringLiteral("signature_restore_intent_invalid")},
        {"an intent that is not JSON", [&] { file(kAlias, p1, QStringLiteral("{\"version\":1")); },
         QStringLiteral("signature_restore_intent_invalid")},
        {"an abandonment naming another intent",
         [&] {
             // Both rows are well formed by themselves. The abandonment has 64 lowercase hex
             // digits but not the intent's digest, so the answer is a mismatch and not an invalid
             // cancellation.
             file(kAlias, p1, aliasText);
             abandon(kAlias, p1, QStringLiteral("a").repeated(64));
         },
         QStringLiteral("signature_restore_cancellation_mismatch")},
        {"another intent of the resource on the primary",
         [&] {
             // The same resource and key with another image hash give two valid intents. Rewriting
             // the tenant cannot make them equal, unlike the identical prov-5 rows of the first
             // test.
             file(kAlias, p1, aliasText);
             file(kPrimary, p1, intentText(kPrimary, p1, signatureUnder(kKey, QStringLiteral("c").repeated(64))));
         },
         QStringLiteral("signature_restore_intent_collision")},
        {"an abandonment digest in capitals", [&] { abandon(kAlias, p1, QStringLiteral("A").repeated(64)); },
         QStringLiteral("signature_restore_cancellation_invalid")},
        {"an abandonment digest one digit short", [&] { abandon(kPrimary, p1, QStringLiteral("a").repeated(63)); },
         QStringLiteral("signature_restore_cancellation_invalid")},
        {"an abandonment of an untrimmed resource id", [&] { abandon(kAlias, QStringLiteral(" prov-1"), digestOf(aliasText)); },
         QStringLiteral("signature_restore_cancellation_invalid")},
        {"another abandonment of the resource on the primary",
         [&] {
             abandon(kAlias, p1, QStringLiteral("a").repeated(64));
             abandon(kPrimary, p1, QStringLiteral("b").repeated(64));
         },
         QStringLiteral("signature_restore_cancellation_collision")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases reuse the same tenant and resource, so rows left from one would disturb the next.
        // Both tables are emptied before the case seeds its own.
        db->executeScript(QStringLiteral("DELETE FROM provider_signature_filing_intents;"
                                         "DELETE FROM provider_signature_filing_abandonments;"));
        c.rows();
        EXPECT_EQ(rebind(c.keys, c.accepted), c.code);
    }
}

// The tenants are checked before anything is created or read.
TEST(ProviderSignatureJournalRebindSchemaTest, CreatesTheTablesOnlyForAnAcceptedPrimaryTenant)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    DatabaseOpenOptions o;
    o.singleInstance = false;
    // The shared fixture is not used here, since its SetUp would already have created the tables.
    const std::shared_ptr<Database> db = factory.open(dir.filePath(QStringLiteral("bare.db")), std::move(o));
    // The primary is missing from the accepted list. The absent table afterwards shows that the
    // refusal came before the schema was made.
    EXPECT_THROW(rebindProviderSignatureJournalForRestore({kKey}, {kAlias}, *db, kPrimary), FormatError);
    EXPECT_FALSE(db->tableExists(ProviderSignatureFilingJournal::kIntentsTable));
    rebindProviderSignatureJournalForRestore({kKey}, {kAlias, kPrimary}, *db, kPrimary);
    EXPECT_TRUE(db->tableExists(ProviderSignatureFilingJournal::kIntentsTable));
    EXPECT_TRUE(db->tableExists(ProviderSignatureFilingJournal::kAbandonmentsTable));
    db->close();
}
