#pragma once

#include "services/media/media_restore_publication.h"

#include <QByteArrayView>
#include <QString>
#include <functional>
#include <optional>

// A media file received from outside (a peer's "MEDIA_SYNC", a Drive restore) on its way to its
// final path. The bytes (sealed for a sealed path) are written and flushed to the sibling
// "<final>.incoming-<microseconds>-<n>" when the object is made; the file reaches its final
// path only through publication(), whose callback the deciding transaction runs: the file it
// replaces is first kept linked as "<final>.incoming-<...>.kept", the sibling is renamed over
// the final path, and the kept file is removed only once the transaction has committed (settle)
// or put back when it has not (undo); a final path that had no file gets a ".absent" marker in
// its place, so that a crash before the commit removes the new file. The sibling is removed when the object goes, on every
// path. resolveLeftovers() settles what a crash left: kept originals whose replacement never
// committed go back, temporary siblings are removed.
class IncomingMediaFile {
public:
    IncomingMediaFile(QString finalFile, QString relativePath, QByteArrayView plaintext);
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

    // A hook run at the named steps of a publication ("incoming_written", "incoming_renamed"),
    // for tests that stop the process there.
    static void setStepHook(std::function<void(const QString& step)> hook);

    // Below `root`: every temporary sibling is removed; a kept original is put back unless
    // `committed(finalFile)` says the replacement it made room for was committed, in which case
    // it is removed. Returns how many leftovers were resolved.
    static int resolveLeftovers(const QString& root, const std::function<bool(const QString& finalFile)>& committed);
    static bool isLeftoverName(QStringView fileName);

private:
    QString _final;
    QString _relative;
    QString _temporary;
    QString _kept;
    QString _absent;
};
