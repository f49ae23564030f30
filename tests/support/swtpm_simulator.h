#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>

// A software TPM (Debian's swtpm) started by a test on loopback, with a fresh state
// folder of its own, on two consecutive free ports of 127.0.0.1 (the TSS's swtpm
// transport takes the control port as the command port + 1). It is ready when both
// ports answer; a start that loses its ports to another process is retried on others.
// swtpm ends with the object (and with the test process).
class SwtpmSimulator {
public:
    // Null when swtpm is not installed or does not start; whyNot says which.
    static std::unique_ptr<SwtpmSimulator> start(QString* whyNot = nullptr);
    ~SwtpmSimulator();
    SwtpmSimulator(const SwtpmSimulator&) = delete;
    SwtpmSimulator& operator=(const SwtpmSimulator&) = delete;

    quint16 port() const noexcept { return _port; }
    // Stops it early (a TPM that has gone away).
    void stop();

private:
    SwtpmSimulator() = default;

    QTemporaryDir _state;
    quint16 _port = 0;
    int _pid = -1;
};
