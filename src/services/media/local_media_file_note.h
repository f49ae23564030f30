#pragma once

#include <QByteArray>
#include <QString>

// What a Drive restore found at its local file before it wrote the restored copy beside it. The
// copy is put in place only while the file is still so, checked under the file's publication lock.
struct LocalMediaFileNote {
    enum class Kind {
        missing,
        shortContent,  // empty, or a sealed file cut short: `content` is the whole file
        current,       // already holds the restored bytes (`contentHash`): published without a rename
        publication,   // this device's recorded, committed publication of the path (`sealHash`)
    };
    Kind kind = Kind::missing;
    QByteArray content;
    QString contentHash;
    QString sealHash;
};
