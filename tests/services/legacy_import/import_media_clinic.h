#pragma once

// A clinic device kept in a folder (so that a killed child process and the test that follows
// it open the same clinic) with the sealed media store over it, a patient, and the import's
// media environment: the database service, its media recovery and a fault point the test sets.

#include "support/media_clinic_device.h"

#include "runtime/json_reader.h"
#include "services/legacy_import/import_media_environment.h"
#include "services/legacy_import/import_media_publication.h"
#include "services/legacy_import/import_media_repair.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"

#include <QDirIterator>
#include <QThreadPool>

namespace import_media {

inline const QString kDeviceId = QStringLiteral("DEVA1234");
inline const QString kPatient = QStringLiteral("P1234");

struct Clinic {
    explicit Clinic(const QString& folder)
        : device(folder, kDeviceId, clock, std::make_shared<media_clinic::Peers>(QSet<QString>{kDeviceId}), nullptr)
    {
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*device.service));
    }
    ~Clinic()
    {
        QThreadPool::globalInstance()->waitForDone();
        ClinicalMediaStore::bind(nullptr);
    }

    void addPatient(const QString& number, const QString& name)
    {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
        device.service->patients().upsertPatient(fields);
    }
    ImportMediaEnvironment env() const
    {
        ImportMediaEnvironment e;
        e.db = device.service.get();
        e.mediaRecovery = device.recovery;
        e.faultPoint = fault;
        return e;
    }
    LocalDbReadBinding binding() const { return *device.service->captureReadBinding(); }
    static QString mediaPath(const QString& file, const QString& kind = QStringLiteral("documents"),
                             const QString& patient = kPatient)
    {
        return QStringLiteral("CLINIC7/") + patient + QStringLiteral("/2026-12-15/") + kind + u'/' + file;
    }
    QString fileOf(const QString& relative) { return device.fileOf(relative); }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return device.count(sql, args); }
    qint64 records(const QString& prefix) { return recordKeys(prefix).size(); }
    QStringList recordKeys(const QString& prefix)
    {
        QStringList keys;
        for (const SqlRow& row : device.db()->query(QStringLiteral("SELECT key FROM device_settings WHERE key GLOB ? "
                                                                   "ORDER BY key"),
                                                    {prefix + u'*'}))
            keys << row.at(0).toText();
        return keys;
    }
    // The staging files ("*.vaskeron-*") under the data root.
    QStringList stagingFiles()
    {
        QStringList out;
        QDirIterator it(device.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (file.contains(QLatin1String(".vaskeron-")))
                out << file;
        }
        return out;
    }
    std::optional<QByteArray> plainOf(const QString& relative)
    {
        const auto plain = ClinicalMediaStore::readFile(fileOf(relative), relative);
        if (!plain)
            return std::nullopt;
        return plain->toByteArray();
    }
    // The document row as the import reads it for a repair.
    JsonObject owner(const QString& id)
    {
        const auto rows = device.db()->query(QStringLiteral("SELECT * FROM local_documents WHERE id = ?"), {id});
        JsonObject o;
        if (rows.isEmpty())
            return o;
        for (const QString& key : ImportMediaRepair::kOwnerKeys) {
            const SqlValue& v = rows.first().value(key);
            o.insert(key, v.isNull() ? JsonValue() : JsonValue(v.toText()));
        }
        return o;
    }
    // A document filed the way the import files a new one: published, then written with the
    // publication accepted in the row's own transaction.
    bool fileDocument(const ImportMediaPublication& publication, const QString& id, const QString& hash)
    {
        LocalDocumentSaveOptions options;
        options.expectedMediaContentHash = hash;
        options.versionPrecondition = [&publication](Database& tx) {
            publication.accept(tx);
            return true;
        };
        return device.service->localDocuments().saveLocalDocument(QStringLiteral("document"), id + QStringLiteral(".jpg"),
                                                                   publication.filePath(), id, kPatient, QString(),
                                                                   options);
    }

    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(Instant::fromUtc(2026, 12, 15, 6, 0, 0));
    media_clinic::Device device;
    std::function<void(const QString& step)> fault;
};

inline QByteArray photo(int seed, qsizetype size = 5000)
{
    QByteArray bytes(size, char('a' + seed % 26));
    bytes.prepend(QByteArray::number(seed) + ':');
    return bytes;
}

}  // namespace import_media
