#pragma once

#include <QFile>
#include <QString>

class Database;
class PlainZipArchiveSink;

// The one shared setting a clinic takes with it in a whole-clinic plain archive: the messaging
// opt-out register, as "messaging_opt_outs.jsonl" (one canonical JSON line,
// {"entity_type":"setting","schema_version":1,"key":"messaging_opt_out_v1","value":<text>}).
// No other setting leaves the clinic through a plain export.
class SharedSettingAllowlistExportBoundary {
public:
    static const QString kEntryName;  // "messaging_opt_outs.jsonl"
    static const QString kOptOutKey;  // "messaging_opt_out_v1"

    SharedSettingAllowlistExportBoundary() = delete;

    // Writes the register's line, if any; true when a line was written. StateError
    // "messaging_opt_out_export_duplicate" for two rows, FormatError
    // "messaging_opt_out_export_unreadable" for an empty or non-text value; the codec's format
    // errors pass on.
    static bool writeJsonl(Database& db, QFile& out);
    // The archive step: no entry when the database has no device_settings table or no register.
    static bool writeToSink(PlainZipArchiveSink& sink, Database& db);
};
