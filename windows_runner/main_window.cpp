/*
 * Builds the window and passes worker wake events on to the channel they belong to. The
 * constructor attaches the messenger before creating the channels on it, and closing or
 * destruction takes the channels down before the messenger is detached. Events other than the two
 * wake events go to the Qt base class.
 */
#include "main_window.h"

#include "device_crypto_channel.h"
#include "device_crypto_environment.h"
#include "document_ocr_channel.h"
#include "in_process_messenger.h"
#include "native_reply_queue.h"

#include <QCloseEvent>

MainWindow::MainWindow(QWidget* parent) : MainWindow(tessaro::security::DeviceCryptoEnvironment::forThisUser(), parent) {}

MainWindow::MainWindow(std::shared_ptr<const tessaro::security::DeviceCryptoEnvironment> environment, QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Halvyra"));
    move(kLogicalX, kLogicalY);
    resize(kLogicalWidth, kLogicalHeight);
    _messenger = new InProcessMessenger(this);
    NativeMessenger::attach(this, _messenger);
    _deviceCrypto = tessaro::security::DeviceCryptoChannel::create(_messenger, this, std::move(environment));
    _ocr = tessaro::ocr::DocumentOcrChannel::create(_messenger, this);
}

MainWindow::~MainWindow()
{
    // Members would otherwise outlive this body, and the channels have to go before the messenger
    // is detached.
    releaseChannels();
    NativeMessenger::attach(this, nullptr);
}

// Runs again when a closed window is destroyed; resetting an empty pointer does nothing.
void MainWindow::releaseChannels()
{
    _ocr.reset();
    _deviceCrypto.reset();
}

bool MainWindow::event(QEvent* event)
{
    // Answered (and consumed) also when the channel is already gone.
    if (event->type() == NativeReplyQueue::kDeviceKeyWakeEvent) {
        if (_deviceCrypto)
            _deviceCrypto->drainReplies();
        return true;
    }
    if (event->type() == NativeReplyQueue::kOcrWakeEvent) {
        if (_ocr)
            _ocr->drainReplies();
        return true;
    }
    return QMainWindow::event(event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    // A refused close leaves the window open, so its channels must keep working.
    if (event->isAccepted())
        releaseChannels();
}
