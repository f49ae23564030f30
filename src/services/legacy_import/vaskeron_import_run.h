#pragma once

#include "services/legacy_import/import_report.h"
#include "services/legacy_import/vaskeron_bundle_csv.h"
#include "services/legacy_import/vaskeron_bundle_source.h"
#include "utils/clinic_date_time.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_record_context.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <exception>
#include <functional>
#include <optional>

class Database;
class LocalDbService;
class VaskeronImportService;

// The state of one import run shared by its stages: the report being filled, the bundle's root
// and declarations, the patients this run may file records under and the numbers another
// clinic patient holds, and the run's checks. A failure of one record goes through `fail`,
// which first tests the binding: a stale binding ends the whole run with the clinic-context
// sentence instead of being recorded against the record.
class VaskeronImportRun {
public:
    using Row = VaskeronNamedRow;

    VaskeronImportRun(VaskeronImportService& service, LocalDbService& db, std::function<void(const QString&, double)> progress);

    LocalDbService& db() { return _db; }
    VaskeronImportService& service() { return _service; }

    // --- checks
    bool isCurrent() const;
    LocalDbReadBinding requireBinding() const;
    bool writeGuard(Database& tx) const;
    // The binding as the record stores take it.
    LocalWriteBinding writeBinding() const;
    // Requires the binding, reports, requires it again.
    void progress(const QString& message, double fraction);

    // --- record failures: the binding is checked first (stale: the run ends)
    void fail(const QString& sentence);
    void failWith(const QString& prefix, const std::exception_ptr& failure);

    // --- the bundle (its root: a folder or the entries of its ZIP parts)
    VaskeronBundleSource bundle;
    VaskeronDeclaredRows declaredRows;
    QHash<QString, qint64> manifestBytes;  // by bundle path key
    std::optional<QString> sourceIdentity;
    // A records table of the bundle read as named rows (absent cells read as empty).
    QList<Row> readTable(const QString& fileName) const;
    // The same rows one at a time as the table is read (VaskeronBundleCsv::forEachRow); the count.
    // With checkFirst the table is read once without visiting first, so that its parse and
    // declared count fail before any row is handed on (a visitor that writes); a caller whose
    // first reading writes nothing passes false.
    qint64 forEachRow(const QString& fileName, const std::function<void(const Row& row, qint64 index)>& visit,
                      bool checkFirst = true) const;
    // A visit date as the bundle writes it (ISO 8601; local time without a zone), or none.
    static std::optional<ClinicDateTime> parseDate(const QString& cell);

    // --- working sets of patient admission, keyed by canonical patient number
    QSet<QString> admitted;
    QSet<QString> held;

    // --- what the document stage collects for the closing reconciliation
    QSet<QString> claimedPaths;
    QSet<QString> missingParts;
    int notExported = 0;

    ImportReport report;

private:
    VaskeronImportService& _service;
    LocalDbService& _db;
    std::function<void(const QString&, double)> _progress;
};

