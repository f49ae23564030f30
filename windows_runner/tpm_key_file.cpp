/*
 * Turns a key blob into a small owner-only file and back: a fixed marker, then the public and the
 * private part, each behind its length. The constructor checks the name before any path is built
 * from it, and nothing is cached, so each call looks at the disk afresh. Reading accepts only a
 * file that is used up exactly by the marker and the two parts. Symbolic links count as present
 * but are never read through.
 */
#include "tpm_key_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

#include <unistd.h>

namespace tessaro::security {

namespace {

constexpr char kMagic[] = "HVTPMK01";
// The array also holds a terminating zero, which is left out of the file.
constexpr qsizetype kMagicBytes = 8;
constexpr qint64 kMaximumFileBytes = 8192;

// The length goes first as two big-endian bytes: a part of 300 bytes is written as 01 2C and then
// its content.
void appendPart(QByteArray& out, const QByteArray& part)
{
    char length[2];
    qToBigEndian(quint16(part.size()), length);
    out.append(length, 2);
    out.append(part);
}

// Moves offset past the part it takes. With the marker ending at 8 and a public part of 90 bytes,
// offset goes to 10 and then to 100, where the private part's length begins.
bool takePart(const QByteArray& in, qsizetype& offset, QByteArray& part)
{
    if (offset + 2 > in.size())
        return false;
    const quint16 length = qFromBigEndian<quint16>(in.constData() + offset);
    offset += 2;
    // An empty part is refused, so a blob that was read has both parts.
    if (length == 0 || offset + length > in.size())
        return false;
    part = in.mid(offset, length);
    offset += length;
    return true;
}

}  // namespace

TpmKeyFile::TpmKeyFile(QString folder, QString keyName) : _folder(std::move(folder)), _keyName(std::move(keyName))
{
    if (!isUsableName(_keyName))
        throw Failure("key name is not usable as a file name");
}

bool TpmKeyFile::isUsableName(const QString& keyName) noexcept
{
    // Refusing a leading dot also rules out "." and "..".
    if (keyName.isEmpty() || keyName.size() > 128 || keyName.startsWith(u'.'))
        return false;
    for (QChar c : keyName) {
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.'
            || c == u'-' || c == u'_';
        if (!ok)
            return false;
    }
    return true;
}

QString TpmKeyFile::path() const
{
    return QDir(_folder).filePath(_keyName + QStringLiteral(".tpmkey"));
}

bool TpmKeyFile::exists() const
{
    // QFileInfo::exists follows links, so a link whose target is gone shows up only through
    // isSymLink.
    const QFileInfo info(path());
    return info.exists() || info.isSymLink();
}

std::optional<TpmKeyBlob> TpmKeyFile::read() const
{
    const QFileInfo info(path());
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    if (info.isSymLink() || !info.isFile())
        throw Failure("key file is not a regular file");
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaximumFileBytes)
        throw Failure("key file cannot be read");
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Failure("key file cannot be read");
    if (content.size() < kMagicBytes || QByteArrayView(content).first(kMagicBytes) != QByteArrayView(kMagic))
        throw Failure("key file is malformed");
    qsizetype offset = kMagicBytes;
    TpmKeyBlob blob;
    if (!takePart(content, offset, blob.publicArea) || !takePart(content, offset, blob.privateArea)
        || offset != content.size())
        throw Failure("key file is malformed");
    return blob;
}

void TpmKeyFile::write(const TpmKeyBlob& blob) const
{
    if (!QDir().mkpath(_folder))
        throw Failure("key folder cannot be created");
    QFile::setPermissions(_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QByteArray content(kMagic, kMagicBytes);
    appendPart(content, blob.publicArea);
    appendPart(content, blob.privateArea);
    // QSaveFile writes to a temporary file and renames it in commit, so a failure before that
    // leaves the earlier key file in place.
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly))
        throw Failure("key file cannot be written");
    // The permissions are narrowed before the first key byte is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(content) != content.size() || !file.commit())
        throw Failure("key file cannot be written");
}

bool TpmKeyFile::remove() const
{
    const QString filePath = path();
    const QFileInfo info(filePath);
    if (!info.exists() && !info.isSymLink())
        return false;
    // For a link only the link itself is deleted; overwriting would reach through it to the
    // target.
    if (info.isFile() && !info.isSymLink()) {
        // Overwritten before it is unlinked, so that the wrapped key does not linger
        // in the freed blocks (as far as the file system lets us).
        QFile file(filePath);
        if (file.open(QIODevice::ReadWrite)) {
            const QByteArray zeros(int(file.size()), '\0');
            file.write(zeros);
            // flush hands Qt's buffer to the system and fsync pushes it to the device, both before
            // the file is unlinked.
            file.flush();
            ::fsync(file.handle());
            file.close();
        }
    }
    if (!QFile::remove(filePath))
        throw Failure("key file cannot be deleted");
    return true;
}

}  // namespace tessaro::security
