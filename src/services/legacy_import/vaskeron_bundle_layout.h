#pragma once

#include "services/legacy_import/vaskeron_bundle_source.h"

#include <QString>
#include <QStringList>
#include <QStringView>

// The layout of the earlier clinic system's export bundle and the turning of the folder the user
// chose into one bundle root: the folder itself for a bundle delivered as loose files, or the
// entries of the ZIP parts in it, read where they are (nothing is unpacked to disk: a patient's
// records and photographs never rest anywhere in the clear). Before a run reads anything the
// parts are checked whole: caps on the number of entries and the decompressed bytes, the ratio of
// unpacked to packed size, no entry in two parts, and every entry's CRC-32 (each read through once
// into nothing).
//
// "_unpacked" is the copy an earlier version of the program unpacked into the folder: while the
// parts are gone a marked copy is still taken as the root, and the clear-up after a run removes
// it by the rules below.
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
        // How many times its compressed size one entry, and all entries together (against the
        // parts' file sizes), may unpack to; entries up to the slack unpack whatever their ratio
        // (a short table compresses well). Checked on the directories before any entry is read.
        qint64 maxCompressionRatio = 200;
        qint64 ratioSlackBytes = 4LL * 1024 * 1024;
    };

    // The bundle root of the chosen folder: its ZIP parts, checked, when there are any.
    static VaskeronBundleSource openBundle(const QString& chosenFolder);
    static VaskeronBundleSource openBundle(const QString& chosenFolder, const Limits& limits);

    // The clear-up after every run, successful or not, of what an earlier version unpacked here:
    // removes "_unpacked_in_progress", and "_unpacked" unless it is a completed copy that the
    // folder can no longer make again (no parts) kept after a run that was not clean. Never
    // throws; failures are logged with the error's type.
    static void removeUnpacked(const QString& chosenFolder, bool clean);
};
