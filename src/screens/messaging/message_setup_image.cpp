/*
 * Keeps a picked picture in a file of its own until the setup is saved. stagePick decodes the
 * chosen file, shrinks it or copies its bytes, and writes it under the marked name. commit then
 * moves a pick to the saved name, while discard deletes it. Both ask isPick first, so a path
 * without the mark passes through untouched. The object holds just the folder and base name, so
 * whether a pick is pending can be read from the path alone.
 */
#include "screens/messaging/message_setup_image.h"

#include "runtime/state_error.h"
#include "theme/clinical_colors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

namespace {

// Stands between base name and extension; isPick looks for it and commit cuts it out by length.
const QString kPickMark = QStringLiteral(".picked");
constexpr int kLargestSide = 800;
constexpr int kQuality = 85;

// QSaveFile writes to a temporary file and renames it on commit, so after a failed or short write
// the previous target is still whole.
void writeWhole(const QString& target, const QByteArray& bytes)
{
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw StateError(QStringLiteral("setup_image_not_written"));
}

}  // namespace

MessageSetupImage::MessageSetupImage(QString folder, QString baseName) : _folder(std::move(folder)), _base(std::move(baseName)) {}

QString MessageSetupImage::stagePick(const QString& source, const QString& dataRoot) const
{
    QImageReader reader(source);
    reader.setAutoTransform(true);
    // Asked before read(), because the reader answers an empty format once the image has been
    // consumed.
    const QByteArray format = reader.format();
    QImage image = reader.read();
    if (image.isNull())
        throw StateError(QStringLiteral("setup_image_unreadable"));
    const QString folder = QDir(dataRoot).filePath(_folder);
    if (!QDir().mkpath(folder))
        throw StateError(QStringLiteral("setup_image_folder_unavailable"));
    const QString suffix = QFileInfo(source).suffix();
    // With base "logo", "Photo.JPG" becomes "logo.picked.JPG"; a source without a suffix becomes
    // "logo.picked".
    const QString target = QDir(folder).filePath(_base + kPickMark + (suffix.isEmpty() ? QString() : u'.' + suffix));
    const bool larger = image.width() > kLargestSide || image.height() > kLargestSide;
    // 1600 by 1200 becomes 800 by 600; a side of exactly 800 is not larger and takes the byte copy
    // below.
    if (larger && QImageWriter::supportedImageFormats().contains(format)) {
        image = image.scaled(kLargestSide, kLargestSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QSaveFile out(target);
        QImageWriter writer(&out, format);
        writer.setQuality(kQuality);
        if (!out.open(QIODevice::WriteOnly) || !writer.write(image) || !out.commit())
            throw StateError(QStringLiteral("setup_image_not_written"));
        return target;
    }
    // Small enough, or a format this desktop reads but cannot write: the file as it is.
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("setup_image_unreadable"));
    writeWhole(target, in.readAll());
    return target;
}

bool MessageSetupImage::isPick(const QString& path) const
{
    // Compares the parent directory's name alone, so no data root is needed, but _folder has to be
    // a single directory name.
    const QFileInfo info(path);
    return info.fileName().startsWith(_base + kPickMark) && info.dir().dirName() == _folder;
}

QString MessageSetupImage::commit(const QString& path) const
{
    if (!isPick(path))
        return path;
    const QFileInfo info(path);
    // "logo.picked.png" loses 4 + 7 characters, which leaves ".png" and the target "logo.png".
    const QString extension = info.fileName().mid(_base.size() + kPickMark.size());
    const QString target = info.dir().filePath(_base + extension);
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("setup_image_not_written"));
    writeWhole(target, in.readAll());
    // Closed first, since Windows does not delete an open file. The pick goes only after the saved
    // copy is complete, so a throw above keeps it.
    in.close();
    QFile::remove(path);
    return target;
}

void MessageSetupImage::discard(const std::optional<QString>& path) const
{
    if (path && isPick(*path))
        QFile::remove(*path);
}

QWidget* MessageSetupImage::preview(const std::optional<QString>& path, ClinicalIcon fallback, int size)
{
    auto* frame = new QLabel;
    frame->setFixedSize(size, size);
    frame->setObjectName(QStringLiteral("setup-image-preview"));
    QImage image;
    if (path && QFileInfo::exists(*path))
        image.load(*path);
    if (!image.isNull()) {
        const qreal ratio = frame->devicePixelRatioF();
        // Sized in device pixels but painted in logical ones: size 96 at ratio 2 gives 192 by 192
        // pixels.
        QPixmap round(QSize(size, size) * ratio);
        round.setDevicePixelRatio(ratio);
        round.fill(Qt::transparent);
        QPainter painter(&round);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath circle;
        circle.addEllipse(QRectF(0, 0, size, size));
        painter.setClipPath(circle);
        // Fills the square and crops the overhang evenly: 400 by 200 at size 96, ratio 1, becomes
        // 192 by 96, and the source starts at x = 48.
        const QImage scaled = image.scaled(QSize(size, size) * ratio, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        painter.drawImage(QRectF(0, 0, size, size), scaled,
                          QRectF((scaled.width() - size * ratio) / 2, (scaled.height() - size * ratio) / 2, size * ratio, size * ratio));
        painter.end();
        frame->setPixmap(round);
        frame->setProperty("showsImage", true);
        return frame;
    }
    frame->setProperty("showsImage", false);
    auto* icon = new ClinicalIconView(fallback, size / 2.0, [](const ClinicalColors& c) { return c.inkMuted; }, frame);
    icon->setObjectName(QStringLiteral("setup-image-fallback"));
    // A quarter of the side centres an icon of half the side: 48 at offset 24 in a frame of 96.
    icon->move(size / 4, size / 4);
    return frame;
}
