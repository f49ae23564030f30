/*
 * Installs the protocol-v2 outbox schema on a SQLite file and checks the columns, unique indexes
 * and triggers it adds. The fixture creates a plain nine-column drive_outbox table and then runs
 * the installer, so each test begins with an empty, guarded table. Tests build a Row, change a
 * field or two and write it with insert(), while update() tries changes on the row evt-1. A
 * refusal surfaces as a SqlError whose message is compared, and the text <accepted> stands for a
 * statement that went through. Where the exact message is expected, the test also fixes which
 * guard answers first.
 */
#include "services/security/crypto_outbox_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_error.h"
#include "support/thrown_message.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The store's outbox table as far as the guards read it.
const char* kOutbox =
    "CREATE TABLE drive_outbox (id TEXT PRIMARY KEY, action TEXT, entity_type TEXT, entity_id TEXT, payload TEXT,"
    " created_at TEXT, version TEXT, source_device_id TEXT, payload_hash TEXT)";

// The defaults form a valid reserved row, so when a test changes one field, that field is the
// cause of a refusal. The values depend on each other: length is 7 because the event {"e":1} is 7
// bytes long. Ciphertext, tag and signature stay NULL, since they belong to the sealed state.
struct Row {
    QString id = QStringLiteral("evt-1");
    SqlValue state = "reserved";
    SqlValue clinic = "3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b";
    SqlValue source = "device-1";
    SqlValue signingKeyId = QString(64, u'a');
    SqlValue epoch = qint64(3);
    SqlValue sequence = qint64(1);
    SqlValue kind = "event";
    SqlValue nonce = QByteArray(12, 'n');
    SqlValue header = QByteArray("{\"h\":1}");
    SqlValue event = QByteArray("{\"e\":1}");
    SqlValue digest = QByteArray(32, 'd');
    SqlValue length = qint64(7);
    SqlValue ciphertext;
    SqlValue tag;
    SqlValue signature;

    // Works on a copy, so the reserved row it is called on stays usable. The 7 ciphertext bytes
    // match the plaintext length of 7; a test that changes one of the two must keep them in step
    // or the shape rule refuses the row.
    Row sealed() const
    {
        Row r = *this;
        r.state = "sealed";
        r.ciphertext = QByteArray(7, 'c');
        r.tag = QByteArray(16, 't');
        r.signature = QByteArray(64, 's');
        return r;
    }
};

class CryptoOutboxSchemaTest : public ::testing::Test {
protected:
    // The plain table must exist first, because the installer extends the drive_outbox it finds. A
    // failed assertion here keeps the test body from running, so no test works on a missing
    // directory.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        DatabaseOpenOptions options;
        options.singleInstance = false;
        db = factory.open(dir.filePath("outbox.db"), std::move(options));
        db->execute(QString::fromLatin1(kOutbox));
        installCryptoOutboxSchemaV28(*db);
    }

    // Source is bound second, ahead of state, because source_device_id sits among the plain
    // columns while the v2 columns follow at the end. A new v2 column needs a name, a placeholder
    // and an argument at the same position in all three lists. A refusal leaves this method as an
    // exception.
    void insert(const Row& r)
    {
        db->execute(QStringLiteral("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at,"
                                   " version, source_device_id, payload_hash, v2_crypto_state, v2_clinic_id,"
                                   " v2_source_signing_key_id, v2_key_epoch, v2_sequence, v2_envelope_kind, v2_nonce,"
                                   " v2_canonical_header, v2_canonical_event, v2_plaintext_digest, v2_plaintext_length,"
                                   " v2_ciphertext, v2_tag, v2_signature)"
                                   " VALUES (?, 'upsert', 'patient', 'p-1', '{}', '2025-03-05T10:00:00.000Z', 'v1', ?,"
                                   " 'hash', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    {r.id, r.source, r.state, r.clinic, r.signingKeyId, r.epoch, r.sequence, r.kind, r.nonce, r.header,
                     r.event, r.digest, r.length, r.ciphertext, r.tag, r.signature});
    }

    // The id is fixed, so evt-1 has to be inserted beforehand: an UPDATE that matches no row fires
    // no row trigger and would also come back as <accepted>.
    QString update(const QString& set, const QList<SqlValue>& args = {})
    {
        return thrownMessage<SqlError>([&] { db->execute(QStringLiteral("UPDATE drive_outbox SET ") + set + " WHERE id = 'evt-1'", args); });
    }

    // Members are destroyed in reverse order, so the fixture lets go of the database before the
    // temporary directory is deleted.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

TEST_F(CryptoOutboxSchemaTest, InstallsOnceAndAgainChangesNothing)
{
    // Takes in the SQL text of every schema object, so a repeated install that recreated a trigger
    // with other wording would show up, not just one that added an object.
    const auto schema = [&] {
        QStringList out;
        for (const SqlRow& row : db->query(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name")))
            out.append(row.at(0).toText() + u' ' + row.at(1).toText() + u' ' + row.at(2).toText());
        return out;
    };
    const QStringList first = schema();
    installCryptoOutboxSchemaV28(*db);
    // The installer must also work on the handle of a transaction that is already open.
    db->transaction([&](Database& tx) { installCryptoOutboxSchemaV28(tx); });
    EXPECT_EQ(schema(), first);
    EXPECT_EQ(db->tableInfo(QStringLiteral("drive_outbox")).size(), 9 + 14);
    for (const char* name : {"idx_drive_outbox_v2_sequence", "idx_drive_outbox_v2_nonce", "idx_drive_outbox_v2_state"})
        EXPECT_TRUE(db->objectExists(QStringLiteral("index"), QString::fromLatin1(name))) << name;
    for (const char* name : {"trg_drive_outbox_v2_shape_insert", "trg_drive_outbox_v2_shape_update",
                             "trg_drive_outbox_v2_immutable", "trg_drive_outbox_v2_transition",
                             "trg_drive_outbox_v2_sealed_immutable"})
        EXPECT_TRUE(db->objectExists(QStringLiteral("trigger"), QString::fromLatin1(name))) << name;

    // A table that already has some of the columns gets the others, in order.
    db->execute(QStringLiteral("DROP TABLE drive_outbox"));
    db->execute(QString::fromLatin1(kOutbox));
    // SQLite compares column names without regard to case, so the installer has to recognise this
    // upper-case name as v2_crypto_state; adding the column again would fail as a duplicate.
    // Dropping the table above also removed its indexes and triggers, so this install starts
    // afresh.
    db->execute(QStringLiteral("ALTER TABLE drive_outbox ADD COLUMN V2_CRYPTO_STATE TEXT"));
    db->execute(QStringLiteral("ALTER TABLE drive_outbox ADD COLUMN v2_tag BLOB"));
    installCryptoOutboxSchemaV28(*db);
    QStringList names;
    for (const SqlColumnInfo& c : db->tableInfo(QStringLiteral("drive_outbox")))
        names.append(c.name);
    EXPECT_EQ(names.size(), 23);
    // Columns already present keep their place and spelling. Index 9 is the first one after the
    // nine plain columns, and v2_clinic_id is the first of the 12 columns that were still to be
    // added.
    EXPECT_EQ(names.mid(9, 3), (QStringList{"V2_CRYPTO_STATE", "v2_tag", "v2_clinic_id"}));
}

TEST_F(CryptoOutboxSchemaTest, RowsOfThisSystemAreNeverRefused)
{
    // A NULL state marks a row as outside protocol v2. The 11-byte nonce and the unknown kind
    // would each be refused if the state were reserved.
    Row plain;
    plain.state = SqlValue();
    plain.nonce = QByteArray(11, 'n');  // whatever the other columns hold
    plain.kind = "anything";
    insert(plain);
    Row second = plain;
    second.id = QStringLiteral("evt-2");
    insert(second);  // the unique indexes cover protocol-v2 rows only
    // The one-byte tag and the changed payload would both be refused on a protocol-v2 row, so this
    // covers the update guards as well.
    EXPECT_EQ(update(QStringLiteral("payload = '{\"x\":1}', v2_tag = x'00'")), QStringLiteral("<accepted>"));
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT count(*) FROM drive_outbox")).toInteger(), 2);
}

TEST_F(CryptoOutboxSchemaTest, ShapeRule)
{
    const QString shape = QStringLiteral("invalid protocol-v2 outbox shape");
    // The change is applied after the optional sealing, so a case can damage a single sealed field
    // and leave the others valid.
    auto with = [](std::function<void(Row&)> change, bool sealed = false) {
        Row r = sealed ? Row().sealed() : Row();
        change(r);
        return r;
    };
    const struct {
        const char* name;
        Row row;
        bool accepted;
    } cases[] = {
        {"a reserved row", Row(), true},
        {"a sealed row", Row().sealed(), true},
        {"another state", with([](Row& r) { r.state = "pending"; }), false},
        {"an 11-byte nonce", with([](Row& r) { r.nonce = QByteArray(11, 'n'); }), false},
        {"a nonce given as text", with([](Row& r) { r.nonce = "nnnnnnnnnnnn"; }), true},
        {"no clinic", with([](Row& r) { r.clinic = SqlValue(); }), false},
        {"no source device", with([](Row& r) { r.source = SqlValue(); }), false},
        {"no signing key id", with([](Row& r) { r.signingKeyId = SqlValue(); }), false},
        {"epoch 0", with([](Row& r) { r.epoch = qint64(0); }), false},
        {"epoch 2^53", with([](Row& r) { r.epoch = qint64(9'007'199'254'740'992LL); }), false},
        {"epoch 2^53 - 1", with([](Row& r) { r.epoch = qint64(9'007'199'254'740'991LL); }), true},
        {"epoch 1.5", with([](Row& r) { r.epoch = 1.5; }), false},
        {"no sequence", with([](Row& r) { r.sequence = SqlValue(); }), false},
        {"another envelope kind", with([](Row& r) { r.kind = "batch"; }), false},
        {"an empty header", with([](Row& r) { r.header = QByteArray(""); }), false},
        {"a 65,536-byte header", with([](Row& r) { r.header = QByteArray(65'536, 'h'); }), true},
        {"a 65,537-byte header", with([](Row& r) { r.header = QByteArray(65'537, 'h'); }), false},
        {"a 31-byte digest", with([](Row& r) { r.digest = QByteArray(31, 'd'); }), false},
        {"a length that is not the event's", with([](Row& r) { r.length = qint64(8); }), false},
        {"a reserved row with a tag", with([](Row& r) { r.tag = QByteArray(16, 't'); }), false},
        {"a sealed row with a short ciphertext", with([](Row& r) { r.ciphertext = QByteArray(6, 'c'); }, true), false},
        {"a sealed row without a signature", with([](Row& r) { r.signature = SqlValue(); }, true), false},
        {"a sealed row with a 63-byte signature", with([](Row& r) { r.signature = QByteArray(63, 's'); }, true), false},
        {"a sealed row with a 15-byte tag", with([](Row& r) { r.tag = QByteArray(15, 't'); }, true), false},
    };
    // All cases share one table and the accepted rows stay in it, so id, sequence and nonce are
    // made different for each case. Otherwise a second default row would hit a unique index and
    // hide the shape verdict. Case 2, for example, gets sequence 2 and a nonce of eleven n bytes
    // followed by byte 2.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Row r = c.row;
        r.id = QStringLiteral("evt-shape-%1").arg(++n);
        // A NULL sequence is itself under test and must survive the renumbering.
        r.sequence = r.sequence.isNull() ? SqlValue() : SqlValue(qint64(n));
        // Only 12-byte blobs are replaced. The 11-byte nonce keeps its fault, and the text nonce
        // stays text: its 12 characters are accepted, so the rule looks at length and not at the
        // storage type.
        r.nonce = r.nonce.type() == SqlValue::Type::Blob && r.nonce.blob().size() == 12
            ? SqlValue(QByteArray(11, 'n') + char(n))
            : r.nonce;
        EXPECT_EQ(thrownMessage<SqlError>([&] { insert(r); }), c.accepted ? QStringLiteral("<accepted>") : shape);
    }
}

TEST_F(CryptoOutboxSchemaTest, ReservedThenSealedForGood)
{
    insert(Row());
    // The reservation is fixed.
    EXPECT_EQ(update(QStringLiteral("payload = '{\"changed\":true}'")), QStringLiteral("protocol-v2 outbox reservation is immutable"));
    EXPECT_EQ(update(QStringLiteral("v2_nonce = ?"), {QByteArray(12, 'm')}), QStringLiteral("protocol-v2 outbox reservation is immutable"));
    EXPECT_EQ(update(QStringLiteral("v2_crypto_state = NULL")), QStringLiteral("invalid protocol-v2 outbox transition"));
    EXPECT_EQ(update(QStringLiteral("v2_crypto_state = 'done'")), QStringLiteral("invalid protocol-v2 outbox transition"));
    // The step from reserved to sealed is allowed as such; it is the shape rule that objects,
    // because ciphertext, tag and signature are still NULL.
    EXPECT_EQ(update(QStringLiteral("v2_crypto_state = 'sealed'")), QStringLiteral("invalid protocol-v2 outbox shape"));
    // Sealing adds ciphertext, tag and signature once.
    EXPECT_EQ(update(QStringLiteral("v2_crypto_state = 'sealed', v2_ciphertext = ?, v2_tag = ?, v2_signature = ?"),
                     {QByteArray(7, 'c'), QByteArray(16, 't'), QByteArray(64, 's')}),
              QStringLiteral("<accepted>"));
    // The new tag has the right 16 bytes, so the shape rule has nothing to say and the
    // sealed-output guard alone answers.
    EXPECT_EQ(update(QStringLiteral("v2_tag = ?"), {QByteArray(16, 'u')}), QStringLiteral("sealed protocol-v2 outbox output is immutable"));
    // Back to reserved: both the transition and the sealed-output guard object; SQLite runs the
    // guard created last first, so its message is the one reported.
    EXPECT_EQ(update(QStringLiteral("v2_crypto_state = 'reserved', v2_ciphertext = NULL, v2_tag = NULL, v2_signature = NULL")),
              QStringLiteral("sealed protocol-v2 outbox output is immutable"));
    // Only the state changes here, which shows that the sealed-output guard covers the state
    // column too.
    EXPECT_EQ(update(QStringLiteral("v2_crypto_state = NULL")), QStringLiteral("sealed protocol-v2 outbox output is immutable"));
    // Writing the same values again is no change.
    EXPECT_EQ(update(QStringLiteral("v2_crypto_state = 'sealed'")), QStringLiteral("<accepted>"));
    // The refused updates left no trace: the table's one row is still sealed.
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT v2_crypto_state FROM drive_outbox")).toText(), QStringLiteral("sealed"));
}

TEST_F(CryptoOutboxSchemaTest, UniqueSequencesAndNonces)
{
    insert(Row());
    Row sameNonce;
    sameNonce.id = QStringLiteral("evt-2");
    sameNonce.sequence = qint64(2);
    // Only the start of the message is compared, since SQLite appends the names of the columns
    // involved.
    EXPECT_TRUE(thrownMessage<SqlError>([&] { insert(sameNonce); }).startsWith(QStringLiteral("UNIQUE constraint failed")));
    Row sameSequence;
    sameSequence.id = QStringLiteral("evt-3");
    sameSequence.nonce = QByteArray(12, 'm');
    EXPECT_TRUE(thrownMessage<SqlError>([&] { insert(sameSequence); }).startsWith(QStringLiteral("UNIQUE constraint failed")));
    // The same nonce is accepted under epoch 4, so nonces need to be unique only within an epoch.
    // The id evt-2 is still free because the earlier insert was refused.
    Row otherEpoch = sameNonce;
    otherEpoch.epoch = qint64(4);
    EXPECT_EQ(thrownMessage<SqlError>([&] { insert(otherEpoch); }), QStringLiteral("<accepted>"));
}

}  // namespace
