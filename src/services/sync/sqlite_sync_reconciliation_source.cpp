#include "services/sync/sqlite_sync_reconciliation_source.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_field_merge.h"
#include "services/sync/sync_untrusted_json_text.h"
#include "utils/identifier_validators.h"
#include "storage/database.h"

#include <QSet>

namespace {

bool isSha256Hex(const QString& text) { return text.size() == 64 && ByteCodecs::isLowerHex(text); }

// Column positions of the candidate query.
enum Col {
    cCursor,
    cStateType,
    cStateId,
    cStateVersion,
    cStateTombstone,
    cStateHash,
    cOutboxId,
    cOutboxAction,
    cOutboxType,
    cOutboxEntityId,
    cOutboxCreatedAt,
    cOutboxVersion,
    cOutboxSource,
    cOutboxHash,
    cPayloadBytes,
};

// One candidate state whose metadata matches its outbox event.
struct Metadata {
    QString eventId;
    SyncAction action;
    SyncEntityType entityType;
    QString entityId;
    SyncVersion version;
    QString sourceDeviceId;
    QString createdAt;
    QString payloadHash;
    std::int64_t payloadBytes;
    std::int64_t coreSize;
};

// The metadata of a row, or none when the state cannot be rebuilt from it (the reason codes
// stay on the device: they only make the state unavailable).
std::optional<Metadata> decodeMetadata(const SqlRow& row, const QString& tenant)
{
    for (int c : {cCursor, cOutboxId, cStateType, cStateId, cStateVersion, cStateHash, cOutboxAction, cOutboxType,
                  cOutboxEntityId, cOutboxVersion, cOutboxSource, cOutboxCreatedAt, cOutboxHash}) {
        const SqlValue& v = row.at(c);
        if (v.type() != SqlValue::Type::Text || v.text().isEmpty())
            return std::nullopt;  // missing reconciliation metadata
    }
    try {
        const SyncAction action = SyncAction::parse(row.at(cOutboxAction).text());
        const SyncEntityType type = SyncEntityType::parse(row.at(cOutboxType).text());
        const QString& versionText = row.at(cOutboxVersion).text();
        const SyncVersion version = SyncVersion::parse(versionText);
        const QString& cursor = row.at(cCursor).text();
        const QString& entityId = row.at(cOutboxEntityId).text();
        const QString& source = row.at(cOutboxSource).text();
        const SqlValue& tombstone = row.at(cStateTombstone);
        const bool tombstoneOk = tombstone.type() == SqlValue::Type::Integer
                                 && (tombstone.integer() == 0 || tombstone.integer() == 1)
                                 && (tombstone.integer() == 1) == (action == SyncAction::delete_);
        if (!isSha256Hex(cursor) || cursor != row.at(cOutboxId).text() || !isSha256Hex(row.at(cStateHash).text())
            || row.at(cStateHash).text() != row.at(cOutboxHash).text()
            || row.at(cStateType).text() != row.at(cOutboxType).text() || row.at(cStateId).text() != entityId
            || row.at(cStateVersion).text() != versionText || version.encode() != versionText || !tombstoneOk
            || TextUtils::trim(entityId) != entityId || TextUtils::trim(source) != source
            || source != version.sourceDeviceId())
            return std::nullopt;  // sync_exact_metadata_mismatch
        const SqlValue& bytes = row.at(cPayloadBytes);
        if (bytes.type() != SqlValue::Type::Integer || bytes.integer() < 2)
            return std::nullopt;  // sync_exact_payload_size_invalid
        const QString createdAt = SyncEventCodec::createdAtFor(version.physicalMicros());
        if (row.at(cOutboxCreatedAt).text() != createdAt)
            return std::nullopt;  // sync_exact_created_at_mismatch
        if (SyncEventStore::eventIdFor(action, source, entityId, type, tenant, version) != cursor)
            return std::nullopt;  // sync_exact_event_id_mismatch
        JsonObject core;
        core.insert(QStringLiteral("action"), action.action());
        core.insert(QStringLiteral("created_at"), createdAt);
        core.insert(QStringLiteral("entity_id"), entityId);
        core.insert(QStringLiteral("entity_type"), type.entityType());
        core.insert(QStringLiteral("id"), cursor);
        core.insert(QStringLiteral("payload"), JsonObject());
        core.insert(QStringLiteral("schema_version"), std::int64_t(3));
        core.insert(QStringLiteral("source_device_id"), source);
        core.insert(QStringLiteral("version"), versionText);
        const std::int64_t coreSize =
            std::int64_t(SyncCanonicalJson::encodeUtf8(JsonValue(core)).size()) - 2 + bytes.integer();
        if (coreSize > SqliteSyncReconciliationSource::kPageBytes)
            return std::nullopt;  // sync_exact_event_size_exceeded
        return Metadata{cursor, action, type, entityId, version, source, createdAt, row.at(cOutboxHash).text(),
                        bytes.integer(), coreSize};
    } catch (const HalvyraError&) {
        return std::nullopt;
    }
}

// A tombstone that a barrier wrote for an entity of its own (an erased patient's records, the
// ratings a clear removed) names the barrier's event: that event goes out for the barrier's own
// state and carries the tombstone with it, so such a state is neither sent nor unavailable.
bool isCoveredByBarrier(const SqlRow& row)
{
    const SqlValue& outboxId = row.at(cOutboxId);
    if (outboxId.type() != SqlValue::Type::Text || outboxId != row.at(cCursor) || row.at(cStateTombstone) != SqlValue(qint64(1)))
        return false;
    // The outbox keeps the wire names of the types ("patient_erasure", "setting").
    const QString type = row.at(cOutboxType).toText();
    const bool barrier = (type == SyncEntityType(SyncEntityType::patientErasureBarrier).entityType()
                          && row.at(cOutboxAction).toText() == QLatin1String("upsert"))
                         || (type == SyncEntityType(SyncEntityType::sharedSetting).entityType()
                             && row.at(cOutboxEntityId).toText() == QLatin1String("ratings_cleared_at"));
    return barrier && (row.at(cStateType) != row.at(cOutboxType) || row.at(cStateId) != row.at(cOutboxEntityId));
}

// The device that wrote a state's last event: the outbox row's source, else the one its version
// names; empty when neither can be read.
QString lastEventSource(const SqlRow& row)
{
    const SqlValue& source = row.at(cOutboxSource);
    if (source.type() == SqlValue::Type::Text && !source.text().isEmpty())
        return source.text();
    const SqlValue& version = row.at(cStateVersion);
    if (version.type() != SqlValue::Type::Text)
        return {};
    try {
        return SyncVersion::parse(version.text()).sourceDeviceId();
    } catch (const HalvyraError&) {
        return {};
    }
}

// The event rebuilt from its metadata and stored payload, or none.
std::optional<SyncEventRecord> rebuild(const Metadata& m, const SqlValue* payloadText, const QString& tenant)
{
    if (!payloadText || payloadText->type() != SqlValue::Type::Text)
        return std::nullopt;
    const QString& text = payloadText->text();
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() != m.payloadBytes)
        return std::nullopt;  // sync_exact_payload_size_mismatch
    try {
        const auto decoded = SyncUntrustedJsonText::read(text);
        if (!decoded || !decoded->isObject())
            return std::nullopt;  // sync_exact_payload_not_object
        if (SyncCanonicalJson::encode(*decoded) != text || SyncCanonicalJson::sha256Hex(*decoded) != m.payloadHash)
            return std::nullopt;  // sync_exact_payload_hash_mismatch
        JsonObject envelope;
        envelope.insert(QStringLiteral("schema_version"), std::int64_t(3));
        envelope.insert(QStringLiteral("id"), m.eventId);
        envelope.insert(QStringLiteral("source_device_id"), m.sourceDeviceId);
        envelope.insert(QStringLiteral("action"), m.action.action());
        envelope.insert(QStringLiteral("entity_type"), m.entityType.entityType());
        envelope.insert(QStringLiteral("entity_id"), m.entityId);
        envelope.insert(QStringLiteral("version"), m.version.encode());
        envelope.insert(QStringLiteral("created_at"), m.createdAt);
        envelope.insert(QStringLiteral("payload"), *decoded);
        SyncEventRecord record = SyncEventCodec::decodeV2(JsonValue(envelope), QSet<QString>{tenant});
        if (std::int64_t(SyncEventCodec::encodeV2WithText(record).canonicalUtf8.size()) != m.coreSize)
            return std::nullopt;  // sync_exact_core_size_mismatch
        return record;
    } catch (const HalvyraError&) {
        return std::nullopt;
    }
}

const QString kSelect = QStringLiteral(
    "SELECT s.last_event_id, s.entity_type, s.entity_id, s.version, s.is_tombstone, s.payload_hash, o.id, o.action, "
    "o.entity_type, o.entity_id, o.created_at, o.version, o.source_device_id, o.payload_hash, "
    "length(CAST(o.payload AS BLOB)) ");

// The same columns for the edits that a merged record's fields are at besides its last event
// (SyncFieldMerge): each stands as a state of its own, whose metadata is its outbox row's.
const QString kSourceSelect = QStringLiteral(
    "SELECT o.id, o.entity_type, o.entity_id, o.version, 0, o.payload_hash, o.id, o.action, o.entity_type, o.entity_id, "
    "o.created_at, o.version, o.source_device_id, o.payload_hash, length(CAST(o.payload AS BLOB)) FROM "
    "sync_field_versions f JOIN drive_outbox o ON o.entity_type = f.entity_type AND o.entity_id IN (f.entity_id, "
    "substr(f.entity_id, 2)) AND o.action = 'upsert' AND instr(f.source_versions, '\"' || o.version || '\"') > 0 ");

// SQLite's order of the keyset (BINARY: the UTF-8 bytes).
bool keyBefore(const SqlRow& a, const SqlRow& b)
{
    for (int c : {cCursor, cStateType, cStateId}) {
        const QByteArray x = a.at(c).toText().toUtf8(), y = b.at(c).toText().toUtf8();
        if (x != y)
            return x < y;
    }
    return false;
}

}  // namespace

SqliteSyncReconciliationSource::SqliteSyncReconciliationSource(std::shared_ptr<Database> db,
                                                               const QString& primaryTenantNamespace,
                                                               std::optional<std::int64_t> changedAfter,
                                                               std::optional<QString> ownSourceDeviceId)
    : _db(std::move(db)), _tenant(primaryTenantNamespace), _changedAfter(changedAfter),
      _ownSource(std::move(ownSourceDeviceId))
{
    if (_tenant.isEmpty() || !IdentifierValidators::isCanonicalTenantNamespace(_tenant))
        throw ArgumentError(QStringLiteral("primaryTenantNamespace"),
                            QStringLiteral("A canonical primary tenant namespace is required."));
}

SyncExactEnvelopePage SqliteSyncReconciliationSource::readPage(const std::optional<QString>& afterEventId)
{
    if (afterEventId && !isSha256Hex(*afterEventId))
        throw ArgumentError(QStringLiteral("afterEventId"), QStringLiteral("A lowercase SHA-256 cursor is required."));
    return _db->transaction([&](Database& tx) { return readPageIn(tx, afterEventId); });
}

namespace {

using Source = SqliteSyncReconciliationSource;
using StateKey = std::tuple<QString, QString, QString>;  // last event id, entity type, entity id

// The states of a pass: all of them, or (for a known peer) those changed since its last complete
// pass, the journal driving the join so that the cost follows the changes.
struct PassStates {
    explicit PassStates(std::optional<std::int64_t> after)
        : changedAfter(after),
          from(after ? QStringLiteral("FROM sync_state_changes c CROSS JOIN sync_entity_state s ON s.entity_type "
                                      "= c.entity_type AND s.entity_id = c.entity_id ")
                     : QStringLiteral("FROM sync_entity_state s ")),
          changed(after ? QStringLiteral(" AND c.change_seq > ?") : QString())
    {
    }
    QList<SqlValue> withChanged(QList<SqlValue> args) const
    {
        if (changedAfter)
            args.prepend(qint64(*changedAfter));
        return args;
    }

    const std::optional<std::int64_t> changedAfter;
    const QString from;
    const QString changed;
};

// The next chunk of states with a last event, in cursor order, after `last` (or the page's cursor).
QList<SqlRow> readStateChunk(Database& tx, const PassStates& states, const std::optional<StateKey>& last,
                             const std::optional<QString>& afterEventId, std::int64_t& statements)
{
    QString where = QStringLiteral("WHERE s.last_event_id IS NOT NULL") + states.changed;
    QList<SqlValue> args = states.withChanged({});
    if (last) {
        where += QStringLiteral(" AND (s.last_event_id, s.entity_type, s.entity_id) > (?, ?, ?)");
        args << std::get<0>(*last) << std::get<1>(*last) << std::get<2>(*last);
    } else if (afterEventId) {
        where += QStringLiteral(" AND s.last_event_id > ?");
        args << *afterEventId;
    }
    args << qint64(Source::kChunkRows);
    ++statements;
    return tx.query(kSelect + states.from + QStringLiteral("LEFT JOIN drive_outbox o ON o.id = s.last_event_id ") + where
                        + QStringLiteral(" ORDER BY s.last_event_id, s.entity_type, s.entity_id LIMIT ?"),
                    args);
}

// The next chunk of edits outside merged records' last events, in the same order.
QList<SqlRow> readSourceChunk(Database& tx, const PassStates& states, const std::optional<StateKey>& last,
                              const std::optional<QString>& afterEventId, std::int64_t& statements)
{
    QString sourceWhere = QStringLiteral("WHERE f.source_versions <> '[]'");
    QList<SqlValue> sourceArgs;
    if (states.changedAfter) {
        sourceWhere += QStringLiteral(" AND EXISTS (SELECT 1 FROM sync_state_changes c WHERE c.entity_type = "
                                      "f.entity_type AND c.entity_id = f.entity_id AND c.change_seq > ?)");
        sourceArgs << qint64(*states.changedAfter);
    }
    if (last) {
        sourceWhere += QStringLiteral(" AND (o.id, o.entity_type, o.entity_id) > (?, ?, ?)");
        sourceArgs << std::get<0>(*last) << std::get<1>(*last) << std::get<2>(*last);
    } else if (afterEventId) {
        sourceWhere += QStringLiteral(" AND o.id > ?");
        sourceArgs << *afterEventId;
    }
    sourceArgs << qint64(Source::kChunkRows);
    ++statements;
    return tx.query(kSourceSelect + sourceWhere + QStringLiteral(" ORDER BY o.id, o.entity_type, o.entity_id LIMIT ?"),
                    sourceArgs);
}

// The two chunks merged in cursor order, and only as far as both are complete; `chunkShort` then
// tells whether both have ended.
QList<SqlRow> mergeChunks(const QList<SqlRow>& rows, const QList<SqlRow>& sources, bool& chunkShort)
{
    const bool sourcesShort = sources.size() < Source::kChunkRows;
    QList<SqlRow> merged;
    qsizetype i = 0, j = 0;
    while (i < rows.size() || j < sources.size()) {
        // A row beyond the end of a full chunk may be preceded by rows not read yet.
        const bool takeSource = i == rows.size() || (j < sources.size() && keyBefore(sources.at(j), rows.at(i)));
        if (takeSource ? (!chunkShort && i == rows.size()) : (!sourcesShort && j == sources.size()))
            break;
        merged.append(takeSource ? sources.at(j++) : rows.at(i++));
    }
    chunkShort = chunkShort && sourcesShort;
    return merged;
}

// Chooses a page's events from the states in cursor order: at most kPageEvents, at most
// kPageBytes of them (one at least), moving the cursor past what needs no offer and counting
// what cannot be offered.
class PageChooser {
public:
    PageChooser(const QString& tenant, const std::optional<QString>& ownSource, std::optional<QString> cursor)
        : _tenant(tenant), _ownSource(ownSource), _cursor(std::move(cursor))
    {
    }

    // False once the page is decided: the row and the ones after it belong to the next page.
    bool take(const SqlRow& row)
    {
        const QString rowCursor = row.at(cCursor).toText();
        if (_ownSource) {
            // Another device's event: not this device's to offer, and not missing from its history.
            const QString source = lastEventSource(row);
            if (!source.isEmpty() && source != *_ownSource) {
                if (!_full)
                    passOver(rowCursor);
                return true;
            }
        }
        if (_full) {
            // States that share the page's last event id: the next page starts strictly after
            // that id and would never see them, so they are judged here.
            if (_cursor && rowCursor == *_cursor) {
                // The event already went out for the state it describes.
                if (!isCoveredByBarrier(row))
                    ++_unavailable;
                return true;
            }
            _moreFollow = true;
            return false;
        }
        if (isCoveredByBarrier(row)) {
            passOver(rowCursor);
            return true;
        }
        const auto meta = decodeMetadata(row, _tenant);
        if (!meta) {
            ++_unavailable;
            if (isSha256Hex(rowCursor))
                passOver(rowCursor);
            else
                ++_uncovered;
            return true;
        }
        if (_chosen.isEmpty() || _coreTotal + meta->coreSize <= Source::kPageBytes) {
            _coreTotal += meta->coreSize;
            _cursor = meta->eventId;
            _uncovered = 0;
            _chosen.append(*meta);
            _full = _chosen.size() == Source::kPageEvents;
            return true;
        }
        // It does not fit: the next page starts with it.
        _full = true;
        _moreFollow = true;
        return false;
    }

    const QList<Metadata>& chosen() const { return _chosen; }
    bool moreFollow() const { return _moreFollow; }
    const std::optional<QString>& cursor() const { return _cursor; }
    // Unavailable rows counted since the cursor last moved are left to the next page, which
    // starts after the cursor and counts them itself.
    std::int64_t unavailable() const { return _moreFollow ? _unavailable - _uncovered : _unavailable; }

private:
    void passOver(const QString& rowCursor)
    {
        if (isSha256Hex(rowCursor)) {
            _cursor = rowCursor;
            _uncovered = 0;
        }
    }

    const QString& _tenant;
    const std::optional<QString>& _ownSource;
    std::optional<QString> _cursor;
    QList<Metadata> _chosen;
    std::int64_t _coreTotal = 0;
    bool _full = false;
    bool _moreFollow = false;
    std::int64_t _unavailable = 0;
    std::int64_t _uncovered = 0;
};

// The chosen events rebuilt from their outbox payloads; one that cannot be is counted unavailable.
QList<SyncEventRecord> rebuildChosen(Database& tx, const QList<Metadata>& chosen, const QString& tenant,
                                     std::int64_t& unavailable, std::int64_t& statements)
{
    QList<SyncEventRecord> events;
    if (chosen.isEmpty())
        return events;
    QStringList marks;
    QList<SqlValue> args;
    for (const Metadata& m : chosen) {
        marks.append(QStringLiteral("?"));
        args.append(m.eventId);
    }
    ++statements;
    const auto payloads = tx.query(QStringLiteral("SELECT id, payload FROM drive_outbox WHERE id IN (") + marks.join(u',')
                                       + QStringLiteral(") ORDER BY id"),
                                   args);
    QHash<QString, SqlValue> byId;
    for (const SqlRow& r : payloads)
        if (r.at(0).type() == SqlValue::Type::Text && r.at(1).type() == SqlValue::Type::Text)
            byId.insert(r.at(0).text(), r.at(1));
    for (const Metadata& m : chosen) {
        const auto it = byId.constFind(m.eventId);
        auto record = rebuild(m, it == byId.constEnd() ? nullptr : &it.value(), tenant);
        if (record)
            events.append(std::move(*record));
        else
            ++unavailable;
    }
    return events;
}

}  // namespace

SyncExactEnvelopePage SqliteSyncReconciliationSource::readPageIn(Database& tx, const std::optional<QString>& afterEventId)
{
    const PassStates states(_changedAfter);
    std::int64_t unavailable = 0;
    // Whether any merged record has edits outside its last event, asked with the first read.
    const bool fieldVersions = tx.tableExists(SyncFieldMerge::versionsTable());
    const QString anySources = QStringLiteral("EXISTS (SELECT 1 FROM sync_field_versions WHERE source_versions <> '[]')");
    if (!afterEventId) {
        ++_statements;
        const SqlRow counted =
            tx.query(QStringLiteral("SELECT (SELECT COUNT(*) ") + states.from + QStringLiteral("WHERE s.last_event_id IS NULL")
                         + states.changed + QStringLiteral("), ") + (fieldVersions ? anySources : QStringLiteral("0")),
                     states.withChanged({}))
                .first();
        unavailable += counted.at(0).toInteger(0);
        _fieldSources = counted.at(1).toInteger(0) != 0;
    } else if (!_fieldSources) {
        ++_statements;
        _fieldSources = fieldVersions && tx.queryValue(QStringLiteral("SELECT ") + anySources).toInteger(0) != 0;
    }

    PageChooser chooser(_tenant, _ownSource, afterEventId);
    std::optional<StateKey> last;
    for (bool deciding = true; deciding;) {
        QList<SqlRow> rows = readStateChunk(tx, states, last, afterEventId, _statements);
        bool chunkShort = rows.size() < kChunkRows;
        if (*_fieldSources)
            rows = mergeChunks(rows, readSourceChunk(tx, states, last, afterEventId, _statements), chunkShort);
        for (const SqlRow& row : rows) {
            ++_rowsScanned;
            last.emplace(row.at(cCursor).toText(), row.at(cStateType).toText(), row.at(cStateId).toText());
            if (!chooser.take(row)) {
                deciding = false;
                break;
            }
        }
        if (chunkShort)
            break;
    }
    unavailable += chooser.unavailable();
    QList<SyncEventRecord> events = rebuildChosen(tx, chooser.chosen(), _tenant, unavailable, _statements);
    return SyncExactEnvelopePage(std::move(events), chooser.moreFollow() ? chooser.cursor() : std::nullopt, unavailable);
}
