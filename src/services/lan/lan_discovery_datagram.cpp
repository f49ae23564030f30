/*
 * Writes and reads the six fields of a discovery datagram, joined by '|'. Encoding does not check
 * the ids; parsing is the strict side.
 */
#include "services/lan/lan_discovery_datagram.h"

#include <QList>

namespace {

const QByteArray kPrefix = QByteArrayLiteral("CLINIC_SYNC_V1");

// Ids are 1..128 printable ASCII characters without the separator or spaces.
bool isIdField(QByteArrayView field)
{
    if (field.isEmpty() || field.size() > 128)
        return false;
    // Bytes above 0x7f are refused whether char is signed (they are negative, so below 0x20) or
    // not.
    for (const char c : field)
        if (c <= 0x20 || c >= 0x7f || c == '|')
            return false;
    return true;
}

}  // namespace

QByteArray LanDiscoveryDatagram::encode() const
{
    return kPrefix + '|' + clinicGroupId.toLatin1() + '|' + primaryId.toLatin1() + '|' + localId.toLatin1() + '|'
           + QByteArray::number(tcpPort) + '|' + QByteArray::number(protocol);
}

std::optional<LanDiscoveryDatagram> LanDiscoveryDatagram::parse(QByteArrayView bytes)
{
    if (bytes.size() > MaxBytes)
        return std::nullopt;
    const QList<QByteArray> fields = bytes.toByteArray().split('|');
    // Empty fields are kept by the split, so a trailing '|' makes a seventh field and the datagram
    // is refused.
    if (fields.size() != 6 || fields[0] != kPrefix)
        return std::nullopt;
    for (int i = 1; i <= 3; ++i)
        if (!isIdField(fields[i]))
            return std::nullopt;
    bool portOk = false;
    const uint port = fields[4].toUInt(&portOk);
    // Writing the number back allows one spelling of a port: "08080" reads as 8080 but does not
    // match it.
    if (!portOk || port == 0 || port > 65535 || fields[4] != QByteArray::number(port))
        return std::nullopt;
    if (fields[5] != "1" && fields[5] != "2")
        return std::nullopt;
    LanDiscoveryDatagram d;
    d.clinicGroupId = QString::fromLatin1(fields[1]);
    d.primaryId = QString::fromLatin1(fields[2]);
    d.localId = QString::fromLatin1(fields[3]);
    d.tcpPort = quint16(port);
    d.protocol = fields[5].toInt();
    return d;
}
