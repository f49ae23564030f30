#pragma once

#include "services/lan/lan_connection.h"

#include <map>
#include <memory>
#include <vector>

// The LAN engine's connections by id, and what it asks of them as a whole: how many are
// sessions, how many handshakes others hold open here, whom a discovered device is already
// connected to, and which unfinished connection gives up its place to a new one. Used on the
// engine's network thread.
class LanConnectionTable {
public:
    using Map = std::map<quint64, std::unique_ptr<LanConnection>>;

    LanConnection* find(quint64 id) const;
    void add(std::unique_ptr<LanConnection> connection);
    // The connection taken out of the table, or none.
    std::unique_ptr<LanConnection> take(quint64 id);
    bool empty() const { return _connections.empty(); }
    LanConnection* first() const { return _connections.begin()->second.get(); }
    const Map& all() const { return _connections; }

    // Sealed sessions, and connections another host opened that have not finished the handshake.
    int sessionCount() const;
    int unauthenticatedCount() const;
    // Connections this device opened that have not finished the handshake.
    int outgoingHandshakes() const;
    // Whether a connection is open, or being opened, to the device with this registry id.
    bool knowsPrimary(const QString& primaryId) const;
    // The ids of the sealed sessions (with at least `minProtocol`), in id order.
    std::vector<quint64> sessionIds(int minProtocol = 0) const;

    // Whether an incoming connection from `address` may be taken: not when that address holds
    // `perAddress` unfinished handshakes; when `limit` of them are held in all, the oldest
    // unfinished connection of the address holding the most is to be closed to make room
    // (`displaced`). Only connections this device did not open count: what another host holds
    // open here never takes the place of an established session or of another host's handshake.
    struct Admission {
        bool admitted = false;
        LanConnection* displaced = nullptr;
    };
    Admission admitUnauthenticated(const QHostAddress& address, int perAddress, int limit) const;

private:
    Map _connections;
};
