#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <cstring>

// What writing a plain archive came to: the exact bytes of its "export_manifest.json" (the
// receiver owns them and overwrites them with zeros when done), the number of entries, the
// document files under "documents/", the clinical-resource lines and the rows per CSV entry.
struct ClinicPlainArchiveReport {
    QByteArray manifestJson;
    qint64 entryCount = 0;
    qint64 documentFileCount = 0;
    qint64 clinicalResourceRowCount = 0;
    QMap<QString, qint64> csvRowCounts;

    void wipeManifest()
    {
        if (!manifestJson.isEmpty())
            std::memset(manifestJson.data(), 0, size_t(manifestJson.size()));
        manifestJson.clear();
    }
};
