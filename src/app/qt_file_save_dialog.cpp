/*
 * Asks where to save a file through Qt's dialog, on the UI thread whichever thread the caller is
 * on, and returns the chosen path or nothing when the dialog is cancelled.
 */
#include "app/qt_file_save_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>

QString QtFileSaveDialog::nameFilter(FileType fileType, const QStringList& allowedExtensions)
{
    // An empty filter makes the dialog show every file.
    if (fileType == FileType::any || allowedExtensions.isEmpty())
        return QString();
    QStringList patterns;
    for (const QString& extension : allowedExtensions)
        patterns.append(QStringLiteral("*.") + extension);
    return patterns.join(u' ');
}

std::optional<QString> QtFileSaveDialog::pickSavePath(const QString& dialogTitle, const QString& suggestedFileName,
                                                      FileType fileType, const QStringList& allowedExtensions,
                                                      const QByteArray*)
{
    const auto ask = [&]() -> std::optional<QString> {
        // The person's Documents folder, or their home folder where there is none (the dialog
        // would otherwise open wherever the program was started from).
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // Qt may name a Documents folder that does not exist on disk, so the folder itself is
        // checked too.
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            folder = QDir::homePath();
        const QString start = folder + u'/' + suggestedFileName;
        const QString chosen = QFileDialog::getSaveFileName(QApplication::activeWindow(), dialogTitle, start,
                                                            nameFilter(fileType, allowedExtensions));
        if (chosen.isEmpty())
            return std::nullopt;
        return chosen;
    };
    // Must be tested first: a blocking queued call made from the UI thread to itself would
    // deadlock.
    if (QThread::currentThread() == qApp->thread())
        return ask();
    std::optional<QString> answer;
    // Capturing locals by reference holds here because the caller is blocked until the lambda has
    // finished.
    QMetaObject::invokeMethod(qApp, [&] { answer = ask(); }, Qt::BlockingQueuedConnection);
    return answer;
}
