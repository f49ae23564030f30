#include "services/legacy_import/vaskeron_bundle_layout.h"

#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/durable_write_hook.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/legacy_import/zip_archive_reader.h"
#include "services/storage_path_manager.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStorageInfo>

#include <algorithm>

const QString VaskeronBundleLayout::kUnpacked = QStringLiteral("_unpacked");
const QString VaskeronBundleLayout::kInProgress = QStringLiteral("_unpacked_in_progress");
const QString VaskeronBundleLayout::kMarker = QStringLiteral("_EXTRACTION_COMPLETE");
const QString VaskeronBundleLayout::kDocumentsFolder = QStringLiteral("documents");

namespace {

const QString kNothingImported = QStringLiteral(" Nothing has been imported.");

[[noreturn]] void refuse(const QString& sentence) { throw ArgumentError(QStringLiteral("folder"), sentence); }

QString join(const QString& folder, const QString& name) { return QDir(folder).filePath(name); }

// The entry's name as a relative path of this system: "\" written by Windows archivers becomes "/"
// (on Linux it would otherwise be part of one file name), leading "./" dropped.
QString relativeEntryPath(const QString& name)
{
    QString p = name;
    p.replace(u'\\', u'/');
    while (p.startsWith(QStringLiteral("./")))
        p.remove(0, 2);
    return p;
}

QString damagedSentence(const QString& entry, const QString& part)
{
    return QStringLiteral("The file ") + entry + QStringLiteral(" in ") + part
           + QStringLiteral(" is damaged — it did not survive the transfer intact. Send that part again and re-run; "
                            "nothing from it has been imported.");
}

QString unreadablePartSentence(const QString& part)
{
    return part + QStringLiteral(" could not be read as a zip archive — it did not survive the transfer intact. Send "
                                 "that part again and re-run.")
           + kNothingImported;
}

QString tooLargeSentence()
{
    return QStringLiteral("This bundle unpacks to more than Halvyra will unpack from one folder, so it was not "
                          "unpacked. Ask for the bundle to be made again from scratch.")
           + kNothingImported;
}

QString tooManyFilesSentence()
{
    return QStringLiteral("This export has more files than it can be, so it was not unpacked. Ask for the bundle to be "
                          "made again from scratch.")
           + kNothingImported;
}

QString overCompressedSentence(const QString& entry, const QString& part)
{
    return entry + QStringLiteral(" in ") + part
           + QStringLiteral(" would unpack to far more than a real export holds (more than ")
           + QString::number(VaskeronBundleLayout::Limits{}.maxCompressionRatio)
           + QStringLiteral(" times its packed size), so the bundle was not unpacked. Ask for the bundle to be made "
                            "again from scratch.")
           + kNothingImported;
}

QString writeFailedSentence(const QString& entry, const QString& part)
{
    return QStringLiteral("Halvyra could not write ") + entry + QStringLiteral(" while unpacking ") + part
           + QStringLiteral(". Check that this folder can be written to and has free space, then run this again.")
           + kNothingImported;
}

bool removeTree(const QString& path)
{
    QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

}  // namespace

const QStringList& VaskeronBundleLayout::recordsTables()
{
    static const QStringList tables{QStringLiteral("patients.csv"), QStringLiteral("appointments.csv"),
                                    QStringLiteral("bills.csv"), QStringLiteral("star_ratings.csv"),
                                    QStringLiteral("local_documents.csv")};
    return tables;
}

QString VaskeronBundleLayout::bundlePathKey(QStringView path)
{
    QString key = TextUtils::trim(path);
    key.replace(u'\\', u'/');
    while (key.startsWith(QStringLiteral("./")))
        key.remove(0, 2);
    return key.toLower();
}

VaskeronBundleLayout::DocumentFiles::DocumentFiles(const QString& documentsFolder)
    : _folder(QDir::cleanPath(documentsFolder))
{
    if (!QFileInfo(_folder).isDir())
        return;
    const QDir root(_folder);
    QDirIterator it(_folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = root.relativeFilePath(it.next());
        _relativePaths.append(relative);
        _byKey[bundlePathKey(relative)].append(relative);
    }
}

std::optional<QString> VaskeronBundleLayout::DocumentFiles::find(QStringView path) const
{
    const auto it = _byKey.constFind(bundlePathKey(path));
    if (it == _byKey.constEnd())
        return std::nullopt;
    QString relative = it->first();
    if (it->size() > 1) {
        relative = relativeEntryPath(TextUtils::trim(path));
        if (!it->contains(relative))
            return std::nullopt;
    }
    if (!StoragePathManager::isPathSafe(relative))
        return std::nullopt;
    const QString file = QDir::cleanPath(_folder + u'/' + relative);
    if (!file.startsWith(_folder + u'/'))
        return std::nullopt;
    return file;
}

QStringList VaskeronBundleLayout::zipParts(const QString& chosenFolder)
{
    QStringList parts;
    const auto infos = QDir(chosenFolder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& info : infos) {
        const QString path = info.filePath();
        if (info.isFile() && path.toLower().endsWith(QStringLiteral(".zip")))
            parts.append(path);
    }
    std::sort(parts.begin(), parts.end(), [](const QString& a, const QString& b) {
        return QString::compare(a.toLower(), b.toLower(), Qt::CaseSensitive) < 0;
    });
    return parts;
}

QString VaskeronBundleLayout::expandParts(const QString& chosenFolder) { return expandParts(chosenFolder, Limits()); }

QString VaskeronBundleLayout::expandParts(const QString& chosenFolder, const Limits& limits)
{
    const QString unpacked = join(chosenFolder, kUnpacked);
    const QString inProgress = join(chosenFolder, kInProgress);
    const QStringList parts = zipParts(chosenFolder);
    if (parts.isEmpty()) {
        if (QFileInfo(unpacked).isDir()) {
            if (QFileInfo(join(unpacked, kMarker)).isFile())
                return unpacked;
            refuse(QStringLiteral("The last attempt was stopped while it was still unpacking, so what is in this folder "
                                  "is only part of the bundle. Put the bundle's zip files back in this folder and run "
                                  "this again.")
                   + kNothingImported);
        }
        return chosenFolder;
    }

    // The records parts, and what all parts would unpack to (from their directories alone).
    QStringList recordsParts;
    qint64 entryCount = 0;
    qint64 declaredBytes = 0;
    qint64 partBytes = 0;
    const auto overRatio = [&](qint64 unpacked, qint64 packed) {
        return unpacked > limits.ratioSlackBytes && unpacked / std::max<qint64>(packed, 1) >= limits.maxCompressionRatio;
    };
    for (const QString& part : parts) {
        try {
            ZipArchiveReader reader(part, limits.maxEntries);
            entryCount += qint64(reader.entries().size());
            partBytes += QFileInfo(part).size();
            bool records = false;
            for (const auto& entry : reader.entries()) {
                records = records || entry.name == QStringLiteral("patients.csv");
                if (entry.isRegularFile) {
                    const qint64 unpacked = qint64(std::min<std::uint64_t>(entry.uncompressedSize, std::uint64_t(1) << 62));
                    const qint64 packed = qint64(std::min<std::uint64_t>(entry.compressedSize, std::uint64_t(1) << 62));
                    if (overRatio(unpacked, packed))
                        refuse(overCompressedSentence(entry.name, QFileInfo(part).fileName()));
                    declaredBytes += unpacked;
                }
                declaredBytes = std::min(declaredBytes, qint64(1) << 62);
            }
            if (records)
                recordsParts.append(QFileInfo(part).fileName());
        } catch (const FormatError& e) {
            if (e.message() == QLatin1String("zip_archive_too_many_entries"))
                refuse(tooManyFilesSentence());
            // Not readable as an archive: passed over here; the unpacking below reports it.
        } catch (const StateError&) {
        }
    }
    if (entryCount > limits.maxEntries)
        refuse(tooManyFilesSentence());
    if (overRatio(declaredBytes, partBytes))
        refuse(tooLargeSentence());
    if (recordsParts.size() > 1)
        refuse(QStringLiteral("This folder holds records from more than one phone (") + recordsParts.join(QStringLiteral(", "))
               + QStringLiteral("). Importing them together would keep only one of them and silently discard the rest. "
                                "Import one phone at a time: put the parts from a single phone in their own folder, run "
                                "this, then do the next."));
    if (entryCount > limits.maxEntries || declaredBytes > limits.maxTotalBytes)
        refuse(tooLargeSentence());
    const qint64 available = QStorageInfo(chosenFolder).bytesAvailable();
    if (available >= 0 && declaredBytes > available - limits.reserveBytes)
        refuse(QStringLiteral("This folder's drive does not have room to unpack the bundle (it needs about ")
               + QString::number((declaredBytes + limits.reserveBytes) / (1024 * 1024) + 1)
               + QStringLiteral(" MB free). Free some space or copy the bundle to a drive with more room, then run this "
                                "again.")
               + kNothingImported);

    if (!removeTree(inProgress) || !QDir().mkpath(inProgress))
        refuse(writeFailedSentence(kInProgress, QFileInfo(parts.first()).fileName()));

    try {
        QHash<QString, QString> firstPartOfKey;
        QStringList unpackedParts;
        qint64 written = 0;
        for (const QString& part : parts) {
            const QString partName = QFileInfo(part).fileName();
            std::unique_ptr<ZipArchiveReader> reader;
            try {
                reader = std::make_unique<ZipArchiveReader>(part, limits.maxEntries);
            } catch (const HalvyraError&) {
                refuse(unreadablePartSentence(partName));
            }
            for (const auto& entry : reader->entries()) {
                if (!entry.isRegularFile)
                    continue;
                if (!StoragePathManager::isPathSafe(entry.name))
                    continue;
                const QString relative = relativeEntryPath(entry.name);
                if (relative.isEmpty() || relative.endsWith(u'/'))
                    continue;
                const QString key = bundlePathKey(entry.name);
                if (const auto it = firstPartOfKey.constFind(key); it != firstPartOfKey.constEnd())
                    refuse(entry.name + QStringLiteral(" appears in more than one part (") + *it + QStringLiteral(" and ")
                           + partName
                           + QStringLiteral("). Importing would let one part silently replace the other. Ask for the "
                                            "bundle to be made again from scratch.")
                           + kNothingImported);
                firstPartOfKey.insert(key, partName);

                const QString target = join(inProgress, relative);
                QFile out(target);
                if (!QDir().mkpath(QFileInfo(target).path()) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    refuse(writeFailedSentence(entry.name, partName));
                std::uint32_t crc = 0;
                try {
                    crc = reader->extract(
                        entry,
                        [&](const char* data, qint64 n) {
                            DurableWriteHook::note();
                            if (out.write(data, n) != n)
                                refuse(writeFailedSentence(entry.name, partName));
                        },
                        std::min(limits.maxEntryBytes, limits.maxTotalBytes - written));
                } catch (const FormatError& e) {
                    if (e.message() == QStringLiteral("zip_archive_entry_too_large")
                        && entry.uncompressedSize > std::uint64_t(limits.maxEntryBytes))
                        refuse(tooLargeSentence());
                    refuse(damagedSentence(entry.name, partName));
                }
                written += qint64(entry.uncompressedSize);
                if (!out.flush())
                    refuse(writeFailedSentence(entry.name, partName));
                out.close();
                if (crc != entry.crc32)
                    refuse(damagedSentence(entry.name, partName));
            }
            unpackedParts.append(partName);
        }

        QFile marker(join(inProgress, kMarker));
        QByteArray text = QByteArrayLiteral("Written by Halvyra after unpacking:\n");
        for (const QString& name : unpackedParts)
            text += name.toUtf8() + '\n';
        if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate) || marker.write(text) != text.size()
            || !marker.flush())
            refuse(writeFailedSentence(kMarker, unpackedParts.value(unpackedParts.size() - 1)));
        marker.close();
        if (!removeTree(unpacked) || !QDir(chosenFolder).rename(kInProgress, kUnpacked))
            refuse(writeFailedSentence(kUnpacked, unpackedParts.value(unpackedParts.size() - 1)));
    } catch (...) {
        // A failed unpacking leaves nothing half-written behind; an earlier "_unpacked" stays as it was.
        removeTree(inProgress);
        throw;
    }
    return unpacked;
}

void VaskeronBundleLayout::removeUnpacked(const QString& chosenFolder, bool clean)
{
    const QString inProgress = join(chosenFolder, kInProgress);
    if (QFileInfo::exists(inProgress) && !removeTree(inProgress))
        HV_DEBUG("[Import] ", QStringLiteral("Import: could not remove partial extraction: FileSystemError"));
    const QString unpacked = join(chosenFolder, kUnpacked);
    if (!QFileInfo::exists(unpacked))
        return;
    const bool marked = QFileInfo(join(unpacked, kMarker)).isFile();
    if (clean || !marked) {
        if (clean || !zipParts(chosenFolder).isEmpty()) {
            if (!removeTree(unpacked))
                HV_DEBUG("[Import] ", QStringLiteral("Import: could not remove _unpacked: FileSystemError"));
        } else {
            HV_DEBUG("[Import] ", QStringLiteral("Import: keeping _unpacked — the archives are no longer here"));
        }
        return;
    }
    HV_DEBUG("[Import] ", QStringLiteral("Import: keeping completed _unpacked after a non-clean run"));
}
