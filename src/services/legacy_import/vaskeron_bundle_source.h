#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class ZipArchiveReader;

// The files of one bundle root, wherever they are: a folder on disk (a bundle delivered as loose
// files) or the entries of the bundle's ZIP parts, read straight out of the archives. Nothing of a
// part is written anywhere on the way: a table is streamed from its entry in pieces, a document is
// read whole into wiped memory, and every buffer the bytes pass through is wiped when it goes.
//
// A file is named by its path relative to the root, "/"-separated, letter case as written
// ("patients.csv", "documents/P1/scan.jpg"). Copies share one set of open parts: pass it around
// freely, but read it from one thread at a time (a part is read through one file position).
class VaskeronBundleSource {
public:
    // One ZIP part, opened, and where each file of the bundle is among the parts' entries.
    struct Part {
        QString fileName;
        std::unique_ptr<ZipArchiveReader> reader;
    };
    struct EntryAt {
        int part = 0;
        int entry = 0;
    };

    VaskeronBundleSource();  // a root with no files
    ~VaskeronBundleSource();
    VaskeronBundleSource(const VaskeronBundleSource&);
    VaskeronBundleSource& operator=(const VaskeronBundleSource&);

    // The files under a folder.
    static VaskeronBundleSource folder(const QString& root);
    // The files of checked ZIP parts: `files` maps each file's path to its entry (the layout has
    // checked every entry it names, its CRC-32 included).
    static VaskeronBundleSource zipParts(std::vector<Part> parts, QHash<QString, EntryAt> files);

    // A regular file at the path.
    bool isFile(const QString& name) const;
    // Its size in bytes (an entry's, as its directory records and its check confirmed); none when
    // there is no such file.
    std::optional<qint64> fileSize(const QString& name) const;
    // The file's bytes handed to `piece` in order, in pieces of at most 1 MiB, while `piece`
    // answers true. StateError "vaskeron_bundle_file_unreadable" when there is no such file or it
    // cannot be read; FormatError (a sentence naming the file and its part) when an entry read to
    // its end does not match its CRC-32 or size.
    void read(const QString& name, const std::function<bool(QByteArrayView piece)>& piece) const;
    // The whole file in wiped memory; FormatError "vaskeron_bundle_file_too_large" (nothing read)
    // when it holds more than `maxBytes`; read's failures otherwise.
    SecureBuffer readAll(const QString& name, qint64 maxBytes) const;

    // The regular files under the root's "documents" folder, relative to that folder, in listing
    // (or archive) order; listed once, on first use.
    const QStringList& documentPaths() const;
    // The file under "documents" that a row's or the manifest's `path` (relative to "documents")
    // names by its bundle path key, relative to "documents", or none when no file has that key.
    // Two files share a key only in a bundle delivered as a plain folder on a case-sensitive file
    // system (the layout refuses such entries in parts); then only the one written exactly as
    // `path` is taken. The path found must pass the storage path safety rule.
    std::optional<QString> findDocument(QStringView path) const;

    static const QString kDocumentsPrefix;  // "documents/"

private:
    struct State;
    explicit VaskeronBundleSource(std::shared_ptr<State> state);
    void indexDocuments() const;
    std::shared_ptr<State> _state;
};
