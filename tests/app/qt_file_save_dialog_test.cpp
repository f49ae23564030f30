/*
 * Drives the save dialog from a worker thread while the test thread pumps events, with a polling
 * timer standing in for the user. One pick is accepted and must return the typed path, title and
 * filters; the other is rejected and must return no value. The timer has to be started before each
 * pick, because the pick waits for its answer.
 */
#include "app/qt_file_save_dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {
// Answers the next file dialog that opens: types `name` and accepts, or rejects.
void answerNextDialog(const QString& name, QString* seenTitle, QStringList* seenFilters)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    // Captures by copy, since the timer fires after this function has returned; the two out
    // pointers must therefore outlive the dialog.
    QObject::connect(timer, &QTimer::timeout, [=] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        timer->stop();
        timer->deleteLater();
        *seenTitle = dialog->windowTitle();
        *seenFilters = dialog->nameFilters();
        if (name.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->selectFile(name);
        // accept() is protected in QFileDialog, so it is called by name as a slot.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    timer->start();
}

TEST(QtFileSaveDialog, AsksOnTheUiThreadAlsoFromAWorker)
{
    QTemporaryDir dir;
    const QString chosen = dir.path() + QStringLiteral("/record.zip");
    QString title;
    QStringList filters;
    answerNextDialog(chosen, &title, &filters);

    std::optional<QString> answer;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        QtFileSaveDialog dialog;
        answer = dialog.pickSavePath(QStringLiteral("Save record copy"), QStringLiteral("record.zip"),
                                     ClinicalFileSaveDialog::FileType::custom, {QStringLiteral("zip")}, nullptr);
        done = true;
    });
    // Joining straight away would hang: the worker waits for a dialog that needs this thread's
    // events.
    while (!done)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(answer, chosen);
    EXPECT_EQ(title, QStringLiteral("Save record copy"));
    EXPECT_EQ(filters, QStringList({QStringLiteral("*.zip")}));

    answerNextDialog(QString(), &title, &filters);
    QtFileSaveDialog dialog;
    EXPECT_EQ(dialog.pickSavePath(QStringLiteral("Save"), QStringLiteral("r"), ClinicalFileSaveDialog::FileType::any, {},
                                  nullptr),
              std::nullopt);
}
}  // namespace
