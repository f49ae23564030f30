/*
 * Finds the bundle in a chosen folder and opens it for reading. Without zip parts, openBundle uses
 * a completed unpacked copy or else the folder itself. With parts it makes two passes: the first
 * reads only the archive directories to apply the limits cheaply, the second decompresses each
 * usable entry once to check it, writing nothing to disk. Refusals are ArgumentErrors whose text
 * is a full sentence for the user. removeUnpacked clears away unpacked copies separately, by rules
 * that depend on whether the parts are still there.
 */
#include "services/legacy_import/vaskeron_bundle_layout.h"

#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/legacy_import/zip_archive_entry_too_large.h"
#include "services/legacy_import/zip_archive_reader.h"
#include "services/legacy_import/zip_archive_too_many_entries.h"
#include "services/storage_path_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

const QString VaskeronBundleLayout::kUnpacked = QStringLiteral("_unpacked");
const QString VaskeronBundleLayout::kInProgress = QStringLiteral("_unpacked_in_progress");
// Tells a finished extraction from one that stopped halfway: openBundle reads the unpacked folder
// only when this file is in it.
const QString VaskeronBundleLayout::kMarker = QStringLiteral("_EXTRACTION_COMPLETE");
const QString VaskeronBundleLayout::kDocumentsFolder = QStringLiteral("documents");

namespace {

const QString kNothingImported = QStringLiteral(" Nothing has been imported.");

// Also called inside try blocks that catch FormatError and StateError, so the type thrown must
// stay distinct from both; otherwise the ratio refusal in the first pass would be swallowed.
[[noreturn]] void refuse(const QString& sentence) { throw ArgumentError(QStringLiteral("folder"), sentence); }

QString join(const QString& folder, const QString& name) { return QDir(folder).filePath(name); }

// The entry's name as a relative path of this system: "\" written by Windows archivers becomes "/"
// (on Linux it would otherwise be part of one file name), leading "./" dropped.
QString relativeEntryPath(const QString& name)
{
    // For example ".\documents\A.pdf" becomes "documents/A.pdf". Case is kept here, unlike in
    // bundlePathKey.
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

bool removeTree(const QString& path)
{
    QFileInfo info(path);
    // exists() follows links and is false for a dangling one, hence the second test. A path that
    // is already gone counts as success.
    if (!info.exists() && !info.isSymLink())
        return true;
    // A link to a folder is removed as a link below, so the contents of its target are left alone.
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

// Makes different spellings of one path equal: " .\Documents\A.PDF" and "documents/a.pdf" give the
// same key. openBundle relies on this to find duplicates.
QString VaskeronBundleLayout::bundlePathKey(QStringView path)
{
    QString key = TextUtils::trim(path);
    key.replace(u'\\', u'/');
    while (key.startsWith(QStringLiteral("./")))
        key.remove(0, 2);
    return key.toLower();
}

QStringList VaskeronBundleLayout::zipParts(const QString& chosenFolder)
{
    QStringList parts;
    // Looks at this folder only, not at subfolders, and includes hidden and system files so that a
    // part with such an attribute is not missed.
    const auto infos = QDir(chosenFolder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& info : infos) {
        const QString path = info.filePath();
        if (info.isFile() && path.toLower().endsWith(QStringLiteral(".zip")))
            parts.append(path);
    }
    // Gives the parts an order by name regardless of case, which decides the part named first in a
    // duplicate refusal. It is a plain text order, so Part10.zip comes before part2.zip.
    std::sort(parts.begin(), parts.end(), [](const QString& a, const QString& b) {
        return QString::compare(a.toLower(), b.toLower(), Qt::CaseSensitive) < 0;
    });
    return parts;
}

VaskeronBundleSource VaskeronBundleLayout::openBundle(const QString& chosenFolder)
{
    return openBundle(chosenFolder, Limits());
}

VaskeronBundleSource VaskeronBundleLayout::openBundle(const QString& chosenFolder, const Limits& limits)
{
    const QString unpacked = join(chosenFolder, kUnpacked);
    const QStringList parts = zipParts(chosenFolder);
    if (parts.isEmpty()) {
        if (QFileInfo(unpacked).isDir()) {
            if (QFileInfo(join(unpacked, kMarker)).isFile())
                return VaskeronBundleSource::folder(unpacked);
            refuse(QStringLiteral("The last attempt was stopped while it was still unpacking, so what is in this folder "
                                  "is only part of the bundle. Put the bundle's zip files back in this folder and run "
                                  "this again.")
                   + kNothingImported);
        }
        // Neither parts nor an unpacked copy: the chosen folder itself is taken as the bundle
        // root.
        return VaskeronBundleSource::folder(chosenFolder);
    }

    // The records parts, and what all parts would unpack to (from their directories alone).
    QStringList recordsParts;
    qint64 entryCount = 0;
    qint64 declaredBytes = 0;
    qint64 partBytes = 0;
    // Small outputs are exempt through the slack, and a packed size of 0 is treated as 1 to avoid
    // dividing by zero. With a slack of 1,000 bytes and a ratio limit of 100, 500,000 bytes from
    // 4,000 gives 125 and is refused.
    const auto overRatio = [&](qint64 unpacked, qint64 packed) {
        return unpacked > limits.ratioSlackBytes && unpacked / std::max<qint64>(packed, 1) >= limits.maxCompressionRatio;
    };
    for (const QString& part : parts) {
        try {
            // Opened just for its directory and closed again at the end of the turn; the second
            // pass opens the part anew.
            ZipArchiveReader reader(part, limits.maxEntries);
            entryCount += qint64(reader.entries().size());
            partBytes += QFileInfo(part).size();
            bool records = false;
            for (const auto& entry : reader.entries()) {
                // An exact match: patients.csv in a subfolder or in other letter case does not
                // mark a records part.
                records = records || entry.name == QStringLiteral("patients.csv");
                if (entry.isRegularFile) {
                    // Sizes in the archive are unsigned 64-bit numbers; capping them first keeps a
                    // huge one from turning negative in qint64.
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
        } catch (const ZipArchiveTooManyEntries&) {
            refuse(tooManyFilesSentence());
        } catch (const FormatError&) {
            // Not readable as an archive: passed over here; the check below reports it.
        } catch (const StateError&) {
        }
    }
    // The reader was given the limit for one part; this applies the same limit to all parts
    // together.
    if (entryCount > limits.maxEntries)
        refuse(tooManyFilesSentence());
    // Compares the whole bundle with the size of its zip files on disk, which catches many entries
    // that each stay under the ratio test on their own.
    if (overRatio(declaredBytes, partBytes))
        refuse(tooLargeSentence());
    // Only two or more records parts are refused; a bundle with none passes this point.
    if (recordsParts.size() > 1)
        refuse(QStringLiteral("This folder holds records from more than one phone (") + recordsParts.join(QStringLiteral(", "))
               + QStringLiteral("). Importing them together would keep only one of them and silently discard the rest. "
                                "Import one phone at a time: put the parts from a single phone in their own folder, run "
                                "this, then do the next."));
    // Rests on the sizes the directories declare. The second pass holds the real extraction to the
    // same total.
    if (declaredBytes > limits.maxTotalBytes)
        refuse(tooLargeSentence());

    // Every entry the bundle will read, found by its path and read through once into nothing: its
    // size and CRC-32 are known good before the run reads a byte of it.
    std::vector<VaskeronBundleSource::Part> opened;
    // Keyed by the path with its case kept, while firstPartOfKey uses the folded key, so
    // duplicates are found even where the paths differ in spelling.
    QHash<QString, VaskeronBundleSource::EntryAt> files;
    QHash<QString, QString> firstPartOfKey;
    qint64 checked = 0;
    for (const QString& part : parts) {
        const QString partName = QFileInfo(part).fileName();
        VaskeronBundleSource::Part open{partName, nullptr};
        try {
            // The first pass skipped a part it could not read; here the same failure refuses the
            // whole bundle.
            open.reader = std::make_unique<ZipArchiveReader>(part, limits.maxEntries);
        } catch (const ZipArchiveTooManyEntries&) {
            refuse(tooManyFilesSentence());
        } catch (const FormatError&) {
            refuse(unreadablePartSentence(partName));
        } catch (const StateError&) {
            refuse(unreadablePartSentence(partName));
        }
        const auto& entries = open.reader->entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ZipArchiveReader::Entry& entry = entries[i];
            if (!entry.isRegularFile)
                continue;
            // Passed over without a refusal: the entry is neither checked nor added to files, so
            // it cannot be looked up in the opened bundle.
            if (!StoragePathManager::isPathSafe(entry.name))
                continue;
            const QString relative = relativeEntryPath(entry.name);
            if (relative.isEmpty() || relative.endsWith(u'/'))
                continue;
            const QString key = bundlePathKey(entry.name);
            // Entries within one part collide here too, since their keys go into the same map.
            if (const auto it = firstPartOfKey.constFind(key); it != firstPartOfKey.constEnd())
                refuse(entry.name + QStringLiteral(" appears in more than one part (") + *it + QStringLiteral(" and ")
                       + partName
                       + QStringLiteral("). Importing would let one part silently replace the other. Ask for the "
                                        "bundle to be made again from scratch.")
                       + kNothingImported);
            firstPartOfKey.insert(key, partName);

            std::uint32_t crc = 0;
            try {
                // The bytes are thrown away; only the checksum is wanted. The limit is the smaller
                // of the entry limit and what is left of the total: with 100 in all, 70 checked
                // and 50 per entry, 30 remain.
                crc = open.reader->extract(entry, [](const char*, qint64) {},
                                           std::min(limits.maxEntryBytes, limits.maxTotalBytes - checked));
            } catch (const ZipArchiveEntryTooLarge&) {
                // Two causes share this exception. A declared size over the limit means the bundle
                // is too large; a declared size within it means the data ran past its own
                // declaration, so the entry is reported as damaged.
                if (entry.uncompressedSize > std::uint64_t(limits.maxEntryBytes)
                    || entry.uncompressedSize > std::uint64_t(limits.maxTotalBytes - checked))
                    refuse(tooLargeSentence());
                refuse(damagedSentence(entry.name, partName));
            } catch (const FormatError&) {
                refuse(damagedSentence(entry.name, partName));
            } catch (const StateError&) {
                refuse(unreadablePartSentence(partName));
            }
            if (crc != entry.crc32)
                refuse(damagedSentence(entry.name, partName));
            checked += qint64(entry.uncompressedSize);
            // The part index is the place this reader takes in opened, so the push_back must come
            // after this loop and exactly once per part.
            files.insert(relative, VaskeronBundleSource::EntryAt{int(opened.size()), int(i)});
        }
        opened.push_back(std::move(open));
    }
    // The readers move into the source, which from here on owns the open parts that the indexes in
    // files refer to.
    return VaskeronBundleSource::zipParts(std::move(opened), std::move(files));
}

void VaskeronBundleLayout::removeUnpacked(const QString& chosenFolder, bool clean)
{
    const QString inProgress = join(chosenFolder, kInProgress);
    // Half-finished output goes whatever the value of clean. A failed removal is only logged here
    // and below, so it does not reach the caller as an error.
    if (QFileInfo::exists(inProgress) && !removeTree(inProgress))
        HV_DEBUG("[Import] ", QStringLiteral("Import: could not remove partial extraction: FileSystemError"));
    const QString unpacked = join(chosenFolder, kUnpacked);
    if (!QFileInfo::exists(unpacked))
        return;
    // While the parts are here the run read them, not the copy: the copy is only patients' records
    // in the clear, and the parts make it again whenever it is wanted.
    if (clean || !zipParts(chosenFolder).isEmpty()) {
        if (!removeTree(unpacked))
            HV_DEBUG("[Import] ", QStringLiteral("Import: could not remove _unpacked: FileSystemError"));
        return;
    }
    // Reached only after a run that was not clean and with no parts left, when the unpacked copy
    // may be the only one in this folder. It is kept either way; the marker just selects the log
    // line.
    if (!QFileInfo(join(unpacked, kMarker)).isFile())
        HV_DEBUG("[Import] ", QStringLiteral("Import: keeping _unpacked — the archives are no longer here"));
    else
        HV_DEBUG("[Import] ", QStringLiteral("Import: keeping completed _unpacked after a non-clean run"));
}
