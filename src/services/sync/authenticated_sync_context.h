#pragma once

#include "runtime/instant.h"
#include "services/sync/sync_epoch_unit.h"
#include "services/sync/sync_transport.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class SyncAdmissionPeerRegistry;

// Who delivered one inbound message and under which tenant binding: built by the transport
// for each message from the current tenant binding and the current admission roster, and
// immutable afterwards.
class AuthenticatedSyncContext {
public:
    struct Fields {
        SyncTransport transport = SyncTransport::lan;
        QString primaryTenantNamespace;
        // The accepted alias namespaces; the primary need not be among them.
        QStringList acceptedTenantNamespaces;
        // The device whose authenticated session delivered the message.
        std::optional<QString> authenticatedPeerDeviceId;
        // A stable reference of the delivering object when there is no peer (a Drive file id).
        std::optional<QString> sourceReference;
        std::optional<Instant> sourceTimestamp;
        std::optional<Instant> authenticatedReceiveTime;
        SyncEpochUnit legacyEpochUnit = SyncEpochUnit::milliseconds;
        std::shared_ptr<const SyncAdmissionPeerRegistry> admissionRegistry;
    };

    // ArgumentError "admissionRegistry" ("A roster is required.") without a roster.
    explicit AuthenticatedSyncContext(Fields fields);

    SyncTransport transport() const { return _f.transport; }
    const QString& primaryTenantNamespace() const { return _f.primaryTenantNamespace; }
    const QStringList& acceptedTenantNamespaces() const { return _f.acceptedTenantNamespaces; }
    const std::optional<QString>& authenticatedPeerDeviceId() const { return _f.authenticatedPeerDeviceId; }
    const std::optional<QString>& sourceReference() const { return _f.sourceReference; }
    const std::optional<Instant>& sourceTimestamp() const { return _f.sourceTimestamp; }
    const std::optional<Instant>& authenticatedReceiveTime() const { return _f.authenticatedReceiveTime; }
    SyncEpochUnit legacyEpochUnit() const { return _f.legacyEpochUnit; }
    const SyncAdmissionPeerRegistry& admissionRegistry() const { return *_f.admissionRegistry; }

private:
    Fields _f;
};
