#include "tpm_target.h"

#include <QFileInfo>
#include <QtGlobal>

namespace tessaro::security {

TpmTarget TpmTarget::fromProcessEnvironment()
{
    const QByteArray port = qgetenv(kSimulatorPortVariable);
    if (!port.isEmpty()) {
        bool ok = false;
        const uint value = port.toUInt(&ok);
        // The text must be a plain decimal port with room for the control port above it.
        if (ok && value >= 1 && value <= 65534 && QByteArray::number(value) == port)
            return simulator(quint16(value));
        return none();
    }
    const QString path = QString::fromLatin1(kDevicePath);
    if (QFileInfo::exists(path))
        return device(path);
    return none();
}

}  // namespace tessaro::security
