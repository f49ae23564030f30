/*
 * Exports one row of `device_settings`, the opt-out register, as a single JSON line in its own
 * archive entry. `writeToSink` checks that the table exists and lets the sink run `writeJsonl`
 * against a scratch file; when no row is found the file stays empty and no entry is added.
 */
#include "services/plain_export/shared_setting_allowlist_export_boundary.h"

#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "runtime/state_error.h"
#include "services/outreach/messaging_opt_out_codec.h"
#include "services/plain_export/plain_zip_archive_sink.h"
#include "services/sync/sync_canonical_json.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <cstring>

const QString SharedSettingAllowlistExportBoundary::kEntryName = QStringLiteral("messaging_opt_outs.jsonl");
const QString SharedSettingAllowlistExportBoundary::kOptOutKey = QStringLiteral("messaging_opt_out_v1");

bool SharedSettingAllowlistExportBoundary::writeJsonl(Database& db, QFile& out)
{
    // Two rows are enough to tell a duplicate from a single value, so the query reads no further.
    const QList<SqlRow> rows =
        db.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ? LIMIT 2"), {SqlValue(kOptOutKey)});
    if (rows.size() > 1)
        throw StateError(QStringLiteral("messaging_opt_out_export_duplicate"));
    if (rows.isEmpty())
        return false;
    const SqlValue& value = rows.first().at(0);
    if (value.type() != SqlValue::Type::Text || value.text().isEmpty())
        throw FormatError(QStringLiteral("messaging_opt_out_export_unreadable"));
    const QString canonical = MessagingOptOutCodec::canonicalize(value.text());
    const JsonObject line{{QStringLiteral("entity_type"), "setting"},
                          {QStringLiteral("schema_version"), 1},
                          {QStringLiteral("key"), kOptOutKey},
                          {QStringLiteral("value"), canonical}};
    QByteArray bytes = SyncCanonicalJson::encodeUtf8(line) + '\n';
    const bool ok = out.write(bytes) == bytes.size();
    // Wiped before the result of the write is acted on, so this buffer is cleared on the failure
    // path too.
    std::memset(bytes.data(), 0, size_t(bytes.size()));
    if (!ok)
        throw StateError(QStringLiteral("plain_export_scratch_write_failed"));
    return true;
}

bool SharedSettingAllowlistExportBoundary::writeToSink(PlainZipArchiveSink& sink, Database& db)
{
    if (!db.tableExists(QStringLiteral("device_settings")))
        return false;
    // The return value can be ignored: with `includeIfEmpty` false, the sink sees from the file's
    // size that nothing was written.
    return sink.addGeneratedFile(kEntryName, [&db](QFile& out) { (void)writeJsonl(db, out); }, {}, false);
}
