/*
 * Checks how normalising a restored copy rewrites the provider signature journal when one clinic
 * is recorded under two tenant names. The fixture opens a fresh database with the journal's
 * schema, file() adds intents whose digests match their text, and journal() flattens both tables
 * into sorted lines. One test compares those lines with the expected result of a move, the other
 * with the lines read before a refused one. Because the tenant is part of the digested text, a
 * moved filing must get a new digest as well as a new tenant column.
 */
#include "runtime/format_error.h"
#include "services/backup/clinic_restored_tenant_state.h"
#include "services/dental/provider_signature_filing_journal.h"
#include "services/media/provider_signature_path.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
// The two tenant names have different forms: this one is a UUID, while the alias is "ab" repeated
// to 64 characters.
const QString kLive = QStringLiteral("3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e");
const QString kAlias = QStringLiteral("ab").repeated(32);
const QString kKey = QStringLiteral("CLINIC42");

// Builds the JSON text of one filing. The tenant appears inside the text, and imageDigit changes
// the signature path, so two filings for the same tenant and resource can differ in content and
// hence in digest. The path is built under kKey, which ties each filing to that storage key.
QString signatureFiling(const QString& tenant, const QString& resourceId, QChar imageDigit = u'd')
{
    const QString path = *ProviderSignaturePath::build(u"dr.rao", kKey, QString(64, imageDigit), u"png");
    return QStringLiteral("{\"correction_id\":null,\"event_kind\":\"provider_signature_filed\",\"provider_profile\":"
                          "{\"id\":\"dr.rao\",\"signature_media_reference\":\"%1\"},\"reference_ids\":[],"
                          "\"resource_id\":\"%2\",\"tenant_namespace\":\"%3\",\"version\":1}")
        .arg(path, resourceId, tenant);
}

// The digest covers the exact UTF-8 bytes, so a change in key order or spacing in the text above
// would change it too.
QString digestOf(const QString& text) { return ProtocolV2Framing::hexLower(CryptoPrimitives::sha256(text.toUtf8())); }

class RestoredTenantSignatureJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DatabaseOpenOptions o;
        // Set before opening, since the options are moved into open() and cannot be used
        // afterwards.
        o.singleInstance = false;
        copy = factory.open(dir.filePath(QStringLiteral("working-copy.db")), std::move(o));
        ProviderSignatureFilingJournal::ensureSchema(*copy);
    }
    void TearDown() override { copy->close(); }

    // Adds an intent with no column list, so the values must follow the table's order: tenant,
    // resource, text, digest. Deriving the digest from the text keeps the row consistent, which
    // leaves the tenant, the path or a collision as the only thing a test varies.
    void file(const QString& tenant, const QString& resourceId, const QString& text)
    {
        copy->execute(QStringLiteral("INSERT INTO provider_signature_filing_intents VALUES (?, ?, ?, ?)"),
                      {tenant, resourceId, text, digestOf(text)});
    }
    // tenant|resource|digest of every intent row, then of every abandonment row.
    QStringList journal()
    {
        // Sorting by tenant and resource makes the result independent of insertion order, so two
        // readings can be compared directly. Intents come first, so a resource with both an intent
        // and an abandonment appears twice.
        QStringList lines;
        for (const QString& table :
             {ProviderSignatureFilingJournal::kIntentsTable, ProviderSignatureFilingJournal::kAbandonmentsTable})
            for (const SqlRow& r : copy->query(QStringLiteral("SELECT tenant_namespace, resource_id, intent_digest FROM ")
                                               + table + QStringLiteral(" ORDER BY 1, 2")))
                lines << r.at(0).toText() + u'|' + r.at(1).toText() + u'|' + r.at(2).toText();
        return lines;
    }

    // Members are destroyed in reverse order, so the directory, declared first, is removed after
    // the database handle and the factory are gone.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> copy;
};
}  // namespace

// The normalisation carries the alias's signature filings, and the abandonment of one, over to
// the live tenant under the media storage keys it is given.
TEST_F(RestoredTenantSignatureJournalTest, NormalizeMovesTheAliasFilingsOntoTheLiveTenant)
{
    file(kAlias, QStringLiteral("prov-1"), signatureFiling(kAlias, QStringLiteral("prov-1")));
    // The abandonment refers to its intent by digest. When the intent is rewritten, this value has
    // to follow, or the abandonment would point at a text that no longer exists.
    copy->execute(QStringLiteral("INSERT INTO provider_signature_filing_abandonments VALUES (?, 'prov-1', ?)"),
                  {kAlias, digestOf(signatureFiling(kAlias, QStringLiteral("prov-1")))});
    file(kLive, QStringLiteral("prov-2"), signatureFiling(kLive, QStringLiteral("prov-2")));

    // Two storage keys are offered although the filings' paths belong to only one, so an
    // additional key must not hinder the move.
    ClinicRestoredTenantState::normalize(*copy, {kLive, kAlias}, kLive, {kKey, QStringLiteral("CLINIC43")});
    // Expected digest of the moved filing: the same text with the live tenant in place of the
    // alias. It appears twice below, once for the intent and once for its abandonment, while
    // prov-2 keeps its own digest.
    const QString moved = digestOf(signatureFiling(kLive, QStringLiteral("prov-1")));
    EXPECT_EQ(journal(), (QStringList{kLive + QStringLiteral("|prov-1|") + moved,
                                      kLive + QStringLiteral("|prov-2|") + digestOf(signatureFiling(kLive, QStringLiteral("prov-2"))),
                                      kLive + QStringLiteral("|prov-1|") + moved}));
}

// A filing that cannot be moved fails the normalisation, and what was moved before it goes back.
TEST_F(RestoredTenantSignatureJournalTest, AJournalRefusalLeavesTheCopyAsItWas)
{
    file(kAlias, QStringLiteral("prov-1"), signatureFiling(kAlias, QStringLiteral("prov-1")));
    file(kAlias, QStringLiteral("prov-2"), signatureFiling(kAlias, QStringLiteral("prov-2")));
    // The live tenant already has a prov-2 filing with another image, so moving the alias's prov-2
    // would put two different texts under one tenant and resource. prov-1 has no such conflict and
    // could be moved on its own.
    file(kLive, QStringLiteral("prov-2"), signatureFiling(kLive, QStringLiteral("prov-2"), u'e'));
    const QStringList before = journal();
    try {
        ClinicRestoredTenantState::normalize(*copy, {kLive, kAlias}, kLive, {kKey});
        // Reached only if no exception was thrown. It records a failure without throwing, so the
        // handler below is not entered by it.
        ADD_FAILURE() << "a second filing of prov-2 was accepted";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("signature_restore_intent_collision"));
    }
    // prov-1 must be back under the alias too, so the refusal undoes the whole journal change and
    // not just the colliding row.
    EXPECT_EQ(journal(), before);
    // Without the storage key that owns the signatures no filing is read at all.
    try {
        // The prov-2 collision is still in the copy, yet the expected code is the one for an
        // invalid filing, so the storage key check is what decides here.
        ClinicRestoredTenantState::normalize(*copy, {kLive, kAlias}, kLive, {QStringLiteral("CLINIC43")});
        ADD_FAILURE() << "a filing was read without its storage key";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("signature_restore_intent_invalid"));
    }
    EXPECT_EQ(journal(), before);
}
