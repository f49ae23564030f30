#pragma once

#include <QMap>
#include <QString>
#include <optional>

// The result of a backup export, verification or restore. A refusal has ok false, no
// counts, no path or mismatch, and the sentence for the user in message.
struct ClinicBackupReport {
    bool fullArchive = false;
    int mediaFileCount = 0;
    bool ok = false;
    QMap<QString, qint64> tableCounts;
    std::optional<QString> path;
    std::optional<QString> mismatch;
    std::optional<QString> message;
    // The backup checked is another clinic's (its passphrase opened it): it can be restored only
    // on a device of that clinic.
    bool otherClinic = false;

    int tableCount() const { return int(tableCounts.size()); }
    qint64 totalRows() const
    {
        qint64 total = 0;
        for (qint64 v : tableCounts)
            total += v;
        return total;
    }
    static ClinicBackupReport refusal(const QString& message, bool fullArchive = false)
    {
        ClinicBackupReport r;
        r.fullArchive = fullArchive;
        r.message = message;
        return r;
    }
};

// The full exporter's report: the same fields.
using ClinicFullBackupExportReport = ClinicBackupReport;
