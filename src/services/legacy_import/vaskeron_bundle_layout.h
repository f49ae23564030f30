#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <cstdint>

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
    };

    // The bundle root of the chosen folder (unpacking its ZIP parts when there are any).
    static QString expandParts(const QString& chosenFolder);
    static QString expandParts(const QString& chosenFolder, const Limits& limits);

    // The clear-up after every run, successful or not: removes "_unpacked_in_progress", and
    // "_unpacked" unless it is a completed copy that the folder can no longer make again. Never
    // throws; failures are logged with the error's type.
    static void removeUnpacked(const QString& chosenFolder, bool clean);
};
