#include "services/legacy_import/vaskeron_bundle_check.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/utf8_codec.h"
#include "services/legacy_import/vaskeron_bundle_layout.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

const QString kReadme = QStringLiteral("README.txt");
const QString kManifest = QStringLiteral("MEDIA_MANIFEST.csv");
const QString kMissingFiles = QStringLiteral("MISSING_FILES.csv");
const QString kSourceIdentity = QStringLiteral("SOURCE_IDENTITY.json");
const QString kNothingImported = QStringLiteral(" Nothing has been imported.");

// The first `limit` bytes of a file of the bundle (one more when there are more).
QByteArray readHead(const VaskeronBundleSource& bundle, const QString& name, qint64 limit)
{
    QByteArray bytes;
    bundle.read(name, [&](QByteArrayView piece) {
        bytes.append(piece.first(std::min<qint64>(piece.size(), limit + 1 - bytes.size())));
        return bytes.size() <= limit;
    });
    return bytes;
}

std::optional<qint64> integerCell(const QString& cell)
{
    const QString text = TextUtils::trim(cell);
    if (text.isEmpty())
        return std::nullopt;
    qsizetype i = (text[0] == u'+' || text[0] == u'-') ? 1 : 0;
    if (i == text.size())
        return std::nullopt;
    for (; i < text.size(); ++i)
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// The relative path of a manifest or folder entry as this system writes it.
QString slashed(const QString& path)
{
    QString p = TextUtils::trim(path);
    p.replace(u'\\', u'/');
    return p;
}

}  // namespace

QStringList VaskeronBundleCheck::requiredHeaders(const QString& table)
{
    if (table == QStringLiteral("patients.csv"))
        return {QStringLiteral("patient_number"), QStringLiteral("patient_name"), QStringLiteral("mobile_number")};
    if (table == QStringLiteral("appointments.csv"))
        return {QStringLiteral("id"), QStringLiteral("patient_id"), QStringLiteral("appointment_date")};
    if (table == QStringLiteral("bills.csv"))
        return {QStringLiteral("id"), QStringLiteral("patientId")};
    if (table == QStringLiteral("star_ratings.csv"))
        return {QStringLiteral("patient_id"), QStringLiteral("rating")};
    if (table == QStringLiteral("local_documents.csv"))
        return {QStringLiteral("patient_id"), QStringLiteral("file_path"), QStringLiteral("file_present")};
    return {};
}

VaskeronBundleCheckResult VaskeronBundleCheck::checkBundle(const VaskeronBundleSource& bundle)
{
    const QStringList& tables = VaskeronBundleLayout::recordsTables();
    if (std::none_of(tables.begin(), tables.end(), [&](const QString& t) { return bundle.isFile(t); }))
        throw ArgumentError(QStringLiteral("folder"),
                            QStringLiteral("No clinic records were found in that folder. Extract every part of the bundle "
                                           "into the SAME folder — including the records part — and choose that folder."));
    VaskeronBundleCheckResult result;
    result.sourceIdentity = readSourceIdentity(bundle);
    result.hasReadme = bundle.isFile(kReadme);
    if (result.hasReadme)
        result.declaredRows = loadDeclaredRows(bundle);
    result.warnings = reconcileDeclaredRows(bundle, result.hasReadme, result.declaredRows);
    validateRequiredHeaders(bundle);
    validateMediaOwnership(bundle, result.declaredRows);
    result.manifestBytes = manifestByteCounts(bundle, result.declaredRows);
    return result;
}

std::optional<QString> VaskeronBundleCheck::readSourceIdentity(const VaskeronBundleSource& bundle)
{
    if (!bundle.isFile(kSourceIdentity))
        return std::nullopt;
    const FormatError damaged(QStringLiteral("SOURCE_IDENTITY.json is damaged or unsupported. No records were imported. "
                                             "Export a fresh bundle from Vaskeron."));
    QByteArray bytes;
    try {
        bytes = readHead(bundle, kSourceIdentity, kMaxSourceIdentityBytes);
    } catch (const HalvyraError&) {
        throw damaged;
    }
    if (bytes.size() > kMaxSourceIdentityBytes || !Utf8Codec::decode(bytes))
        throw damaged;
    const auto parsed = JsonReader::read(bytes);
    if (!parsed || !parsed.value.isObject())
        throw damaged;
    const JsonObject& o = parsed.value.toObject();
    const JsonValue* version = o.find(QStringLiteral("format_version"));
    const JsonValue* app = o.find(QStringLiteral("source_app"));
    const JsonValue* identity = o.find(QStringLiteral("database_identity"));
    if (o.size() != 3 || !version || !app || !identity || !version->isInteger() || version->toInteger() != 1
        || !app->isString() || app->toString() != QStringLiteral("Vaskeron") || !identity->isString())
        throw damaged;
    const QString digest = identity->toString();
    if (digest.size() != 64 || !ByteCodecs::isLowerHex(digest))
        throw damaged;
    return digest;
}

VaskeronDeclaredRows VaskeronBundleCheck::loadDeclaredRows(const VaskeronBundleSource& bundle)
{
    VaskeronDeclaredRows declared;
    if (!bundle.isFile(kReadme))
        return declared;
    QString text;
    try {
        text = QString::fromUtf8(readHead(bundle, kReadme, kMaxReadmeBytes).left(kMaxReadmeBytes));
    } catch (const StateError&) {
        return declared;
    }
    static const QRegularExpression line(QStringLiteral("\r\n|\r|\n"));
    static const QRegularExpression declaration(
        QStringLiteral("\\A\\s*([A-Za-z0-9_]+\\.csv)\\s*[\\x{2014}-]\\s*([0-9]+)\\s+rows"));
    for (const QString& l : text.split(line)) {
        const auto m = declaration.match(l);
        if (!m.hasMatch())
            continue;
        bool ok = false;
        const qint64 count = m.captured(2).toLongLong(&ok);
        if (ok)
            declared.insert(m.captured(1), count);
    }
    return declared;
}

QStringList VaskeronBundleCheck::reconcileDeclaredRows(const VaskeronBundleSource& bundle, bool hasReadme,
                                                            const VaskeronDeclaredRows& declaredRows)
{
    QStringList warnings;
    if (!hasReadme) {
        warnings.append(QStringLiteral("This bundle has no README.txt, so there is nothing to check the files against. "
                                       "It cannot be confirmed that everything the old app wrote is here — keep the "
                                       "bundle until the patient list looks right."));
        return warnings;
    }
    if (declaredRows.isEmpty())
        throw FormatError(QStringLiteral("README.txt is present but contains no readable CSV row declarations. The "
                                         "bundle contract cannot be verified. Ask for the bundle to be made again from "
                                         "scratch.")
                          + kNothingImported);
    const QStringList& tables = VaskeronBundleLayout::recordsTables();
    QStringList undeclared;
    for (const QString& table : tables) {
        const auto it = declaredRows.constFind(table);
        if (it == declaredRows.constEnd()) {
            undeclared.append(table);
            continue;
        }
        if (!bundle.isFile(table))
            throw ArgumentError(QStringLiteral("folder"),
                                table + QStringLiteral(" is missing from this folder, and the bundle says it holds ")
                                    + QString::number(*it)
                                    + QStringLiteral(" rows. Extracting the bundle did not finish, or that file was lost "
                                                     "on the way. Put every part of the bundle in this folder and run "
                                                     "this again.")
                                    + kNothingImported);
        const qint64 counted = VaskeronBundleCsv::countDataRows(bundle, table);
        if (counted != *it)
            throw FormatError(VaskeronBundleCsv::incompleteSentence(table, *it, counted, true));
    }
    if (!undeclared.isEmpty())
        throw FormatError(QStringLiteral("README.txt does not declare ") + undeclared.join(QStringLiteral(", "))
                          + QStringLiteral(". The records contract is incomplete, so those tables cannot be confirmed. "
                                           "Ask for the bundle to be made again from scratch.")
                          + kNothingImported);
    for (auto it = declaredRows.constBegin(); it != declaredRows.constEnd(); ++it) {
        if (tables.contains(it.key()) || bundle.isFile(it.key()))
            continue;
        warnings.append(it.key() + QStringLiteral(" is named in the bundle's README (") + QString::number(it.value())
                        + QStringLiteral(" rows) and is not in this folder."));
    }
    return warnings;
}

void VaskeronBundleCheck::validateRequiredHeaders(const VaskeronBundleSource& bundle)
{
    for (const QString& table : VaskeronBundleLayout::recordsTables()) {
        if (!bundle.isFile(table))
            continue;
        // The header row alone: the table itself is not read.
        QStringList header;
        VaskeronBundleCsv::forEachRecord(bundle, table, [&header](const QStringList& cells) {
            for (const QString& cell : cells)
                header.append(TextUtils::trim(cell));
            return false;
        });
        QSet<QString> seen;
        QStringList repeated;
        for (const QString& h : header) {
            if (seen.contains(h)) {
                if (!repeated.contains(h))
                    repeated.append(h);
            } else {
                seen.insert(h);
            }
        }
        if (!repeated.isEmpty())
            throw FormatError(table + QStringLiteral(" repeats header(s): ") + repeated.join(QStringLiteral(", "))
                              + QStringLiteral(". The columns are ambiguous, so nothing has been imported."));
        QStringList missing;
        for (const QString& required : requiredHeaders(table))
            if (!seen.contains(required))
                missing.append(required);
        if (!missing.isEmpty())
            throw FormatError(table + QStringLiteral(" is missing required header(s): ") + missing.join(QStringLiteral(", "))
                              + QStringLiteral(". Ask for the records part to be sent again.") + kNothingImported);
    }
}

void VaskeronBundleCheck::validateMediaOwnership(const VaskeronBundleSource& bundle, const VaskeronDeclaredRows& declaredRows)
{
    if (!bundle.isFile(kManifest))
        return;
    const auto rows = VaskeronBundleCsv(declaredRows).readCsv(bundle, kManifest);
    for (const VaskeronNamedRow& row : rows) {
        const QString patient = PatientNumber::canonical(row.value(QStringLiteral("patient_id")));
        const QString path = TextUtils::trim(row.value(QStringLiteral("bundle_path")));
        if (patient.isEmpty() || path.isEmpty() || !StoragePathManager::isPathSafe(path))
            continue;
        const QString key = VaskeronBundleLayout::bundlePathKey(path);
        const QString owner = PatientNumber::canonical(key.section(u'/', 0, 0));
        if (owner != patient)
            throw FormatError(QStringLiteral("MEDIA_MANIFEST.csv assigns a file to a different patient than its path. No "
                                             "records were imported. Keep the bundle and export it again."));
    }
}

QHash<QString, qint64> VaskeronBundleCheck::manifestByteCounts(const VaskeronBundleSource& bundle,
                                                                   const VaskeronDeclaredRows& declaredRows)
{
    QHash<QString, qint64> bytes;
    if (!bundle.isFile(kManifest))
        return bytes;
    try {
        const auto rows = VaskeronBundleCsv(declaredRows).readCsv(bundle, kManifest);
        for (const VaskeronNamedRow& row : rows) {
            const QString path = TextUtils::trim(row.value(QStringLiteral("bundle_path")));
            if (path.isEmpty() || !StoragePathManager::isPathSafe(path))
                continue;
            const auto count = integerCell(row.value(QStringLiteral("bytes")));
            if (!count)
                continue;
            const QString key = VaskeronBundleLayout::bundlePathKey(path);
            if (!bytes.contains(key))
                bytes.insert(key, *count);
        }
    } catch (const std::exception&) {
        return {};  // nothing is checked against a manifest that cannot be read
    }
    return bytes;
}

VaskeronBundleReconciliationResult VaskeronBundleCheck::reconcileBundle(const VaskeronBundleReconciliationInput& input)
{
    VaskeronBundleReconciliationResult result;
    const VaskeronBundleCsv reader(input.declaredRows);
    // The media files, listed once: the manifest's byte counts are checked on the file each path
    // names by key, and every file is looked for among the claimed paths.
    const VaskeronBundleSource& bundle = input.bundle;

    if (bundle.isFile(kManifest)) {
        try {
            const auto rows = reader.readCsv(bundle, kManifest);
            QSet<QString> seen;
            qint64 unsafe = 0, repeated = 0, mismatched = 0, unclaimed = 0;
            for (const VaskeronNamedRow& row : rows) {
                const QString path = TextUtils::trim(row.value(QStringLiteral("bundle_path")));
                if (path.isEmpty())
                    continue;
                if (!StoragePathManager::isPathSafe(path)) {
                    ++unsafe;
                    continue;
                }
                const QString key = VaskeronBundleLayout::bundlePathKey(path);
                if (seen.contains(key))
                    ++repeated;
                seen.insert(key);
                if (const auto declared = integerCell(row.value(QStringLiteral("bytes")))) {
                    const std::optional<QString> found = bundle.findDocument(path);
                    const std::optional<qint64> size =
                        found ? bundle.fileSize(VaskeronBundleSource::kDocumentsPrefix + *found) : std::nullopt;
                    if (size && *size != *declared)
                        ++mismatched;
                }
                if (!input.claimedPaths.contains(key))
                    ++unclaimed;
            }
            if (unclaimed > 0)
                result.warnings.append(
                    QString::number(unclaimed)
                    + QStringLiteral(" file(s) listed in the bundle's own MEDIA_MANIFEST.csv are named by no record row, "
                                     "so nothing could bring them in. The records part of this bundle is older than the "
                                     "photo parts: ask for it to be made again from scratch."));
            if (repeated > 0)
                result.warnings.append(QStringLiteral("MEDIA_MANIFEST.csv repeats ") + QString::number(repeated)
                                       + QStringLiteral(" bundle path(s). The photo-part contract is ambiguous; ask for "
                                                        "the bundle to be made again from scratch."));
            if (unsafe > 0)
                result.warnings.append(QStringLiteral("MEDIA_MANIFEST.csv contains ") + QString::number(unsafe)
                                       + QStringLiteral(" unsafe path(s). They were not trusted or imported."));
            if (mismatched > 0)
                result.warnings.append(QString::number(mismatched)
                                       + QStringLiteral(" extracted file(s) do not match the byte count in "
                                                        "MEDIA_MANIFEST.csv. Send those photo parts again before "
                                                        "deleting the bundle."));
        } catch (const std::exception&) {
            result.warnings.append(QStringLiteral("MEDIA_MANIFEST.csv could not be read, so the files in this bundle could "
                                                  "not be checked against the records."));
        }
    }

    if (bundle.isFile(kMissingFiles)) {
        try {
            const qint64 listed = reader.readCsv(bundle, kMissingFiles).size();
            if (listed != input.notExported)
                result.warnings.append(
                    QStringLiteral("The bundle's MISSING_FILES.csv names ") + QString::number(listed)
                    + QStringLiteral(" file(s) the old phone no longer had, and ") + QString::number(input.notExported)
                    + QStringLiteral(" record(s) here say they had no file. The two lists disagree, so the records part "
                                     "and the photo parts of this bundle were not made at the same time."));
        } catch (const std::exception&) {
            // Every read failure gives this one note, a file cut short against README.txt's
            // declared count (the reader refuses it as incomplete) included.
            result.warnings.append(QStringLiteral("MISSING_FILES.csv could not be read."));
        }
    }

    for (const QString& onDisk : bundle.documentPaths()) {
        const QString relative = slashed(onDisk);
        if (!input.claimedPaths.contains(VaskeronBundleLayout::bundlePathKey(relative)))
            result.unclaimedFiles.append(relative);
    }
    std::sort(result.unclaimedFiles.begin(), result.unclaimedFiles.end(),
              [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
    return result;
}
