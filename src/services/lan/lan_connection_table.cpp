/*
 * Owns the connections in a map ordered by id and answers each question by walking it, so that no
 * counter has to follow a connection's changes of state. Pointers it hands out stay the table's
 * own and end with the entry, except that `take` passes the ownership on.
 */
#include "services/lan/lan_connection_table.h"

#include <algorithm>

LanConnection* LanConnectionTable::find(quint64 id) const
{
    const auto it = _connections.find(id);
    return it == _connections.end() ? nullptr : it->second.get();
}

void LanConnectionTable::add(std::unique_ptr<LanConnection> connection)
{
    const quint64 id = connection->id;
    // An id already in the table keeps its connection; the new one is destroyed on return.
    _connections.emplace(id, std::move(connection));
}

std::unique_ptr<LanConnection> LanConnectionTable::take(quint64 id)
{
    const auto it = _connections.find(id);
    if (it == _connections.end())
        return nullptr;
    std::unique_ptr<LanConnection> owned = std::move(it->second);
    _connections.erase(it);
    return owned;
}

int LanConnectionTable::sessionCount() const
{
    int n = 0;
    for (const auto& [id, c] : _connections)
        n += c->isSession() ? 1 : 0;
    return n;
}

int LanConnectionTable::unauthenticatedCount() const
{
    int n = 0;
    for (const auto& [id, c] : _connections)
        n += !c->isSession() && !c->initiator ? 1 : 0;
    return n;
}

int LanConnectionTable::outgoingHandshakes() const
{
    int n = 0;
    for (const auto& [id, c] : _connections)
        n += c->initiator && !c->isSession() ? 1 : 0;
    return n;
}

bool LanConnectionTable::knowsPrimary(const QString& primaryId) const
{
    return std::any_of(_connections.begin(), _connections.end(), [&](const auto& entry) {
        return entry.second->expectedPrimary == primaryId || entry.second->theirs.deviceId == primaryId;
    });
}

std::vector<quint64> LanConnectionTable::sessionIds(int minProtocol) const
{
    std::vector<quint64> ids;
    for (const auto& [id, c] : _connections)
        if (c->isSession() && c->theirs.protocol >= minProtocol)
            ids.push_back(id);
    return ids;
}

LanConnectionTable::Admission LanConnectionTable::admitUnauthenticated(const QHostAddress& address, int perAddress,
                                                                       int limit) const
{
    const QString key = address.toString();
    std::map<QString, std::vector<LanConnection*>> byAddress;
    int total = 0;
    for (const auto& [id, c] : _connections) {
        if (c->initiator || c->isSession())
            continue;
        byAddress[c->address.toString()].push_back(c.get());
        ++total;
    }
    // The address's own share is checked first, so one that has used it up is refused even while
    // there is room. Both limits count as at least one.
    const auto own = byAddress.find(key);
    if (own != byAddress.end() && int(own->second.size()) >= std::max(1, perAddress))
        return {};
    if (total < std::max(1, limit))
        return {true, nullptr};
    // Full: the address holding the most gives up its oldest.
    const std::vector<LanConnection*>* crowded = nullptr;
    // Here at least one connection is held, so `crowded` is set. With a limit of 4, three held by
    // A and one by B, a newcomer C displaces A's oldest. On a tie the address first in text order
    // gives way.
    for (const auto& [addr, list] : byAddress)
        if (!crowded || list.size() > crowded->size())
            crowded = &list;
    LanConnection* oldest = nullptr;
    for (LanConnection* c : *crowded)
        if (!oldest || c->openedMs < oldest->openedMs || (c->openedMs == oldest->openedMs && c->id < oldest->id))
            oldest = c;
    // Only named here: closing it and taking it out is left to the caller.
    return {true, oldest};
}
