/*
 * Gathers the files behind one patient's documents, plus the profile photograph, and hands each
 * one, opened, to the caller's writer. The database work comes first: inside one transaction the
 * document rows are paged into a list and the photograph paths into another, and no file is opened
 * until it has ended. Each path then has its slashes normalised, is tested for ownership and is
 * compared with the entries already handled. The caller's generation is checked repeatedly along
 * the way. The Result that collects the outcome can later be turned into README wording together
 * with the CSV row counts.
 */
#include "services/plain_export/patient_record_media.h"

#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_store.h"
#include "services/patient_number.h"
#include "services/plain_export/clinic_plain_export.h"
#include "services/plain_export/plain_export_csv_tables.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <QSet>
#include <optional>

namespace {

struct DocumentRow {
    QString id;
    QString fileName;
    QString type;
    QString path;
    QString createdAt;
};

QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QLatin1Char(','));
}

// Keyset paging relies on created_at and id both being real text, so a null, a number, a blob or a
// blank value stops the export here. The text goes back untrimmed, because the next page's SQL
// compares it with the column as stored.
QString requiredCursorText(const SqlValue& v)
{
    if (v.type() != SqlValue::Type::Text || TextUtils::trim(v.text()).isEmpty())
        throw StateError(QStringLiteral("plain_export_local_documents_cursor_invalid"));
    return v.text();
}

// True when the first pair comes strictly after the second, with created_at deciding and id
// breaking ties: (T1, b) follows (T1, a), while (T1, a) does not follow itself. This mirrors the
// page query's ORDER BY, so a false result means that paging did not advance.
bool greaterPair(const QString& createdAt, const QString& id, const QString& lastCreatedAt, const QString& lastId)
{
    const int c = QString::compare(createdAt, lastCreatedAt);
    return c > 0 || (c == 0 && QString::compare(id, lastId) > 0);
}

}  // namespace

bool PatientRecordMedia::isRecordDocumentType(const QString& type)
{
    // Matched exactly, case included, and an unlisted or empty type counts as a file. A new
    // record-only type left out of this set would go on to the path test in writeToSink and could
    // end up named as a missing file.
    static const QSet<QString> records = {
        QStringLiteral("digital_prescription"), QStringLiteral("digital_prescription_v2"), QStringLiteral("consent"),
        QStringLiteral("condition"), QStringLiteral("lab_result"), QStringLiteral("lab_order"),
        QStringLiteral("waitlist"), QStringLiteral("stock_issue")};
    return records.contains(type);
}

bool PatientRecordMedia::isOwnedPatientDocumentPath(const QString& path, const QString& documentType,
                                                    std::uint64_t generation, const QStringList& aliases,
                                                    const QString& storageKey)
{
    QStringList candidates = aliases;
    const QStringList segments = path.split(QLatin1Char('/'));
    // The folder may spell the number in a way that is not among the aliases. In
    // patients/X/scan.pdf, X joins the candidates when its canonical form equals that of a
    // non-empty alias, so it is still tried; patients/X alone has two segments and is not
    // considered. The contains test keeps X from being added twice when several aliases share that
    // form.
    if (segments.size() > 2 && segments[0] == QLatin1String("patients")) {
        const QString second = PatientNumber::canonical(segments[1]);
        for (const QString& alias : aliases)
            if (!alias.isEmpty() && PatientNumber::canonical(alias) == second && !candidates.contains(segments[1]))
                candidates.append(segments[1]);
    }
    for (const QString& candidate : candidates) {
        ClinicPlainExport::requireSensitiveGeneration(generation);
        if (!StoragePathManager::isTextPayloadSentinel(path)
            && StoragePathManager::isManagedDocumentPathForStorageKey(path, documentType, storageKey, candidate)) {
            ClinicPlainExport::requireSensitiveGeneration(generation);
            return true;
        }
    }
    return false;
}

bool PatientRecordMedia::isOwnedPatientMediaPath(const QString& path, std::uint64_t generation,
                                                 const QStringList& aliases, const QString& storageKey)
{
    // Unlike the document test, this one uses the aliases as given and does not add the folder
    // spelling found in the path.
    for (const QString& alias : aliases) {
        ClinicPlainExport::requireSensitiveGeneration(generation);
        if (StoragePathManager::isOwnedPatientMediaPathForStorageKey(path, storageKey, alias)) {
            ClinicPlainExport::requireSensitiveGeneration(generation);
            return true;
        }
    }
    return false;
}

PatientRecordMedia::Result PatientRecordMedia::writeToSink(LocalDbService& db, const QString& patientNumber,
                                                           std::uint64_t generation, const Writer& writer)
{
    const QString number = PatientNumber::canonical(patientNumber);
    const QStringList aliases = PatientNumber::identifierAliases(number);
    // The call's result is not used, so it can halt the copy only by throwing.
    ClinicPlainExport::requireSensitiveGeneration(generation);
    const QString storageKey = db.storagePaths().currentStorageKey();
    ClinicPlainExport::requireSensitiveGeneration(generation);
    ClinicalMediaStore::prepareForRead();
    ClinicPlainExport::requireSensitiveGeneration(generation);
    const std::shared_ptr<Database> handle = db.database();
    if (!handle)
        throw StateError(QStringLiteral("database_not_open"));

    // The rows are read in one transaction, so that the documents and the photograph come from
    // one state of the record; the files are read afterwards, one at a time.
    QList<DocumentRow> documents;
    QStringList photos;
    QList<SqlValue> aliasArgs;
    for (const QString& a : aliases)
        aliasArgs.append(SqlValue(a));
    // The column is trimmed and upper-cased but the bound aliases are not, so an alias matches
    // only if it is already in that form.
    const QString condition = QStringLiteral("UPPER(TRIM(patient_id)) IN (") + placeholders(aliases.size())
        + QStringLiteral(") AND deleted_at IS NULL");
    handle->transaction([&](Database& tx) {
        const QList<SqlRow> top = tx.query(QStringLiteral("SELECT created_at, id FROM local_documents WHERE ") + condition
                                               + QStringLiteral(" ORDER BY created_at DESC, id DESC LIMIT 1"),
                                           aliasArgs);
        if (!top.isEmpty()) {
            // The newest (created_at, id) pair becomes a fixed upper edge, and the pages climb
            // towards it from the oldest row.
            const QString boundaryCreated = requiredCursorText(top.front().at(0));
            const QString boundaryId = requiredCursorText(top.front().at(1));
            std::optional<std::pair<QString, QString>> cursor;
            for (;;) {
                QList<SqlValue> args = aliasArgs;
                QString where = condition + QStringLiteral(" AND (created_at < ? OR (created_at = ? AND id <= ?))");
                // Values are bound in the order of the question marks: the aliases, then three for
                // the upper edge, then three for the cursor. With two aliases the first page binds
                // five values and later pages eight.
                args << SqlValue(boundaryCreated) << SqlValue(boundaryCreated) << SqlValue(boundaryId);
                if (cursor) {
                    where += QStringLiteral(" AND (created_at > ? OR (created_at = ? AND id > ?))");
                    args << SqlValue(cursor->first) << SqlValue(cursor->first) << SqlValue(cursor->second);
                }
                const QList<SqlRow> page = tx.query(
                    QStringLiteral("SELECT id, file_name, doc_type, file_path, created_at FROM local_documents WHERE ")
                        + where + QStringLiteral(" ORDER BY created_at ASC, id ASC LIMIT ") + QString::number(kPageRows),
                    args);
                if (page.isEmpty())
                    break;
                for (const SqlRow& row : page) {
                    DocumentRow d;
                    d.id = requiredCursorText(row.at(0));
                    d.createdAt = requiredCursorText(row.at(4));
                    // A row not beyond the previous page's last pair would be exported twice or
                    // keep the loop going, so it stops the export. The cursor moves only after the
                    // whole page, so each row is compared with that pair and not with its
                    // neighbour.
                    if (cursor && !greaterPair(d.createdAt, d.id, cursor->first, cursor->second))
                        throw StateError(QStringLiteral("plain_export_cursor_made_no_progress"));
                    d.fileName = row.at(1).toText();
                    d.type = row.at(2).toText();
                    d.path = row.at(3).toText();
                    documents.append(std::move(d));
                }
                cursor = std::make_pair(documents.back().createdAt, documents.back().id);
                if (page.size() < kPageRows)
                    break;
            }
        }
        const QList<SqlRow> patients =
            tx.query(QStringLiteral("SELECT profile_photo_path FROM patients WHERE UPPER(TRIM(patient_number)) IN (")
                         + placeholders(aliases.size()) + QStringLiteral(")"),
                     aliasArgs);
        for (const SqlRow& row : patients)
            photos.append(row.at(0).toText());
    });

    Result result;
    QSet<QString> handled;
    for (const DocumentRow& d : documents) {
        ClinicPlainExport::requireSensitiveGeneration(generation);
        QString path = d.path;
        // Ownership is tested on segments split at forward slashes, so patients\X\a.pdf has to
        // become patients/X/a.pdf first.
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (TextUtils::trim(path).isEmpty())
            continue;
        // These rows stand for no file, so they are skipped without being named as missing. The
        // text payload marker is recognised in any letter case and with spaces around it.
        if (TextUtils::trim(path).compare(StoragePathManager::kTextPayload, Qt::CaseInsensitive) == 0
            || isRecordDocumentType(d.type))
            continue;
        const QString display = d.fileName.isEmpty() ? path : d.fileName;
        if (!isOwnedPatientDocumentPath(path, d.type, generation, aliases, storageKey)) {
            result.missingFiles.append(display);
            continue;
        }
        // Named as the file is on disk: the clinic id's folder, not the clinic code.
        const QString entry = QStringLiteral("documents/") + db.storagePaths().folderFormOf(path);
        if (handled.contains(entry))
            continue;
        // Marked before opening, so two rows with one path give a single entry, and a file that
        // cannot be opened is tried and named once. A photograph that is also a document is
        // likewise not written twice.
        handled.insert(entry);
        std::optional<SecureBuffer> bytes = ClinicPlainExport::openMedia(db, path);
        if (!bytes) {
            result.missingFiles.append(display);
            continue;
        }
        ClinicPlainExport::requireSensitiveGeneration(generation, *bytes);
        // The writer may overwrite the buffer, so nothing reads the bytes after this call, and the
        // entry counts as included only once the writer has returned.
        writer(entry, *bytes);
        result.included.append(entry);
    }
    for (QString path : photos) {
        ClinicPlainExport::requireSensitiveGeneration(generation);
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (TextUtils::trim(path).isEmpty() || path.startsWith(QLatin1String("http"))
            || !StoragePathManager::isPathSafe(path) || !isOwnedPatientMediaPath(path, generation, aliases, storageKey))
            continue;
        // Named as the file is on disk: the clinic id's folder, not the clinic code.
        const QString entry = QStringLiteral("documents/") + db.storagePaths().folderFormOf(path);
        if (handled.contains(entry))
            continue;
        handled.insert(entry);
        std::optional<SecureBuffer> bytes = ClinicPlainExport::openMedia(db, path);
        if (!bytes)
            continue;
        ClinicPlainExport::requireSensitiveGeneration(generation, *bytes);
        writer(entry, *bytes);
        result.included.append(entry);
    }
    return result;
}

// Row counts are looked up by entry name while missing tables go by table name, matching what
// writeCsvToSink fills in. A table with no count is shown as Rows: 0.
QString PatientRecordMedia::patientReadme(const QString& patientNumber, const QMap<QString, qint64>& rowCounts,
                                          const QSet<QString>& missingTables, const Result& media)
{
    QStringList lines;
    lines << QStringLiteral("YOUR MEDICAL RECORD") << QString();
    lines << QStringLiteral("This is a copy of everything this clinic holds about you,")
          << QStringLiteral("patient number ") + PatientNumber::canonical(patientNumber)
                 + QStringLiteral(", in files any computer can")
          << QStringLiteral("open. It is yours to keep and to take to another doctor.") << QString();
    lines << QStringLiteral("It is not encrypted, so anyone who opens it can read it.")
          << QStringLiteral("Keep it as carefully as you would keep the paper version.") << QString();
    lines << QStringLiteral("FILES") << QString();
    for (const PlainExportCsvTables::Table& t : PlainExportCsvTables::catalogue()) {
        lines << t.entryName() << QStringLiteral("  ") + t.readmeSentence
              << QStringLiteral("  Rows: ") + QString::number(rowCounts.value(t.entryName(), 0)) << QString();
    }
    lines << QStringLiteral("documents/") << QStringLiteral("  Your scans, photographs and signed forms \u2014 the actual files,")
          << QStringLiteral("  not just a list of them. Each one sits at the path named in")
          << QStringLiteral("  the file_path column of local_documents.csv, so you can")
          << QStringLiteral("  tell which row is which file.") << QString();
    if (media.included.isEmpty())
        lines << QStringLiteral("  There are no files in this record.") << QString();
    if (!media.missingFiles.isEmpty()) {
        lines << QStringLiteral("  NOT INCLUDED \u2014 these are recorded in your history but")
              << QStringLiteral("  the file itself was not on the computer this copy was")
              << QStringLiteral("  made from. Ask the clinic for them:") << QString();
        for (const QString& name : media.missingFiles)
            lines << QStringLiteral("    ") + name;
        lines << QString();
    }
    lines << QStringLiteral("LEFT OUT") << QString()
          << QStringLiteral("  Only the clinic's own bookkeeping: which of its computers wrote each")
          << QStringLiteral("  change, and the records those computers exchange to stay in step.")
          << QStringLiteral("  None of it says anything about you that is not in the files above.") << QString();
    // The last list item is empty, so the text already ends in a blank line here; the two parts
    // appended after it are joined with no separator and must carry their own line breaks.
    QString text = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    text += ClinicPlainExport::olderDatabaseDisclosure(missingTables);
    text += QStringLiteral("If anything here looks wrong, tell the clinic \u2014 you have the\n"
                           "right to have a mistake in your record corrected.\n\n");
    return text;
}
