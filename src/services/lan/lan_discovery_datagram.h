#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The LAN discovery datagram: "CLINIC_SYNC_V1|<clinic group id>|<primary id>|<local id>|<tcp
// port>|<protocol>", ASCII, at most 512 bytes. It carries no secret and nothing in it is
// trusted: a valid one only prompts a connection whose handshake decides everything.
struct LanDiscoveryDatagram {
    static constexpr qsizetype MaxBytes = 512;

    QString clinicGroupId;
    QString primaryId;
    QString localId;
    quint16 tcpPort = 0;
    int protocol = 2;

    QByteArray encode() const;
    // Nothing for a datagram of any other shape (wrong prefix, field count, characters, port).
    static std::optional<LanDiscoveryDatagram> parse(QByteArrayView bytes);
};
