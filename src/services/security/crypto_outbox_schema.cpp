/*
 * Writes the SQL that gives drive_outbox its protocol-v2 shape and runs it statement by statement
 * through the given Database. Columns go in first, because the indexes and triggers name them. The
 * triggers divide the work: one rule text, shared by an insert and an update trigger, judges the
 * new row alone, while three others compare the old row with the new one. Nothing is remembered
 * between runs; what is already there is found by reading the table's columns or left to IF NOT
 * EXISTS.
 */
#include "services/security/crypto_outbox_schema.h"

#include "storage/database.h"

#include <QSet>

namespace {

// In this order; the first word of each definition is the column's name.
const char* const kColumns[] = {
    "v2_crypto_state TEXT",        "v2_clinic_id TEXT",          "v2_source_signing_key_id TEXT",
    "v2_key_epoch INTEGER",        "v2_sequence INTEGER",        "v2_envelope_kind TEXT",
    "v2_nonce BLOB",               "v2_canonical_header BLOB",   "v2_canonical_event BLOB",
    "v2_plaintext_digest BLOB",    "v2_plaintext_length INTEGER", "v2_ciphertext BLOB",
    "v2_tag BLOB",                 "v2_signature BLOB",
};

// The WHERE clause keeps ordinary rows out of these indexes, so they neither cost space nor
// collide. Two rows with the same key epoch and the same nonce are refused, since AES-GCM loses
// its protection when a nonce repeats under one key. SQLite treats nulls in a unique index as
// distinct, so uniqueness also leans on the shape triggers, which refuse null in the indexed v2
// columns and in source_device_id.
const char* const kIndexes[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_drive_outbox_v2_sequence "
    "ON drive_outbox(v2_clinic_id, source_device_id, v2_sequence) WHERE v2_crypto_state IS NOT NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_drive_outbox_v2_nonce "
    "ON drive_outbox(v2_key_epoch, v2_nonce) WHERE v2_crypto_state IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_drive_outbox_v2_state "
    "ON drive_outbox(v2_crypto_state, created_at, id) WHERE v2_crypto_state IS NOT NULL",
};

// The shape rule of a row, over NEW. Byte lengths are measured on the BLOB form, and
// the integers must be stored as integers. A condition that is unknown because of a
// null counts as failed: the triggers test coalesce(rule, 0).
const char* const kShapeRule =
    "(NEW.v2_crypto_state IN ('reserved', 'sealed')"
    " AND NEW.id IS NOT NULL AND NEW.v2_clinic_id IS NOT NULL AND NEW.source_device_id IS NOT NULL"
    " AND NEW.v2_source_signing_key_id IS NOT NULL"
    " AND typeof(NEW.v2_key_epoch) = 'integer' AND NEW.v2_key_epoch BETWEEN 1 AND 9007199254740991"
    " AND typeof(NEW.v2_sequence) = 'integer' AND NEW.v2_sequence BETWEEN 1 AND 9007199254740991"
    " AND NEW.v2_envelope_kind = 'event'"
    " AND length(CAST(NEW.v2_nonce AS BLOB)) = 12"
    " AND length(CAST(NEW.v2_canonical_header AS BLOB)) BETWEEN 1 AND 65536"
    " AND length(CAST(NEW.v2_canonical_event AS BLOB)) BETWEEN 1 AND 2097152"
    " AND length(CAST(NEW.v2_plaintext_digest AS BLOB)) = 32"
    " AND typeof(NEW.v2_plaintext_length) = 'integer'"
    " AND NEW.v2_plaintext_length = length(CAST(NEW.v2_canonical_event AS BLOB))"
    " AND ((NEW.v2_crypto_state = 'reserved' AND NEW.v2_ciphertext IS NULL AND NEW.v2_tag IS NULL"
    "       AND NEW.v2_signature IS NULL)"
    "   OR (NEW.v2_crypto_state = 'sealed'"
    "       AND length(CAST(NEW.v2_ciphertext AS BLOB)) = NEW.v2_plaintext_length"
    "       AND length(CAST(NEW.v2_tag AS BLOB)) = 16 AND length(CAST(NEW.v2_signature AS BLOB)) = 64)))";

// SQLite ties a trigger to one event, so the same rule is installed twice under two names. Take a
// sealed row with a null tag: the length test gives null, the rule gives null, coalesce turns it
// into 0 and NOT 0 fires the abort. Without coalesce, NOT null would stay null, the trigger would
// not fire and the row would get in.
QString shapeTrigger(const char* name, const char* event)
{
    // The three-argument arg() fills all the places in one pass, so the inserted rule text is not
    // itself searched for place markers.
    return QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 BEFORE %2 ON drive_outbox "
                          "WHEN NEW.v2_crypto_state IS NOT NULL AND NOT coalesce(%3, 0) "
                          "BEGIN SELECT RAISE(ABORT, 'invalid protocol-v2 outbox shape'); END")
        .arg(QLatin1String(name), QLatin1String(event), QLatin1String(kShapeRule));
}

// Crypto state, ciphertext, tag and signature are missing from the list on purpose: sealing has to
// change them, and the two triggers below guard them.
QString immutableTrigger()
{
    static const char* const columns[] = {"id", "action", "entity_type", "entity_id", "payload", "created_at",
                                          "version", "source_device_id", "payload_hash", "v2_clinic_id",
                                          "v2_source_signing_key_id", "v2_key_epoch", "v2_sequence",
                                          "v2_envelope_kind", "v2_nonce", "v2_canonical_header",
                                          "v2_canonical_event", "v2_plaintext_digest", "v2_plaintext_length"};
    // IS NOT compares nulls as values. With <> a change from a value to null would yield null and
    // slip past the trigger.
    QStringList changed;
    for (const char* c : columns)
        changed.append(QStringLiteral("NEW.%1 IS NOT OLD.%1").arg(QLatin1String(c)));
    return QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_drive_outbox_v2_immutable BEFORE UPDATE ON drive_outbox "
                          "WHEN OLD.v2_crypto_state IS NOT NULL AND (%1) "
                          "BEGIN SELECT RAISE(ABORT, 'protocol-v2 outbox reservation is immutable'); END")
        .arg(changed.join(QLatin1String(" OR ")));
}

// The first condition is needed because null NOT IN (...) is null, so the second would not catch a
// state that is cleared. Staying in the same state is allowed, so other columns of the row can
// still be updated.
const char* const kTransitionTrigger =
    "CREATE TRIGGER IF NOT EXISTS trg_drive_outbox_v2_transition BEFORE UPDATE ON drive_outbox "
    "WHEN (OLD.v2_crypto_state IS NOT NULL AND NEW.v2_crypto_state IS NULL)"
    " OR (OLD.v2_crypto_state = 'reserved' AND NEW.v2_crypto_state NOT IN ('reserved', 'sealed'))"
    " OR (OLD.v2_crypto_state = 'sealed' AND NEW.v2_crypto_state IS NOT 'sealed') "
    "BEGIN SELECT RAISE(ABORT, 'invalid protocol-v2 outbox transition'); END";

// Tests the old state, so the one update from reserved to sealed may still write the three
// outputs. Later updates pass only if they leave them equal.
const char* const kSealedImmutableTrigger =
    "CREATE TRIGGER IF NOT EXISTS trg_drive_outbox_v2_sealed_immutable BEFORE UPDATE ON drive_outbox "
    "WHEN OLD.v2_crypto_state = 'sealed' AND (NEW.v2_crypto_state IS NOT OLD.v2_crypto_state"
    " OR NEW.v2_ciphertext IS NOT OLD.v2_ciphertext OR NEW.v2_tag IS NOT OLD.v2_tag"
    " OR NEW.v2_signature IS NOT OLD.v2_signature) "
    "BEGIN SELECT RAISE(ABORT, 'sealed protocol-v2 outbox output is immutable'); END";

}  // namespace

void installCryptoOutboxSchemaV28(Database& db)
{
    for (const char* definition : kColumns) {
        // ALTER TABLE ADD COLUMN has no IF NOT EXISTS in SQLite and fails on a duplicate, hence
        // the look at the table first. From "v2_tag BLOB" the name is the part before the first
        // blank, "v2_tag". No default is given, so rows already stored read null in the new
        // column.
        const QString text = QString::fromLatin1(definition);
        const QString name = text.section(u' ', 0, 0);
        bool present = false;
        for (const SqlColumnInfo& column : db.tableInfo(QStringLiteral("drive_outbox")))
            present = present || column.name.compare(name, Qt::CaseInsensitive) == 0;  // SQLite names ignore case
        if (!present)
            db.execute(QStringLiteral("ALTER TABLE drive_outbox ADD COLUMN ") + text);
    }
    for (const char* index : kIndexes)
        db.execute(QString::fromLatin1(index));
    // The set-up's rows not yet released, by clinic and owner: every local write asks for the
    // owners of such rows (LocalDbStrandedOutbox). The columns come from the sync schema.
    bool status = false;
    bool owner = false;
    for (const SqlColumnInfo& column : db.tableInfo(QStringLiteral("drive_outbox"))) {
        status = status || column.name.compare(QStringLiteral("status"), Qt::CaseInsensitive) == 0;
        owner = owner || column.name.compare(QStringLiteral("bootstrap_owner_token"), Qt::CaseInsensitive) == 0;
    }
    // An index on a column that does not exist is an error and would abort the whole installation.
    // A table without either column therefore goes without this index, and a later run adds it
    // once both are present.
    if (status && owner)
        db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_drive_outbox_bootstrap_owner ON drive_outbox(v2_clinic_id, "
                                  "bootstrap_owner_token) WHERE status = 'bootstrap_pending'"));
    // IF NOT EXISTS looks at the name only. Editing a trigger's text under its old name has no
    // effect on a database that already holds it.
    db.execute(shapeTrigger("trg_drive_outbox_v2_shape_insert", "INSERT"));
    db.execute(shapeTrigger("trg_drive_outbox_v2_shape_update", "UPDATE"));
    db.execute(immutableTrigger());
    db.execute(QString::fromLatin1(kTransitionTrigger));
    db.execute(QString::fromLatin1(kSealedImmutableTrigger));
}
