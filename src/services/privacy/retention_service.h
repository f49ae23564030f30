#pragma once

#include "services/clinic_users/clinic_role.h"
#include "services/local_record_context.h"
#include "services/privacy/retention.h"
#include "services/security/high_risk_action_kind.h"
#include "services/sync/sync_stored_row.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Database;
class LocalDbService;
struct PrivilegedActionGrant;

// The clinic's retention policy (device setting "retention_policy"), each patient's retention
// status and the records whose retention has run out. Nothing here deletes anything. Every
// call blocks on the database: screens call it off the UI thread.
class RetentionService {
public:
    struct Backend {
        // The open clinic database, or null.
        std::function<std::shared_ptr<Database>()> database;
        std::function<std::optional<QString>(const QString& key)> getSetting;
        std::function<void(const QString& key, const QString& value)> saveSetting;
        std::function<bool(ClinicCapability)> can;
        // PrivilegedActionGuard::consume; throws its refusal.
        std::function<void(const PrivilegedActionGrant&, HighRiskActionKind, const QByteArray& digest)> consume;
        // The access log (action, entity id, entity type); throws when it cannot be written.
        std::function<void(const QString& action, const QString& entityId, const QString& entityType)> appendAccessLog;
        // The accepted tenant namespaces of the authenticated sync tenant binding.
        std::function<QStringList()> acceptedTenantNamespaces;
        // The patient upsert inside the caller's transaction, under the binding.
        std::function<bool(const SyncStoredRow& row, const LocalWriteBinding& binding, Database& transaction)> upsertPatient;
        // Today (UTC calendar date).
        std::function<QDate()> today;
    };

    explicit RetentionService(Backend backend);

    // Over the process's database service (LocalDbService, ClinicUserStore, PrivilegedActionGuard).
    static Backend processBackend();
    // The same over one database service (the staff roster and the guard stay the process's).
    static Backend backendFor(LocalDbService& service);

    RetentionPolicy policy() const;
    // RetentionPolicyChangeDenied("administrator_required") without the capability; the
    // guard's refusal when the grant does not match; nothing is written then.
    void savePolicy(const RetentionPolicy& policy, const PrivilegedActionGrant& grant);
    // SHA-256 of "Halvyra/v1/retention-policy|" + the policy's JSON.
    static QByteArray policyDigest(const RetentionPolicy& policy);

    std::optional<RetentionStatus> statusFor(const QString& patientNumber) const;
    // Inside a transaction too: exactly one live patient must match.
    static std::optional<RetentionStatus> statusForDatabase(Database& executor, const QString& patientNumber,
                                                            const QStringList& acceptedTenantNamespaces);
    // Reads the patient row and writes it back in one transaction, so a change that arrived
    // between cannot be overwritten with an older copy. False when the binding is stale, the
    // number empty or ambiguous, or the store is being rebound.
    bool setRetention(const QString& patientNumber, const LocalWriteBinding& binding, bool held, RetentionProfile profile);
    // Live patients by name whose retain-until is today or earlier (held ones never).
    QList<RetentionRecord> dueForReview() const;

    static RetentionPolicy policyFromDatabase(Database& executor);

private:
    // `upTo`: appointments after that day (bookings still ahead) are left out.
    static std::optional<QDate> lastContactFor(Database& executor, const QString& canonical, const QStringList& namespaces,
                                               const std::optional<QDate>& upTo = std::nullopt);
    static QMap<QString, QDate> lastContacts(Database& db, const QStringList& namespaces);
    static RetentionStatus statusOf(const SqlRow& row, const QMap<QString, QDate>& contacts, const RetentionPolicy& policy);

    Backend _b;
};
