#pragma once

#include "storage/sql_value.h"

#include <QList>
#include <QString>
#include <optional>

class Database;
class LocalDbService;

// Repairs what an interrupted sync state bootstrap left behind for one tenant namespace, in one
// transaction: dirty markers nothing backs are removed, verifiable legacy manifest entries (of
// bootstraps that kept no owner token) go to the sync quarantine with their traces cleared,
// and every owner token no running bootstrap holds either has its events released to
// "pending" (it left evidence of a completed run) or discarded. Answers the events released.
// Legacy manifest rows and owner tokens are taken in bounded pages, all of them in every run,
// so that rows that stay behind never hide newer ones.
class LocalDbStrandedOutbox {
public:
    explicit LocalDbStrandedOutbox(LocalDbService& service) : _service(service) {}

    int reconcile(Database& db, const std::optional<QString>& stagedTenantNamespace);

    // One legacy manifest row joined to its outbox row (outbox columns null when none joined).
    struct LegacyManifestRow {
        SqlValue ordinal, eventId, action, entityType, entityId, payload, baselineStateEventId, version, sourceDeviceId;
        SqlValue outboxRowId, outboxPayloadHash;
        bool joined() const { return !outboxRowId.isNull(); }
    };
    // True only when the row proves its own event identity; never throws.
    static bool legacyBootstrapManifestIdentityIsValid(const LegacyManifestRow& row, const QString& targetNamespace);

    // Consecutive sublists of at most 900 values, in order (for IN lists of one placeholder each).
    static QList<QList<SqlValue>> chunked(const QList<SqlValue>& values);

    static constexpr int kLegacyBatch = 128;

private:
    int reconcileInTransaction(Database& tx, const std::optional<QString>& staged);
    void legacyManifestPass(Database& tx, const QString& bound, const QString& target);
    int ownerTokenPass(Database& tx, const QString& target);

    LocalDbService& _service;
};
