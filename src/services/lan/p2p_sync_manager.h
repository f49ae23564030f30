#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class ClinicalTransportAuthorization;
class LanSyncLink;

// The LAN facade: starts the clinic's LAN sync service once under the transport authorization
// in force, and sends discovery and sync pulses only while an authorization is current. With no
// LAN sync service (`link` null) it starts, discovers and reaches no device, and says so: a
// broadcast answers 0. Thread-safe.
class P2PSyncManager {
public:
    using LocalTime = std::function<QString()>;  // local ISO-8601 text for the message stamp

    P2PSyncManager(ClinicalTransportAuthorization& authorization, std::shared_ptr<LanSyncLink> link, LocalTime localTime);

    // Starts LAN sync once for the group under the current authorization; fails (after
    // disposing) when there is none or when it changed while starting.
    void initialize(const QString& clinicGroupId);
    void dispose();
    bool isInitialized() const;

    // One discovery broadcast when an authorization is current; otherwise nothing.
    void triggerDiscovery();
    // A "SYNC_EVENT" message with the event type, a copy of the payload and the local time to
    // every connected peer when an authorization is current; answers how many peers it reached.
    int broadcastUpdate(const QString& eventType, const JsonObject& payload);

    // The message a broadcast sends (exposed for its tests).
    static JsonObject syncEventMessage(const QString& eventType, const JsonObject& payload, const QString& timestamp);

private:
    bool authorizationCurrent() const;

    ClinicalTransportAuthorization& _authorization;
    std::shared_ptr<LanSyncLink> _link;
    LocalTime _localTime;
    mutable std::mutex _mutex;
    std::optional<QString> _scope;
};
