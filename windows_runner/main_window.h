#pragma once

#include <QMainWindow>
#include <memory>

class InProcessMessenger;

namespace tessaro::ocr {
class DocumentOcrChannel;
}
namespace tessaro::security {
class DeviceCryptoChannel;
struct DeviceCryptoEnvironment;
}  // namespace tessaro::security

// The program's main window: 1280 by 720 logical pixels at (10, 10) (Qt scales logical
// pixels by the screen's DPI), titled "Halvyra". It owns the messenger the application
// talks through (attached to the window, see NativeMessenger::of) and the program's two
// channels, created in this order: device keys, then OCR. Their workers wake the
// window with the channels' events, and the window drains the channel's replies on the
// UI thread. Closing the window releases the OCR channel, then the device-key channel
// (calls still running on workers then stay unanswered), and then the application's
// widgets go with the window.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kLogicalWidth = 1280;
    static constexpr int kLogicalHeight = 720;
    static constexpr int kLogicalX = 10;
    static constexpr int kLogicalY = 10;

    explicit MainWindow(QWidget* parent = nullptr);
    MainWindow(std::shared_ptr<const tessaro::security::DeviceCryptoEnvironment> environment, QWidget* parent = nullptr);
    ~MainWindow() override;

    InProcessMessenger* messenger() const noexcept { return _messenger; }
    bool hasChannels() const noexcept { return _deviceCrypto || _ocr; }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void releaseChannels();

    InProcessMessenger* _messenger = nullptr;
    std::shared_ptr<tessaro::security::DeviceCryptoChannel> _deviceCrypto;
    std::shared_ptr<tessaro::ocr::DocumentOcrChannel> _ocr;
};
