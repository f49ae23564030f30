#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <cstdint>
#include <optional>

// The layout of the earlier clinic system's export bundle and the turning of the folder the user
// chose into one bundle root: the folder itself for a bundle delivered as loose files, or
// "_unpacked" after the ZIP parts in it have been unpacked (every entry's CRC-32 checked while it
// is written, caps on the number of entries and the decompressed bytes, no entry allowed in two
// parts), and the clean-up of the unpacked copy after a run.
//
// Every refusal is an ArgumentError whose message is the sentence the import screen shows; nothing
// has been written to the clinic at that point. The calls are synchronous file work: run them on a
// background worker, never on the UI event loop.
class VaskeronBundleLayout {
public:
    static const QString kUnpacked;        // "_unpacked"
    static const QString kInProgress;      // "_unpacked_in_progress"
    static const QString kMarker;          // "_EXTRACTION_COMPLETE"
    static const QString kDocumentsFolder; // "documents"

    // The five records tables in their fixed order: patients, appointments, bills, star ratings,
    // local documents.
    static const QStringList& recordsTables();

    // How bundle paths are compared: trimmed, "\" turned into "/", every leading "./" removed, lower
    // case.
    static QString bundlePathKey(QStringView path);

    // The regular files under a bundle's "documents" folder, listed once and found by bundle path
    // key, so that a row or manifest path names its file whatever the letter case of the name on
    // disk (the bundle was written for file systems that ignore case; unpacking keeps the names as
    // the archive wrote them, and this system's file system may not).
    class DocumentFiles {
    public:
        DocumentFiles() = default;
        explicit DocumentFiles(const QString& documentsFolder);

        // Every regular file, relative to the folder ("/"-separated, the name as on disk), in
        // listing order.
        const QStringList& relativePaths() const { return _relativePaths; }

        // The full path of the file that `path` (relative to the folder) names, or none when no
        // file has its key. Two files can share a key only in a bundle delivered as a plain folder
        // on a case-sensitive file system (unpacking refuses such entries); then only the file
        // written exactly as `path` is taken. The file found must itself pass the storage path
        // safety rule and lie inside the folder.
        std::optional<QString> find(QStringView path) const;

    private:
        QString _folder;
        QStringList _relativePaths;
        QHash<QString, QStringList> _byKey;
    };

    // The ZIP parts directly in the folder (regular files whose lower-cased path ends ".zip"), in
    // ascending order of their lower-cased full path.
    static QStringList zipParts(const QString& chosenFolder);

    struct Limits {
        // Entries of all parts together (directories included).
        qint64 maxEntries = 200'000;
        // One entry's decompressed bytes.
        qint64 maxEntryBytes = 1LL << 30;
        // All entries' decompressed bytes together.
        qint64 maxTotalBytes = 1LL << 36;
        // What must stay free on the folder's volume after the declared sizes are written.
        qint64 reserveBytes = 256LL * 1024 * 1024;
        // How many times its compressed size one entry, and all entries together (against the
        // parts' file sizes), may unpack to; entries up to the slack unpack whatever their ratio
        // (a short table compresses well). Checked on the directories before anything is written.
        qint64 maxCompressionRatio = 200;
        qint64 ratioSlackBytes = 4LL * 1024 * 1024;
    };

    // The bundle root of the chosen folder (unpacking its ZIP parts when there are any).
    static QString expandParts(const QString& chosenFolder);
    static QString expandParts(const QString& chosenFolder, const Limits& limits);

    // The clear-up after every run, successful or not: removes "_unpacked_in_progress", and
    // "_unpacked" unless it is a completed copy that the folder can no longer make again. Never
    // throws; failures are logged with the error's type.
    static void removeUnpacked(const QString& chosenFolder, bool clean);
};
