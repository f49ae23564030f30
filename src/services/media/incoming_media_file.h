#pragma once

#include "services/media/media_restore_publication.h"

#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A media file received from outside (a peer's "MEDIA_SYNC", a Drive restore) on its way to its
// final path. The bytes (sealed for a sealed path) are written and flushed to the sibling
// "<final>.incoming-<microseconds>-<n>" when the object is made (or written, and flushed later
// with others by flushTogether); the file reaches its final
// path only through publication(), whose callback the deciding transaction runs: the file it
// replaces is first kept linked as "<final>.incoming-<...>.kept", the sibling is renamed over
// the final path, and the kept file is removed only once the transaction has committed (settle)
// or put back when it has not (undo); a final path that had no file gets a ".absent" marker in
// its place, so that a crash before the commit removes the new file. The sibling is removed when the object goes, on every
// path. resolveLeftovers() settles what a crash left: kept originals whose replacement never
// committed go back, temporary siblings are removed.
//
// Several files published in one transaction are put in place by placeTogether: every kept
// link or marker first, one flush of their folders, every rename, and one flush of the folders
// again, each round's flushes issued together; each publication's undo and settle then apply
// to its own file.
class IncomingMediaFile {
public:
    enum class Flush { now, later };

    // With Flush::later the bytes are written but not yet flushed: flushTogether must have
    // flushed the file before it is put in place.
    IncomingMediaFile(QString finalFile, QString relativePath, QByteArrayView plaintext, Flush flush = Flush::now);
    ~IncomingMediaFile();
    IncomingMediaFile(const IncomingMediaFile&) = delete;
    IncomingMediaFile& operator=(const IncomingMediaFile&) = delete;

    const QString& temporaryFile() const { return _temporary; }
    const QString& finalFile() const { return _final; }
    // The sealed hash of the written sibling (none for an unsealed path).
    std::optional<QString> sealedHash() const;
    // The publication that moves the file into place, then runs `afterPlace` (also inside the
    // transaction). With `place` false the final file is left as it is (it already holds the
    // content) and only `afterPlace` runs.
    MediaRestorePublication publication(std::optional<QString> sealedHash, std::function<void()> afterPlace,
                                        bool place = true);

    // Flushes the written bytes of several files at once; one result per file (false: its bytes
    // may not be on the disk, and the file must not be put in place).
    static std::vector<bool> flushTogether(const std::vector<IncomingMediaFile*>& files);
    // Puts several files in place inside the caller's transaction (see above). Throws StateError
    // "clinical_media_write_failed" when a link, marker or rename fails; what was done is put
    // back by each publication's undo.
    static void placeTogether(const std::vector<IncomingMediaFile*>& files);

    // A hook run at the named steps of a publication ("incoming_written", "incoming_renamed"),
    // for tests that stop the process there.
    static void setStepHook(std::function<void(const QString& step)> hook);

    // Below `root`: every temporary sibling is removed; a kept original is put back unless
    // `committed(finalFile)` says the replacement it made room for was committed, in which case
    // it is removed. The files of incoming media this process is still writing or publishing
    // are no leftovers and are left alone. Returns how many leftovers were resolved.
    static int resolveLeftovers(const QString& root, const std::function<bool(const QString& finalFile)>& committed);
    static bool isLeftoverName(QStringView fileName);

private:
    struct Placement;

    QString _final;
    QString _relative;
    QString _temporary;
    std::shared_ptr<Placement> _placement;
};
