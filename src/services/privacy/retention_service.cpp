/*
 * Works out until when each patient's record is kept, lists the records whose time has run out,
 * and writes the policy and the per-patient profile and hold. Latest dates come from four tables,
 * through lastContactFor for one patient or lastContacts for all of them, and statusOf joins them
 * with the patient row and the policy. The contact maps are keyed by canonical patient number, so
 * a number must be brought to that form before it is used as a key. Both writes check first:
 * savePolicy redeems a grant before it saves, and setRetention tests its binding again inside the
 * transaction.
 */
#include "services/privacy/retention_service.h"
#include "services/local_write_binding_changed.h"

#include "runtime/state_error.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/local_db/local_db_clinic_access_log.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/patient_number.h"
#include "services/patients/patient_records.h"
#include "services/privacy/retention_policy_change_denied.h"
#include "services/security/privileged_action_guard.h"
#include "storage/database.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMap>
#include <algorithm>

namespace {
// One mark per bound value: 3 gives "?,?,?" and 0 gives an empty text. Callers return early or
// skip the query when their list is empty, so an empty IN list is not run.
QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QLatin1Char(','));
}

QList<SqlValue> values(const QStringList& texts)
{
    QList<SqlValue> out;
    for (const QString& t : texts)
        out.append(SqlValue(t));
    return out;
}

// MAX over no rows is NULL, and NULL and unreadable text both become none, so neither counts as a
// contact.
std::optional<QDate> dateOf(const SqlValue& v)
{
    if (v.isNull())
        return std::nullopt;
    return Retention::parseDate(v.toText());
}

// Accepts the flag in whichever type the column holds it: integer 1, real 1.0 and the text " 1 "
// all mean held. Real and text values lose their fraction before the comparison. NULL, 0, 2 and
// text that is not a number mean not held.
bool isHeld(const SqlValue& v)
{
    if (v.isNull())
        return false;
    if (v.type() == SqlValue::Type::Real)
        return qint64(v.toReal()) == 1;
    if (v.type() == SqlValue::Type::Text) {
        bool ok = false;
        const double d = v.toText().trimmed().toDouble(&ok);
        return ok && qint64(d) == 1;
    }
    return v.toInteger() == 1;
}

bool tableHas(Database& db, const QString& table)
{
    return db.tableExists(table);
}
}  // namespace

RetentionService::RetentionService(Backend backend) : _b(std::move(backend)) {}

RetentionService::Backend RetentionService::processBackend()
{
    return backendFor(LocalDbService::instance());
}

// The functions keep a plain pointer to the service, so it must outlive this backend and each
// RetentionService built from it.
RetentionService::Backend RetentionService::backendFor(LocalDbService& service)
{
    LocalDbService* db = &service;
    Backend b;
    b.database = [db] { return db->database(); };
    b.getSetting = [db](const QString& key) { return db->getSetting(key); };
    b.saveSetting = [db](const QString& key, const QString& value) { db->saveSetting(key, value); };
    b.can = [](ClinicCapability c) { return ClinicUserStore::shared().can(c); };
    b.consume = [](const PrivilegedActionGrant& grant, HighRiskActionKind kind, const QByteArray& digest) {
        PrivilegedActionGuard::instance().consume(grant, kind, digest);
    };
    b.appendAccessLog = [db](const QString& action, const QString& entityId, const QString& entityType) {
        LocalDbClinicAccessLog(*db).append(action, entityId, entityType, QString(), QString());
    };
    b.acceptedTenantNamespaces = [db] {
        // A device not bound to a clinic tenant holds no clinical resources of one: the other
        // three tables still give the last contact.
        try {
            return db->commitPath().loadAuthenticatedSyncTenantBinding().acceptedTenantNamespaces;
        } catch (const StateError&) {
            // Only StateError becomes an empty list; another exception passes on to the caller.
            return QStringList();
        }
    };
    b.upsertPatient = [db](const SyncStoredRow& row, const LocalWriteBinding& binding, Database& tx) {
        PatientRecords::UpsertOptions options;
        options.binding = binding;
        options.transaction = &tx;
        return db->patients().upsertPatient(row, options);
    };
    // Being UTC, this can differ from the local calendar: at 01:00 on 2 March in a zone two hours
    // ahead, it is still 1 March.
    b.today = [] { return QDateTime::currentDateTimeUtc().date(); };
    return b;
}

// A backend without getSetting is treated like a device without a stored policy: the defaults
// apply.
RetentionPolicy RetentionService::policy() const
{
    return RetentionPolicy::fromRaw(_b.getSetting ? _b.getSetting(RetentionPolicy::kSettingKey) : std::nullopt);
}

// Reads the same setting as policy(), but through the given connection, so statusForDatabase sees
// the policy as the caller's transaction does. A missing table, a missing row and a NULL value all
// give the defaults.
RetentionPolicy RetentionService::policyFromDatabase(Database& executor)
{
    if (!executor.tableExists(QStringLiteral("device_settings")))
        return {};
    const auto rows = executor.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ? LIMIT 1"),
                                     {SqlValue(RetentionPolicy::kSettingKey)});
    if (rows.isEmpty() || rows.first().value(QStringLiteral("value")).isNull())
        return {};
    return RetentionPolicy::fromRaw(rows.first().value(QStringLiteral("value")).toText());
}

// A grant is tied to the exact figures through this digest: changing standardYears from 3 to 4
// gives another digest, so a grant issued for the first policy does not match the second.
QByteArray RetentionService::policyDigest(const RetentionPolicy& policy)
{
    const QString text = QStringLiteral("Halvyra/v1/retention-policy|") + policy.toJson();
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

// The order matters: the capability is checked first, then the grant is redeemed, and only then is
// the setting written. A throw from either of the first two steps leaves the stored policy as it
// was. The backend must provide saveSetting and appendAccessLog, which are called without a check.
void RetentionService::savePolicy(const RetentionPolicy& policy, const PrivilegedActionGrant& grant)
{
    // A backend without a capability check counts as a refusal, not as permission.
    if (!_b.can || !_b.can(ClinicCapability::changeRetentionPolicy))
        throw RetentionPolicyChangeDenied(QStringLiteral("administrator_required"));
    if (!_b.consume)
        throw StateError(QStringLiteral("retention_guard_unavailable"));
    _b.consume(grant, HighRiskActionKind::changeRetentionPolicy, policyDigest(policy));
    _b.saveSetting(RetentionPolicy::kSettingKey, policy.toJson());
    _b.appendAccessLog(QStringLiteral("change_retention_policy"), QStringLiteral("clinic_policy"), QStringLiteral("retention"));
}

// Asks each table for its latest date and keeps the greatest. The number is widened to its aliases
// because rows may carry another spelling of it, and UPPER(TRIM()) on the column ignores case and
// outer spaces.
std::optional<QDate> RetentionService::lastContactFor(Database& executor, const QString& canonical,
                                                      const QStringList& namespacesIn, const std::optional<QDate>& upTo)
{
    const QStringList aliases = PatientNumber::identifierAliases(canonical);
    if (aliases.isEmpty())
        return std::nullopt;
    QStringList namespaces = namespacesIn;
    // Sorting does not change what the IN list matches; it only fixes the order of the bound
    // values.
    std::sort(namespaces.begin(), namespaces.end());
    const QString in = placeholders(aliases.size());
    struct Q {
        QString table;
        QString sql;
        bool withNamespaces;
    };
    // The limit applies to appointments alone and compares the first ten characters, the date
    // part. With upTo 2025-03-10, an appointment at 2025-03-10T16:00 still counts and one on
    // 2025-03-11 does not.
    const QList<Q> queries{
        {QStringLiteral("appointments"),
         QStringLiteral("SELECT MAX(appointment_date) AS d FROM appointments WHERE deleted_at IS NULL AND UPPER(TRIM(patient_id)) IN (")
             + in + QStringLiteral(")")
             + (upTo ? QStringLiteral(" AND SUBSTR(TRIM(appointment_date), 1, 10) <= '") + upTo->toString(Qt::ISODate)
                           + u'\''
                     : QString()),
         false},
        {QStringLiteral("bills"),
         QStringLiteral("SELECT MAX(date) AS d FROM bills WHERE deleted_at IS NULL AND UPPER(TRIM(patientId)) IN (") + in
             + QStringLiteral(")"),
         false},
        {QStringLiteral("local_documents"),
         QStringLiteral("SELECT MAX(created_at) AS d FROM local_documents WHERE deleted_at IS NULL AND UPPER(TRIM(patient_id)) IN (")
             + in + QStringLiteral(")"),
         false},
        {QStringLiteral("clinical_resources"),
         QStringLiteral("SELECT MAX(recorded_at) AS d FROM clinical_resources WHERE tenant_namespace IN (")
             + placeholders(namespaces.size()) + QStringLiteral(") AND deleted_at IS NULL AND UPPER(TRIM(patient_id)) IN (") + in
             + QStringLiteral(")"),
         true},
    };
    std::optional<QDate> kept;
    for (const Q& q : queries) {
        // A missing table, or clinical resources without a namespace to search, is passed over,
        // and the remaining tables still decide the date.
        if (!tableHas(executor, q.table) || (q.withNamespaces && namespaces.isEmpty()))
            continue;
        // Values are bound by position: the namespace marks stand before the alias marks in the
        // clinical_resources statement, so the namespaces must be added first.
        QList<SqlValue> args = q.withNamespaces ? values(namespaces) : QList<SqlValue>();
        args.append(values(aliases));
        const auto rows = executor.query(q.sql, args);
        if (rows.isEmpty())
            continue;
        const auto d = dateOf(rows.first().value(QStringLiteral("d")));
        if (d && (!kept || *d > *kept))
            kept = d;
    }
    return kept;
}

// Answers for all patients with one grouped query per table, which spares dueForReview a set of
// queries for each patient. It takes no date limit, so an appointment still ahead counts as the
// last contact and keeps a record off the due list.
QMap<QString, QDate> RetentionService::lastContacts(Database& db, const QStringList& namespacesIn)
{
    QStringList namespaces = namespacesIn;
    std::sort(namespaces.begin(), namespaces.end());
    QMap<QString, QDate> kept;
    auto fold = [&](const QString& table, const QString& sql, const QList<SqlValue>& args) {
        if (!tableHas(db, table))
            return;
        for (const SqlRow& row : db.query(sql, args)) {
            const SqlValue& p = row.value(QStringLiteral("p"));
            const QString key = p.isNull() ? QString() : PatientNumber::canonical(p.toText());
            // Rows without a usable number would otherwise pool under the empty key, which is the
            // key statusOf uses for a patient without a number.
            if (key.isEmpty())
                continue;
            const auto d = dateOf(row.value(QStringLiteral("d")));
            if (!d)
                continue;
            // The queries group by the number as written, so two spellings of one number arrive as
            // separate rows, and one patient also turns up in several tables. They meet here under
            // the canonical key and the later date wins: 2021-05-01 and 2023-02-10 leave
            // 2023-02-10.
            auto it = kept.find(key);
            if (it == kept.end())
                kept.insert(key, *d);
            else if (*d > *it)
                *it = *d;
        }
    };
    fold(QStringLiteral("appointments"),
         QStringLiteral("SELECT patient_id AS p, MAX(appointment_date) AS d FROM appointments WHERE deleted_at IS NULL GROUP BY patient_id"),
         {});
    fold(QStringLiteral("bills"),
         QStringLiteral("SELECT patientId AS p, MAX(date) AS d FROM bills WHERE deleted_at IS NULL GROUP BY patientId"), {});
    fold(QStringLiteral("local_documents"),
         QStringLiteral("SELECT patient_id AS p, MAX(created_at) AS d FROM local_documents WHERE deleted_at IS NULL GROUP BY patient_id"),
         {});
    if (!namespaces.isEmpty())
        fold(QStringLiteral("clinical_resources"),
             QStringLiteral("SELECT patient_id AS p, MAX(recorded_at) AS d FROM clinical_resources WHERE tenant_namespace IN (")
                 + placeholders(namespaces.size())
                 + QStringLiteral(") AND patient_id IS NOT NULL AND deleted_at IS NULL GROUP BY patient_id"),
             values(namespaces));
    return kept;
}

// Makes no query of its own, so the caller must have filled contacts and chosen the policy. A
// patient absent from contacts gets no last contact, hence no retain-until date, and does not come
// up in dueForReview.
RetentionStatus RetentionService::statusOf(const SqlRow& row, const QMap<QString, QDate>& contacts, const RetentionPolicy& policy)
{
    const SqlValue& number = row.value(QStringLiteral("patient_number"));
    const QString key = number.isNull() ? QString() : PatientNumber::canonical(number.toText());
    RetentionStatus s;
    const SqlValue& profile = row.value(QStringLiteral("retention_profile"));
    s.profile = RetentionProfiles::fromStored(profile.isNull() ? QString() : profile.toText());
    s.held = isHeld(row.value(QStringLiteral("retention_hold")));
    if (contacts.contains(key))
        s.lastContact = contacts.value(key);
    // A hold removes only the retain-until date; the last contact and the profile stay filled in.
    s.retainUntil = Retention::retainUntil(dateOf(row.value(QStringLiteral("date_of_birth"))), s.lastContact, s.held, policy,
                                           s.profile);
    return s;
}

// Several live rows can match the aliases of one number. The row that carries the canonical form
// is sorted first and taken, whereas statusForDatabase gives none in that case.
std::optional<RetentionStatus> RetentionService::statusFor(const QString& patientNumber) const
{
    auto db = _b.database ? _b.database() : nullptr;
    if (!db)
        return std::nullopt;
    const QString canonical = PatientNumber::canonical(patientNumber);
    const QStringList aliases = PatientNumber::identifierAliases(patientNumber);
    if (canonical.isEmpty() || aliases.isEmpty())
        return std::nullopt;
    QList<SqlValue> args = values(aliases);
    // Bound last because its mark stands in the ORDER BY, after those of the IN list.
    args.append(SqlValue(canonical));
    const auto rows = db->query(
        QStringLiteral("SELECT * FROM patients WHERE deleted_at IS NULL AND UPPER(TRIM(patient_number)) IN (")
            + placeholders(aliases.size())
            + QStringLiteral(") ORDER BY CASE WHEN UPPER(TRIM(patient_number)) = ? THEN 0 ELSE 1 END LIMIT 1"),
        args);
    if (rows.isEmpty())
        return std::nullopt;
    const QStringList namespaces = _b.acceptedTenantNamespaces ? _b.acceptedTenantNamespaces() : QStringList();
    // Taken from the row found, not from the number asked for, because statusOf derives its key
    // from the row. A contact stored under another key would be missed.
    const QString rowNumber = PatientNumber::canonical(rows.first().value(QStringLiteral("patient_number")).toText());
    QMap<QString, QDate> contacts;
    // What the record shows as its last contact has happened: a booking ahead is not one.
    const QDate today = _b.today ? _b.today() : QDateTime::currentDateTimeUtc().date();
    if (const auto d = lastContactFor(*db, rowNumber, namespaces, today))
        contacts.insert(rowNumber, *d);
    return statusOf(rows.first(), contacts, policy());
}

// Uses nothing but the executor and its arguments, so it needs no Backend. It passes no date limit
// to lastContactFor, so appointments still ahead count here, unlike in statusFor.
std::optional<RetentionStatus> RetentionService::statusForDatabase(Database& executor, const QString& patientNumber,
                                                                   const QStringList& acceptedTenantNamespaces)
{
    const QStringList aliases = PatientNumber::identifierAliases(patientNumber);
    if (aliases.isEmpty())
        return std::nullopt;
    const auto rows = executor.query(
        QStringLiteral("SELECT * FROM patients WHERE deleted_at IS NULL AND UPPER(TRIM(patient_number)) IN (")
            + placeholders(aliases.size()) + QStringLiteral(")"),
        values(aliases));
    // No match and several matches both end in none, and the caller cannot tell them apart.
    if (rows.size() != 1)
        return std::nullopt;
    const QString rowNumber = PatientNumber::canonical(rows.first().value(QStringLiteral("patient_number")).toText());
    QMap<QString, QDate> contacts;
    if (const auto d = lastContactFor(executor, rowNumber, acceptedTenantNamespaces))
        contacts.insert(rowNumber, *d);
    return statusOf(rows.first(), contacts, policyFromDatabase(executor));
}

bool RetentionService::setRetention(const QString& patientNumber, const LocalWriteBinding& binding, bool held,
                                    RetentionProfile profile)
{
    // Both currency checks of a binding are optional, and an empty one passes. This first check
    // avoids opening a transaction for a binding that is already stale.
    if (!binding.database || (binding.isCurrent && !binding.isCurrent()))
        return false;
    const QString canonical = PatientNumber::canonical(patientNumber);
    const QStringList aliases = PatientNumber::identifierAliases(patientNumber);
    if (canonical.isEmpty() || aliases.isEmpty())
        return false;
    try {
        return binding.database->transaction([&](Database& tx) {
            // The binding can change between the check above and the start of the transaction, so
            // it is tested again before anything is read or written.
            if (binding.isCurrentInTransaction && !binding.isCurrentInTransaction(tx))
                return false;
            const auto rows = tx.query(
                QStringLiteral("SELECT * FROM patients WHERE deleted_at IS NULL AND UPPER(TRIM(patient_number)) IN (")
                    + placeholders(aliases.size()) + QStringLiteral(")"),
                values(aliases));
            if (rows.size() != 1)
                return false;
            // The whole row is carried over and only two members are replaced, so the other
            // columns reach upsertPatient with the values just read.
            SyncStoredRow row = SyncStoredRow::fromSql(rows.first());
            row.insert(QStringLiteral("retention_profile"), SyncStoredValue(RetentionProfiles::storedName(profile)));
            // Stored as the integer 1 or 0, which isHeld reads back.
            row.insert(QStringLiteral("retention_hold"), SyncStoredValue(std::int64_t(held ? 1 : 0)));
            return _b.upsertPatient(row, binding, tx);
        });
    } catch (const LocalWriteBindingChanged&) {
        // Only a changed binding is turned into false; other exceptions, such as database errors,
        // pass on to the caller.
        return false;
    }
}

// The day, the policy and the contacts are read once before the loop, so all patients in one list
// are judged by the same figures.
QList<RetentionRecord> RetentionService::dueForReview() const
{
    auto db = _b.database ? _b.database() : nullptr;
    if (!db)
        return {};
    const QDate today = _b.today ? _b.today() : QDateTime::currentDateTimeUtc().date();
    const RetentionPolicy p = policy();
    const QStringList namespaces = _b.acceptedTenantNamespaces ? _b.acceptedTenantNamespaces() : QStringList();
    const QMap<QString, QDate> contacts = lastContacts(*db, namespaces);
    QList<RetentionRecord> due;
    for (const SqlRow& row :
         db->query(QStringLiteral("SELECT * FROM patients WHERE deleted_at IS NULL ORDER BY patient_name ASC"))) {
        const RetentionStatus s = statusOf(row, contacts, p);
        // The retain-until day itself is already due: with 2025-06-30, the record is skipped on 29
        // June and listed on 30 June.
        if (s.held || !s.retainUntil || today < *s.retainUntil)
            continue;
        const SqlValue& number = row.value(QStringLiteral("patient_number"));
        const SqlValue& name = row.value(QStringLiteral("patient_name"));
        // The number goes out as the row stores it, not in the canonical form used for the lookup.
        due.append({number.isNull() ? QString() : number.toText(), name.isNull() ? QString() : name.toText(), s});
    }
    return due;
}
