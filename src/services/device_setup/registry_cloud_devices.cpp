/*
 * Answers device-list requests from one of two sources, chosen by the `hosted` flag: the
 * registry's administration services, or the local authorized_devices table alone. On the hosted
 * path a status or administrator change goes to the registry first, then the roster is fetched
 * again, written over the local table and used to correct this device's own administrator flag.
 * The Drive account report writes the local row first, then the registry, and ends by offering a
 * device list to peers. Exceptions from the registry steps are caught, logged by type and turned
 * into none or false.
 */
#include "services/device_setup/registry_cloud_devices.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/device_setup/device_exit.h"
#include "services/local_db/local_db_authorized_devices.h"
#include "services/local_db/local_db_service.h"
#include "services/registry/default_registry_device_admin_coordinator.h"
#include "services/registry/default_registry_device_roster_rpc.h"
#include "services/registry/default_registry_device_service.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_administration_services.h"
#include "services/registry/default_registry_enrollment_approval_coordinator.h"
#include "storage/database.h"

#include <QDateTime>
#include <QHash>

namespace {

// Must be called from inside a catch block: the type name comes from std::current_exception(),
// which is null anywhere else. Only the type goes to the log, not the exception's message.
void logFailure(const char* what)
{
    DebugLog::print(QStringView(), QStringLiteral("LocalDbService: ") + QLatin1String(what) + QStringLiteral(" failed (")
                                       + HalvyraError::typeNameOf(std::current_exception()) + u')');
}

// The one shape for device rows, whichever source they come from. `is_admin` is the integer 1 or
// 0, which adoptOwnStanding reads back with toInteger().
JsonObject rowOf(const QString& id, const QString& name, const QString& status, bool admin, const QString& driveEmail)
{
    return JsonObject{{QStringLiteral("device_id"), id},
                      {QStringLiteral("name"), name},
                      {QStringLiteral("status"), status},
                      {QStringLiteral("is_admin"), admin ? 1 : 0},
                      {QStringLiteral("google_drive_account_email"), driveEmail}};
}

}  // namespace

// Only the database is required here. `administration` and `broadcast` may be empty and are
// checked at each use.
RegistryCloudDevices::RegistryCloudDevices(Parts parts) : _parts(std::move(parts))
{
    if (!_parts.db)
        throw StateError(QStringLiteral("registry_cloud_devices_incomplete"));
}

// A missing setting and one of only spaces both come out empty, so callers need a single isEmpty()
// test for "no clinic".
QString RegistryCloudDevices::clinicCode() const
{
    return TextUtils::trim(_parts.db->getSetting(QStringLiteral("clinic_code")).value_or(QString()));
}

// Throws both when no provider was handed in and when the provider answers null. Callers use it
// inside their try blocks, so a runtime that is not wired ends as a logged failure instead of an
// exception.
std::shared_ptr<RegistryAdministrationServices> RegistryCloudDevices::administration() const
{
    std::shared_ptr<RegistryAdministrationServices> services = _parts.administration ? _parts.administration() : nullptr;
    if (!services)
        throw StateError(QStringLiteral("registry_runtime_unavailable"));
    return services;
}

QList<JsonObject> RegistryCloudDevices::localRows() const
{
    QList<JsonObject> rows;
    for (const LocalDbAuthorizedDevices::Device& d : LocalDbAuthorizedDevices(*_parts.db).list())
        rows.append(rowOf(d.deviceId, d.name, d.status, d.isAdmin, d.googleDriveAccountEmail));
    return rows;
}

// Reads the local table only; the registry is not asked.
void RegistryCloudDevices::offerDeviceList() const { sendDeviceList(localRows()); }

// Offering the list is a side effect of other work, so a broadcast that throws is logged and
// dropped and the caller's own result stands.
void RegistryCloudDevices::sendDeviceList(const QList<JsonObject>& rows) const
{
    if (!_parts.broadcast)
        return;
    JsonArray devices;
    for (const JsonObject& row : rows)
        devices.append(row);
    try {
        _parts.broadcast(QStringLiteral("device_list_update"), JsonObject{{QStringLiteral("devices"), devices}});
    } catch (...) {
        logFailure("device list offer");
    }
}

// Corrects only the administrator flag, from the first row with this device's id. When no row has
// that id, nothing changes.
void RegistryCloudDevices::adoptOwnStanding(const QList<JsonObject>& rows, const QString& ownId) const
{
    for (const JsonObject& row : rows) {
        if (row.value(QStringLiteral("device_id")).toString() != ownId)
            continue;
        const bool admin = row.value(QStringLiteral("is_admin")).toInteger() == 1;
        // Only the exact text "true" counts as administrator; a missing setting reads as false.
        const bool stored = _parts.db->getSetting(QStringLiteral("is_admin")).value_or(QString()) == QLatin1String("true");
        // Stored only when it changed: every store tells the screens that re-read the flag.
        if (admin != stored)
            DeviceExit::portForLocalDb(*_parts.db).setAdmin(admin);
        return;
    }
}

std::optional<JsonObject> RegistryCloudDevices::registerOrTouchCurrentDeviceWithCloud(const QString& deviceName)
{
    if (clinicCode().isEmpty())
        return std::nullopt;
    const QString name = TextUtils::trim(deviceName).isEmpty() ? QStringLiteral("Unknown Device") : TextUtils::trim(deviceName);
    // The hosted answer is built from the refreshed session, and the local table is not written.
    // The Drive address is left empty because it is not taken from the session.
    if (_parts.hosted) {
        try {
            const RegistrySession session = administration()->lifecycle->refresh();
            return rowOf(session.deviceId, name, session.status, session.isAdmin, QString());
        } catch (...) {
            logFailure("device registry touch");
            return std::nullopt;
        }
    }
    const std::shared_ptr<Database> db = _parts.db->database();
    if (!db)
        return std::nullopt;
    const QString own = _parts.db->getDeviceId();
    // One pass finds both facts needed below: whether the table has any row, and whether this
    // device's own row is an administrator.
    bool empty = true;
    bool admin = false;
    for (const LocalDbAuthorizedDevices::Device& d : LocalDbAuthorizedDevices(*_parts.db).list()) {
        empty = false;
        if (d.deviceId == own)
            admin = d.isAdmin;
    }
    // With no rows, `empty` stays true and this device is written with is_admin 1. With one row
    // that belongs to another device, both flags are false and it is written with 0.
    admin = admin || empty;
    // The update list leaves out the Drive account columns, so a repeated touch keeps the address
    // already stored for this device.
    db->execute(QStringLiteral("INSERT INTO authorized_devices (device_id, name, status, last_seen, is_admin) "
                               "VALUES (?1, ?2, 'authorized', ?3, ?4) ON CONFLICT(device_id) DO UPDATE SET "
                               "name = excluded.name, status = excluded.status, last_seen = excluded.last_seen, "
                               "is_admin = excluded.is_admin"),
                {own, name, QDateTime::fromMSecsSinceEpoch(_parts.db->clock().now().millis()).toString(Qt::ISODateWithMs), admin ? 1 : 0});
    return rowOf(own, name, QStringLiteral("authorized"), admin, QString());
}

// The code only decides whether to ask at all; the roster call itself takes none. Besides
// answering the rows, a successful call replaces the local table.
std::optional<QList<JsonObject>> RegistryCloudDevices::fetchCloudAuthorizedDevices(const std::optional<QString>& code)
{
    if (!_parts.hosted || (code ? TextUtils::trim(*code) : clinicCode()).isEmpty())
        return std::nullopt;
    try {
        const RegistryDeviceRoster roster = administration()->roster->listDevices();
        LocalDbAuthorizedDevices table(*_parts.db);
        // The addresses in the answered rows come from the local table, so they are read before
        // replaceAll rewrites it. A device without a local row gets an empty address.
        QHash<QString, QString> driveEmails;
        for (const LocalDbAuthorizedDevices::Device& d : table.list())
            driveEmails.insert(d.deviceId, d.googleDriveAccountEmail);
        QList<LocalDbAuthorizedDevices::Device> devices;
        QList<JsonObject> rows;
        for (const RegistryDeviceRoster::Device& d : roster.devices) {
            if (TextUtils::trim(d.id).isEmpty())
                continue;
            devices.append(LocalDbAuthorizedDevices::Device{d.id, d.name, d.status, d.isAdmin, QString(), QString()});
            JsonObject row = rowOf(d.id, d.name, d.status, d.isAdmin, driveEmails.value(d.id));
            row.insert(QStringLiteral("platform"), d.platform);
            rows.append(std::move(row));
        }
        // Reached only after the whole roster has been read, so a failed registry call leaves the
        // earlier local copy as it was.
        table.replaceAll(devices);
        return rows;
    } catch (...) {
        logFailure("device registry list");
        return std::nullopt;
    }
}

// Any status other than the two exact words, a blank device id or a missing clinic code answers
// false before anything is written or sent.
bool RegistryCloudDevices::setCloudAuthorizedDeviceStatus(const QString& deviceId, const QString& status)
{
    const bool approve = status == QLatin1String("authorized");
    if ((!approve && status != QLatin1String("denied")) || TextUtils::trim(deviceId).isEmpty() || clinicCode().isEmpty())
        return false;
    if (_parts.hosted) {
        try {
            const std::shared_ptr<RegistryAdministrationServices> services = administration();
            if (approve)
                (void)services->approval->approvePendingDevice(deviceId);
            else
                (void)services->admin->revokeDevice(deviceId);
            // The action has already succeeded by now. A roster that cannot be fetched comes back
            // as none, skips the correction of the own flag and still leaves the answer true.
            if (const std::optional<QList<JsonObject>> rows = fetchCloudAuthorizedDevices())
                adoptOwnStanding(*rows, services->devices->ownDeviceId());
            return true;
        } catch (...) {
            logFailure(approve ? "device approval" : "device revocation");
            return false;
        }
    }
    const std::shared_ptr<Database> db = _parts.db->database();
    if (!db)
        return false;
    // Without the registry a denial is not kept as a status: the device's row is deleted.
    if (approve)
        db->execute(QStringLiteral("UPDATE authorized_devices SET status = 'authorized' WHERE device_id = ?1"), {deviceId});
    else
        db->execute(QStringLiteral("DELETE FROM authorized_devices WHERE device_id = ?1"), {deviceId});
    return true;
}

// Promotion only; there is no argument for taking the administrator flag away.
bool RegistryCloudDevices::setCloudAuthorizedDeviceAdmin(const QString& deviceId)
{
    if (TextUtils::trim(deviceId).isEmpty() || clinicCode().isEmpty())
        return false;
    if (_parts.hosted) {
        try {
            const std::shared_ptr<RegistryAdministrationServices> services = administration();
            (void)services->admin->setDeviceAdmin(true, deviceId);
            // Uses the registry's id for this device, because the roster rows carry registry ids.
            if (const std::optional<QList<JsonObject>> rows = fetchCloudAuthorizedDevices())
                adoptOwnStanding(*rows, services->devices->ownDeviceId());
            return true;
        } catch (...) {
            logFailure("device promotion");
            return false;
        }
    }
    const std::shared_ptr<Database> db = _parts.db->database();
    if (!db)
        return false;
    db->execute(QStringLiteral("UPDATE authorized_devices SET is_admin = 1 WHERE device_id = ?1"), {deviceId});
    return true;
}

// The address is trimmed and lower-cased once, so that the local row and the registry receive the
// same text.
bool RegistryCloudDevices::updateCurrentDeviceGoogleDriveAccount(const QString& email)
{
    const QString normalized = TextUtils::trim(email).toLower();
    const bool asks = _parts.hosted && !clinicCode().isEmpty();
    try {
        // Read directly instead of through administration(), which would throw: without the
        // services the local write is skipped, and a build without the registry still reaches the
        // offer below.
        const std::shared_ptr<RegistryAdministrationServices> services =
            _parts.administration ? _parts.administration() : nullptr;
        // This device's own row of the clinic's list is the registry's id.
        if (const std::shared_ptr<Database> db = _parts.db->database(); db && services) {
            db->execute(QStringLiteral("UPDATE authorized_devices SET google_drive_account_email = ?1, "
                                       "google_drive_account_updated_at = ?2 WHERE device_id = ?3"),
                        {normalized, _parts.db->clock().now().toIsoString(), services->devices->ownDeviceId()});
        }
        if (!asks) {
            sendDeviceList(localRows());
            return true;
        }
        administration()->devices->setDriveAccount(normalized);
        // The fetch takes Drive addresses from the local table, so the row written above lets the
        // offered list carry the new address. If the fetch fails, the local rows are offered
        // instead.
        const std::optional<QList<JsonObject>> rows = fetchCloudAuthorizedDevices();
        sendDeviceList(rows ? *rows : localRows());
        return true;
    } catch (...) {
        logFailure("device Drive account report");
        // Peers are offered the local list even when the report failed.
        sendDeviceList(localRows());
        return false;
    }
}
