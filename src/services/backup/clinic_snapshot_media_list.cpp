#include "services/backup/clinic_snapshot_media_list.h"

#include "runtime/format_error.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QSet>

namespace {
bool hasColumn(Database& db, const QString& table, const QString& column)
{
    for (const auto& info : db.tableInfo(table)) {
        if (info.name == column)
            return true;
    }
    return false;
}

void pageThrough(Database& db, const QString& sql, const std::function<void(const SqlRow&)>& onRow)
{
    qint64 after = -1;
    for (;;) {
        const auto rows = db.query(sql, {after});
        if (rows.isEmpty())
            return;
        for (const auto& row : rows) {
            after = row.value(QStringLiteral("inventory_cursor")).toInteger();
            onRow(row);
        }
    }
}
}  // namespace

QStringList ClinicSnapshotMediaList::collect(Database& snapshot)
{
    static const QStringList kInlineDocTypes{
        QStringLiteral("digital_prescription"), QStringLiteral("digital_prescription_v2"), QStringLiteral("consent"),
        QStringLiteral("condition"), QStringLiteral("lab_result"), QStringLiteral("lab_order"),
        QStringLiteral("waitlist"), QStringLiteral("stock_issue")};
    QSet<QString> seen;
    QStringList paths;
    const auto add = [&](const QString& raw) {
        const QString path = raw.trimmed();
        if (path.isEmpty() || path.toLower() == QLatin1String("text_payload"))
            return;
        if (!StoragePathManager::isPathSafe(path))
            throw FormatError(QStringLiteral("media_manifest_path_untrusted"));
        if (!seen.contains(path)) {
            seen.insert(path);
            paths << path;
        }
    };
    if (snapshot.tableExists(QStringLiteral("patients"))
        && hasColumn(snapshot, QStringLiteral("patients"), QStringLiteral("profile_photo_path")))
        pageThrough(snapshot,
                    QStringLiteral("SELECT rowid AS inventory_cursor, profile_photo_path FROM patients WHERE rowid > ? "
                                   "AND profile_photo_path IS NOT NULL AND trim(profile_photo_path) != '' "
                                   "ORDER BY rowid LIMIT 250"),
                    [&](const SqlRow& row) { add(row.value(QStringLiteral("profile_photo_path")).toText()); });
    if (snapshot.tableExists(QStringLiteral("local_documents"))
        && hasColumn(snapshot, QStringLiteral("local_documents"), QStringLiteral("file_path"))) {
        const bool typed = hasColumn(snapshot, QStringLiteral("local_documents"), QStringLiteral("doc_type"));
        pageThrough(snapshot,
                    QStringLiteral("SELECT rowid AS inventory_cursor, file_path") + (typed ? QStringLiteral(", doc_type") : QString())
                        + QStringLiteral(" FROM local_documents WHERE rowid > ? AND file_path IS NOT NULL "
                                         "AND trim(file_path) != '' ORDER BY rowid LIMIT 250"),
                    [&](const SqlRow& row) {
                        if (typed
                            && kInlineDocTypes.contains(row.value(QStringLiteral("doc_type")).toText().trimmed().toLower()))
                            return;
                        add(row.value(QStringLiteral("file_path")).toText());
                    });
    }
    std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    return paths;
}
