#pragma once

#include <QString>

namespace tessaro::security {

// Which TPM 2.0 the device-key code talks to. A real TPM is reached through the
// kernel's resource manager (/dev/tpmrm0). A software TPM (swtpm) on loopback is used
// only when the process is pointed at one on purpose, by setting
// HALVYRA_TPM_SIMULATOR_PORT to its command port (its control port is the next one);
// only then is the presence prompt allowed a scripted answer. Anything else is no TPM.
class TpmTarget {
public:
    enum class Kind { none, device, simulator };
    static constexpr const char* kSimulatorPortVariable = "HALVYRA_TPM_SIMULATOR_PORT";
    static constexpr const char* kDevicePath = "/dev/tpmrm0";

    static TpmTarget none() { return TpmTarget(Kind::none, {}, 0); }
    static TpmTarget device(QString path) { return TpmTarget(Kind::device, std::move(path), 0); }
    static TpmTarget simulator(quint16 port) { return TpmTarget(Kind::simulator, {}, port); }
    // The simulator named by the environment, else the resource manager's device when
    // it exists, else none.
    static TpmTarget fromProcessEnvironment();

    Kind kind() const noexcept { return _kind; }
    bool exists() const noexcept { return _kind != Kind::none; }
    // Keys held by this TPM count as hardware-backed: a real TPM, or the simulator a
    // test chose on purpose.
    bool hardwareBacked() const noexcept { return _kind != Kind::none; }
    const QString& devicePath() const noexcept { return _devicePath; }
    quint16 simulatorPort() const noexcept { return _port; }

private:
    TpmTarget(Kind kind, QString devicePath, quint16 port) : _kind(kind), _devicePath(std::move(devicePath)), _port(port) {}

    Kind _kind;
    QString _devicePath;
    quint16 _port;
};

}  // namespace tessaro::security
