/*
 * Defines the sync_quarantine table, derives the ids of its rows and rebuilds a table of an older
 * shape. A rebuild reads the old rows into memory, fills what they lack with defaults or hashes of
 * their own content, gives each a new id, and then swaps the tables by rename, create, insert and
 * drop. Ids are hashes that include the tenant, so old rows cannot be carried over until the
 * tenant is known. No transaction is opened here; a caller that needs the swap to be all or
 * nothing has to hold one.
 */
#include "services/sync/sync_quarantine_schema.h"

#include "runtime/byte_codecs.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/security/crypto_primitives.h"
#include "storage/database.h"
#include "storage/sql_error.h"

#include <QSet>
#include <cmath>

namespace {

// The column names must stay the same set as kColumns. If they differ, isCurrentShape() rejects
// even a fresh table and each install rebuilds it.
const QString kCreate = QStringLiteral(
    "CREATE TABLE sync_quarantine (quarantine_id TEXT NOT NULL PRIMARY KEY, event_id TEXT, transport TEXT NOT NULL, "
    "source_ref TEXT NOT NULL, source_revision TEXT, scope TEXT NOT NULL CHECK (scope IN ('element', 'file')), "
    "element_index INTEGER, payload_hash TEXT NOT NULL, error_code TEXT NOT NULL, "
    "attempt_count INTEGER NOT NULL DEFAULT 1, first_seen_at TEXT NOT NULL, last_attempt_at TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', next_attempt_at TEXT NOT NULL)");

// The order counts: installOrRebuild() joins this list into its INSERT and binds the values by
// position.
const QStringList kColumns = {
    QStringLiteral("quarantine_id"), QStringLiteral("event_id"),        QStringLiteral("transport"),
    QStringLiteral("source_ref"),    QStringLiteral("source_revision"), QStringLiteral("scope"),
    QStringLiteral("element_index"), QStringLiteral("payload_hash"),    QStringLiteral("error_code"),
    QStringLiteral("attempt_count"), QStringLiteral("first_seen_at"),   QStringLiteral("last_attempt_at"),
    QStringLiteral("status"),        QStringLiteral("next_attempt_at"),
};

// Must match the alias written out in the query of readLegacyRows().
const QString kRowidColumn = QStringLiteral("__sync_legacy_rowid");
const QString kLegacyTable = QStringLiteral("sync_quarantine_legacy_v27");
// The clinic's tenant namespace setting (the spelling of the settings store).
const QString kTenantSetting = QStringLiteral("local_data_tenant_namespace");

QString sha256Hex(const QString& text) { return ByteCodecs::hexEncode(CryptoPrimitives::sha256(text.toUtf8())); }

// An old row, read by column name; a column the old table lacks reads as absent.
struct OldRow {
    // Borrowed from the list of old rows, which must stay alive and unchanged while this is used.
    const SqlRow* row;
    SqlValue get(const QString& column) const { return row->contains(column) ? row->value(column) : SqlValue(); }
};

// The text form of a stored value: text as it is, integers in decimal, reals in their shortest
// round-trip form, blobs as lower-case hex.
std::optional<QString> textOf(const SqlValue& v)
{
    switch (v.type()) {
    case SqlValue::Type::Null: return std::nullopt;
    case SqlValue::Type::Integer: return QString::number(v.integer());
    case SqlValue::Type::Real: return QString::number(v.real(), 'g', 17);
    case SqlValue::Type::Text: return v.text();
    case SqlValue::Type::Blob: return QString::fromLatin1(v.blob().toHex());
    }
    return std::nullopt;
}

// Text of white space alone counts as absent; other text comes back untrimmed, so that stored
// references keep their exact spelling.
std::optional<QString> nonEmptyText(const SqlValue& v)
{
    auto text = textOf(v);
    if (!text || TextUtils::trim(*text).isEmpty())
        return std::nullopt;
    return text;
}

// Accepts integers, whole reals and decimal text: 3.0 and "3" both give 3, while 3.5 and "3.5"
// give nothing.
std::optional<std::int64_t> integerOf(const SqlValue& v)
{
    if (v.type() == SqlValue::Type::Integer)
        return v.integer();
    if (v.type() == SqlValue::Type::Real) {
        const double d = v.real();
        // The bound lies just under the largest 64-bit integer (about 9.223e18), beyond which the
        // cast would be undefined.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18)
            return std::int64_t(d);
        return std::nullopt;
    }
    const auto text = textOf(v);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qlonglong parsed = text->toLongLong(&ok, 10);
    return ok ? std::optional<std::int64_t>(parsed) : std::nullopt;
}

// Keeps absent and empty apart and marks where a text ends, so that a '|' inside a value cannot be
// taken for a separator. Absent gives "0:", empty gives "1:0:" and "abc" gives "1:3:abc"; the
// length counts UTF-8 bytes, not characters.
QString lengthPrefixed(const std::optional<QString>& text)
{
    if (!text)
        return QStringLiteral("0:");
    return QStringLiteral("1:") + QString::number(text->toUtf8().size()) + u':' + *text;
}

// A value for a column the old row left blank, hashed from the row's own content, so that the same
// row gives the same token again. The purpose keeps the tokens of one row apart, as when both its
// source and its payload hash are missing.
QString legacyOpaqueToken(const OldRow& old, int position, const QString& purpose)
{
    std::optional<QString> anchor = nonEmptyText(old.get(QStringLiteral("quarantine_id")));
    if (!anchor)
        anchor = nonEmptyText(old.get(QStringLiteral("event_id")));
    // Absent when the table was read without row ids; the position in the list then serves as the
    // anchor.
    if (!anchor)
        anchor = textOf(old.get(kRowidColumn));
    if (!anchor)
        anchor = QString::number(position);
    QStringList parts{lengthPrefixed(anchor)};
    for (const char* column : {"event_id", "transport", "source_ref", "source_revision", "element_index", "payload_hash",
                               "error_code", "attempt_count", "first_seen_at", "last_attempt_at"})
        parts.append(lengthPrefixed(textOf(old.get(QLatin1String(column)))));
    return sha256Hex(QStringLiteral("tessaro-sync-quarantine-legacy-opaque-v1|") + purpose + u'|'
                     + parts.join(u'|'));
}

QList<SqlRow> readLegacyRows(Database& db)
{
    try {
        // A fixed order matters because, of several rows that come to the same id, the first keeps
        // its source_ref.
        return db.query(QStringLiteral("SELECT _rowid_ AS __sync_legacy_rowid, * FROM sync_quarantine ORDER BY _rowid_"));
    } catch (const SqlError&) {
        // A table without row ids: its rows in the database's own order.
        return db.query(QStringLiteral("SELECT * FROM sync_quarantine"));
    }
}

// A given tenant that is not blank wins, trimmed. Otherwise the stored setting counts, if it is
// text in canonical form; anything else gives no tenant, and the caller then leaves old rows
// alone.
std::optional<QString> tenantFor(Database& db, const std::optional<QString>& given)
{
    if (given) {
        const QString trimmed = TextUtils::trim(*given);
        if (!trimmed.isEmpty())
            return trimmed;
    }
    if (!db.tableExists(QStringLiteral("device_settings")))
        return std::nullopt;
    const SqlValue stored =
        db.queryValue(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1 LIMIT 1"), {kTenantSetting});
    if (stored.type() == SqlValue::Type::Text && TextUtils::isCanonical(stored.text()))
        return stored.text();
    return std::nullopt;
}

}  // namespace

QString SyncQuarantineSchema::syncSourceRevisionToken(const std::optional<QString>& revision)
{
    return lengthPrefixed(revision);
}

// Equal inputs give an equal id. The event id, error code and attempt count are left out, so a
// repeated refusal of the same payload at the same place maps to the same row. The parameters are
// not in the order of the hash and several are plain strings, so a swapped pair would compile and
// change the id.
QString SyncQuarantineSchema::syncQuarantineIdFor(std::int64_t elementIndex, const QString& payloadHash,
                                                  const QString& tenantNamespace, const QString& sourceRef,
                                                  const std::optional<QString>& sourceRevision,
                                                  const QString& transport)
{
    return sha256Hex(QStringLiteral("tessaro-sync-quarantine-v1|") + tenantNamespace + u'|' + transport + u'|'
                     + sourceRef + u'|' + syncSourceRevisionToken(sourceRevision) + u'|'
                     + QString::number(elementIndex) + u'|' + payloadHash);
}

// Takes no payload hash, so one revision of a file has one id whatever its content. The revision
// is required here; installOrRebuild() uses the element form for a file row without one.
QString SyncQuarantineSchema::syncDriveFileQuarantineIdFor(const QString& tenantNamespace, const QString& sourceRef,
                                                           const QString& sourceRevision)
{
    return sha256Hex(QStringLiteral("tessaro-sync-drive-file-quarantine-v1|") + tenantNamespace + u'|' + sourceRef
                     + u'|' + sourceRevision);
}

// Fails if the table exists, which is why a rebuild renames the old one first.
void SyncQuarantineSchema::createTable(Database& db) { db.execute(kCreate); }

// Compares the column names in any order, and the key and NOT NULL flags of three columns. Types,
// defaults and the scope CHECK are not compared, so a change to those alone does not cause a
// rebuild.
bool SyncQuarantineSchema::isCurrentShape(Database& db)
{
    const auto columns = db.tableInfo(QStringLiteral("sync_quarantine"));
    QSet<QString> names;
    bool keyOk = false, transportOk = false, statusOk = false;
    for (const auto& c : columns) {
        names.insert(c.name);
        // NOT NULL is checked separately because SQLite lets a text primary key hold NULL unless
        // the column forbids it.
        if (c.name == QStringLiteral("quarantine_id"))
            keyOk = c.primaryKeyIndex == 1 && c.notNull;
        else if (c.name == QStringLiteral("transport"))
            transportOk = c.notNull;
        else if (c.name == QStringLiteral("status"))
            statusOk = c.notNull;
    }
    return names == QSet<QString>(kColumns.begin(), kColumns.end()) && columns.size() == kColumns.size() && keyOk
           && transportOk && statusOk;
}

void SyncQuarantineSchema::installOrRebuild(Database& db, const std::optional<QString>& tenantNamespace)
{
    if (db.tableInfo(QStringLiteral("sync_quarantine")).isEmpty()) {
        createTable(db);
        return;
    }
    if (isCurrentShape(db))
        return;

    const QList<SqlRow> oldRows = readLegacyRows(db);
    const std::optional<QString> tenant = tenantFor(db, tenantNamespace);
    if (!oldRows.isEmpty() && !tenant)
        return;  // kept until an install that knows the tenant; see the header
    // Without a tenant, just an empty table gets this far, so the fallback goes into no id.
    const QString t = tenant.value_or(QString());

    // All rows are worked out before the first change to the database, so a failure in this loop
    // leaves the old table as it was.
    QList<QList<SqlValue>> rows;
    QSet<QString> ids;
    for (int i = 0; i < oldRows.size(); ++i) {
        const OldRow old{&oldRows[i]};
        const std::optional<QString> eventId = nonEmptyText(old.get(QStringLiteral("event_id")));
        const QString transport = nonEmptyText(old.get(QStringLiteral("transport"))).value_or(QStringLiteral("legacy"));
        QString sourceRef;
        if (auto s = nonEmptyText(old.get(QStringLiteral("source_ref"))))
            sourceRef = *s;
        else if (eventId)
            sourceRef = *eventId;
        else
            sourceRef = legacyOpaqueToken(old, i, QStringLiteral("source"));
        // Read with textOf(), as an empty revision and a missing one lead to different ids.
        const std::optional<QString> sourceRevision = textOf(old.get(QStringLiteral("source_revision")));
        const auto oldScope = nonEmptyText(old.get(QStringLiteral("scope")));
        // Any scope other than "file" becomes "element", since the CHECK of the new table allows
        // no third value.
        const bool file = oldScope && *oldScope == QStringLiteral("file");
        std::optional<std::int64_t> elementIndex;
        if (!file)
            elementIndex = integerOf(old.get(QStringLiteral("element_index"))).value_or(0);
        const QString payloadHash = nonEmptyText(old.get(QStringLiteral("payload_hash")))
                                        .value_or(legacyOpaqueToken(old, i, QStringLiteral("payload")));
        const QString errorCode =
            nonEmptyText(old.get(QStringLiteral("error_code"))).value_or(QStringLiteral("legacy_quarantine_unknown"));
        const std::int64_t attempts = integerOf(old.get(QStringLiteral("attempt_count"))).value_or(1);
        // Each missing time falls back on another: a row with none gets the epoch in all three
        // columns, which puts next_attempt_at in the past.
        QString firstSeen = nonEmptyText(old.get(QStringLiteral("first_seen_at")))
                                .value_or(nonEmptyText(old.get(QStringLiteral("last_attempt_at")))
                                              .value_or(QStringLiteral("1970-01-01T00:00:00.000Z")));
        const QString lastAttempt = nonEmptyText(old.get(QStringLiteral("last_attempt_at"))).value_or(firstSeen);
        const QString status = nonEmptyText(old.get(QStringLiteral("status"))).value_or(QStringLiteral("pending"));
        const QString nextAttempt = nonEmptyText(old.get(QStringLiteral("next_attempt_at"))).value_or(lastAttempt);

        // Captures by reference, so a call after sourceRef has changed gives the id for the new
        // value.
        auto derive = [&] {
            if (file && sourceRevision)
                return syncDriveFileQuarantineIdFor(t, sourceRef, *sourceRevision);
            return syncQuarantineIdFor(elementIndex.value_or(0), payloadHash, t, sourceRef, sourceRevision, transport);
        };
        QString id = derive();
        // Two old rows that differ in event_id alone come to the same id, and the primary key
        // would refuse the second. The later row gets a token as its source_ref, so that its id
        // still follows from its stored columns.
        if (ids.contains(id)) {
            sourceRef = legacyOpaqueToken(old, i, QStringLiteral("duplicate-source:") + id);
            id = derive();
            for (int n = 1; ids.contains(id); ++n) {
                sourceRef = legacyOpaqueToken(old, i, QStringLiteral("duplicate-source:") + QString::number(n));
                id = derive();
            }
        }
        ids.insert(id);
        // In the order of kColumns.
        rows.append({id, eventId ? SqlValue(*eventId) : SqlValue(), transport, sourceRef,
                     sourceRevision ? SqlValue(*sourceRevision) : SqlValue(),
                     file ? QStringLiteral("file") : QStringLiteral("element"),
                     elementIndex ? SqlValue(qint64(*elementIndex)) : SqlValue(), payloadHash, errorCode,
                     qint64(attempts), firstSeen, lastAttempt, status, nextAttempt});
    }

    // Takes the first free name, so a table already there is left alone:
    // sync_quarantine_legacy_v27, then the same with _1, _2 and so on.
    QString aside = kLegacyTable;
    for (int n = 1; db.tableExists(aside); ++n)
        aside = kLegacyTable + u'_' + QString::number(n);
    db.execute(QStringLiteral("ALTER TABLE sync_quarantine RENAME TO ") + aside);
    createTable(db);
    const QString insert = QStringLiteral("INSERT INTO sync_quarantine (") + kColumns.join(QStringLiteral(", "))
                           + QStringLiteral(") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    for (const auto& values : rows)
        db.execute(insert, values);
    // Last, so that the old rows stay in the database until every new one has been inserted.
    db.execute(QStringLiteral("DROP TABLE ") + aside);
}
