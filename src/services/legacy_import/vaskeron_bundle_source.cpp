/*
 * Serves the files of a bundle by path, either from a folder on disk or from the entries of open
 * ZIP parts. The calls that look up or read a file ask the shared state which kind it is: a folder
 * is asked through the file system, parts through a map from path to part and entry index. Copies
 * point to the same state, so the document listing built on first use serves them together.
 * Reading a whole file takes the size first and then streams into a buffer of that size, while
 * finding a document goes through an index by bundle path key.
 */
#include "services/legacy_import/vaskeron_bundle_source.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/legacy_import/vaskeron_bundle_layout.h"
#include "services/legacy_import/zip_archive_reader.h"
#include "services/storage_path_manager.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

// The slash belongs to the prefix: "documents_old/a.jpg" does not match, and what follows the
// prefix is already a relative path.
const QString VaskeronBundleSource::kDocumentsPrefix = QStringLiteral("documents/");

// Either `folder` is filled or `parts` with `files`, as isFolder says; the last three fields hold
// the listing. A default state has no parts and an empty map, so it answers as a root without
// files.
struct VaskeronBundleSource::State {
    bool isFolder = false;
    QString folder;
    std::vector<Part> parts;
    // Each value indexes `parts` and then that reader's entries(), with no bounds check on use, so
    // the order of the parts must stay as it was when the map was built.
    QHash<QString, EntryAt> files;
    bool documentsListed = false;
    QStringList documentPaths;
    QHash<QString, QStringList> documentsByKey;
};

namespace {

// The buffer for files of a folder, 1,048,576 bytes; pieces of a ZIP entry come in the lengths its
// reader hands over.
constexpr qint64 kPiece = 1 << 20;

[[noreturn]] void unreadable() { throw StateError(QStringLiteral("vaskeron_bundle_file_unreadable")); }

// An entry that passed its check when the parts were opened and reads differently now: the part
// was changed or damaged on disk while the run went on.
[[noreturn]] void changedUnderTheRun(const QString& name, const QString& part)
{
    throw FormatError(QStringLiteral("The file ") + name + QStringLiteral(" in ") + part
                      + QStringLiteral(" changed or was damaged while it was being read. Send that part again and run "
                                       "this again."));
}

}  // namespace

VaskeronBundleSource::VaskeronBundleSource() : _state(std::make_shared<State>()) {}
VaskeronBundleSource::VaskeronBundleSource(std::shared_ptr<State> state) : _state(std::move(state)) {}
VaskeronBundleSource::~VaskeronBundleSource() = default;
VaskeronBundleSource::VaskeronBundleSource(const VaskeronBundleSource&) = default;
VaskeronBundleSource& VaskeronBundleSource::operator=(const VaskeronBundleSource&) = default;

// Whether the folder exists is not tested here; a wrong one shows later as files that are not
// found.
VaskeronBundleSource VaskeronBundleSource::folder(const QString& root)
{
    auto state = std::make_shared<State>();
    state->isFolder = true;
    state->folder = QDir::cleanPath(root);
    return VaskeronBundleSource(std::move(state));
}

VaskeronBundleSource VaskeronBundleSource::zipParts(std::vector<Part> parts, QHash<QString, EntryAt> files)
{
    auto state = std::make_shared<State>();
    state->parts = std::move(parts);
    state->files = std::move(files);
    return VaskeronBundleSource(std::move(state));
}

bool VaskeronBundleSource::isFile(const QString& name) const
{
    // In a folder the file system decides whether letter case matters; in parts the name must
    // equal the mapped one exactly.
    if (_state->isFolder)
        return QFileInfo(QDir(_state->folder).filePath(name)).isFile();
    return _state->files.contains(name);
}

std::optional<qint64> VaskeronBundleSource::fileSize(const QString& name) const
{
    if (_state->isFolder) {
        const QFileInfo info(QDir(_state->folder).filePath(name));
        return info.isFile() ? std::optional<qint64>(info.size()) : std::nullopt;
    }
    const auto it = _state->files.constFind(name);
    if (it == _state->files.constEnd())
        return std::nullopt;
    return qint64(_state->parts[it->part].reader->entries()[it->entry].uncompressedSize);
}

void VaskeronBundleSource::read(const QString& name, const std::function<bool(QByteArrayView piece)>& piece) const
{
    if (_state->isFolder) {
        QFile file(QDir(_state->folder).filePath(name));
        if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
            unreadable();
        SecureBuffer buffer(std::size_t{kPiece});
        for (;;) {
            const qint64 got = file.read(buffer.chars(), kPiece);
            if (got < 0)
                unreadable();
            // An empty file ends at the first read without `piece` being called, and a `piece`
            // that answers false ends the read without an error.
            if (got == 0 || !piece(QByteArrayView(buffer.constChars(), got)))
                return;
        }
    }
    // The folder branch leaves only by return or throw, so from here on the file is an entry.
    const auto it = _state->files.constFind(name);
    if (it == _state->files.constEnd())
        unreadable();
    const Part& part = _state->parts[it->part];
    const ZipArchiveReader::Entry& entry = part.reader->entries()[it->entry];
    std::optional<std::uint32_t> crc;
    try {
        crc = part.reader->extractWhile(
            entry, [&piece](const char* data, qint64 n) { return piece(QByteArrayView(data, n)); },
            qint64(entry.uncompressedSize));
    } catch (const FormatError&) {
        changedUnderTheRun(name, part.fileName);
    } catch (const StateError&) {
        unreadable();
    }
    if (crc && *crc != entry.crc32)
        changedUnderTheRun(name, part.fileName);
}

SecureBuffer VaskeronBundleSource::readAll(const QString& name, qint64 maxBytes) const
{
    const std::optional<qint64> size = fileSize(name);
    if (!size)
        unreadable();
    // Tested before the buffer is allocated, so an oversized file costs no memory.
    if (*size > maxBytes)
        throw FormatError(QStringLiteral("vaskeron_bundle_file_too_large"));
    SecureBuffer bytes{std::size_t(*size)};
    qint64 at = 0;
    read(name, [&](QByteArrayView piece) {
        // A file on disk that grew since its size was read is read no further than that size.
        const qint64 n = std::min<qint64>(piece.size(), *size - at);
        // With a size of 10 and 8 bytes copied, a piece of 5 gives only its first 2; `at` is then
        // 10 and the read stops.
        std::memcpy(bytes.chars() + at, piece.data(), std::size_t(n));
        at += n;
        return at < *size;
    });
    if (at != *size)
        unreadable();  // a file on disk cut short while it was read
    return bytes;
}

// Const, yet it fills the shared state on first use; later calls return at once, so files added to
// a folder afterwards are not seen.
void VaskeronBundleSource::indexDocuments() const
{
    State& s = *_state;
    if (s.documentsListed)
        return;
    s.documentsListed = true;
    if (s.isFolder) {
        const QString documents = QDir(s.folder).filePath(VaskeronBundleLayout::kDocumentsFolder);
        if (QFileInfo(documents).isDir()) {
            const QDir root(documents);
            // Without Hidden, names that begin with a dot on Unix would be missing from the
            // listing.
            QDirIterator it(documents, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext())
                s.documentPaths.append(root.relativeFilePath(it.next()));
        }
    } else {
        // In archive order: the parts in their order, each part's entries as its directory lists them.
        std::vector<std::pair<std::pair<int, int>, QString>> ordered;
        // The size test leaves out a bare "documents/" entry, which would give an empty relative
        // path.
        for (auto it = s.files.constBegin(); it != s.files.constEnd(); ++it)
            if (it.key().startsWith(kDocumentsPrefix) && it.key().size() > kDocumentsPrefix.size())
                ordered.push_back({{it->part, it->entry}, it.key().mid(kDocumentsPrefix.size())});
        // QHash iterates in no fixed order; sorting by part and then entry restores it, so (0, 7)
        // comes before (1, 2).
        std::sort(ordered.begin(), ordered.end());
        for (const auto& [at, relative] : ordered)
            s.documentPaths.append(relative);
    }
    for (const QString& relative : std::as_const(s.documentPaths))
        s.documentsByKey[VaskeronBundleLayout::bundlePathKey(relative)].append(relative);
}

// The reference points into the shared state and holds as long as some copy of this source lives.
const QStringList& VaskeronBundleSource::documentPaths() const
{
    indexDocuments();
    return _state->documentPaths;
}

std::optional<QString> VaskeronBundleSource::findDocument(QStringView path) const
{
    indexDocuments();
    const auto it = _state->documentsByKey.constFind(VaskeronBundleLayout::bundlePathKey(path));
    if (it == _state->documentsByKey.constEnd())
        return std::nullopt;
    QString relative = it->first();
    if (it->size() > 1) {
        // Several files share the key, so the path gets the key's cleaning except for the
        // lower-casing and must then equal one of them. A single file is taken whatever its case:
        // "p1/Scan.JPG" finds "P1/scan.jpg".
        relative = TextUtils::trim(path);
        relative.replace(u'\\', u'/');
        while (relative.startsWith(QStringLiteral("./")))
            relative.remove(0, 2);
        if (!it->contains(relative))
            return std::nullopt;
    }
    if (!StoragePathManager::isPathSafe(relative))
        return std::nullopt;
    if (_state->isFolder) {
        // The file found lies inside the folder, whatever its name holds.
        const QString documents = QDir::cleanPath(_state->folder + u'/' + VaskeronBundleLayout::kDocumentsFolder);
        // "P1/../../x" cleans to a path outside "documents" and is refused; the added slash keeps
        // a sibling such as "documents2" from passing as the folder itself.
        if (!QDir::cleanPath(documents + u'/' + relative).startsWith(documents + u'/'))
            return std::nullopt;
    }
    return relative;
}
