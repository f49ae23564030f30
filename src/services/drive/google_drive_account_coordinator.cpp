/*
 * Tracks which Google account each device of the clinic uses for Drive and tells callers when they
 * differ. One shared instance reaches settings, device lists and messaging through ports, and does
 * without those that are not set. recordCurrentDeviceDriveAccount() handles a change on this
 * device and changedElsewhere() one announced by another; both get their answer from
 * getConsistency(). Asking for a due warning does not count it: recordDailyWarning() must be
 * called for a warning to use up the daily limit. The mutex guards the ports, the seen change ids
 * and the dialog flag.
 */
#include "services/drive/google_drive_account_coordinator.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"

#include <QDateTime>
#include <QTimeZone>

namespace {

const QString kAccountSetting = QStringLiteral("google_drive_account_email");

// Accepts an id sent as a number, so 42 reads as "42". Other kinds give empty text, which
// getConsistency() treats as a missing value.
QString text(const JsonObject& row, const char* key)
{
    const JsonValue& v = row.value(QString::fromLatin1(key));
    if (v.isString())
        return v.toString();
    if (v.isNumber())
        return QString::number(v.toInteger());
    return QString();
}

// Local time is used so that the daily warning count starts anew at local midnight, not at
// midnight UTC.
QDateTime localNow(const Clock& clock)
{
    return QDateTime::fromMSecsSinceEpoch(clock.now().millis(), QTimeZone::systemTimeZone());
}

QString dateKey(const QDateTime& local)
{
    return local.date().toString(QStringLiteral("yyyy-MM-dd"));
}

// The count belongs to the stored date alone, while the last time shown also matters on the
// following day.
struct WarningState {
    QString date;
    std::optional<std::int64_t> count;
    std::optional<QDateTime> lastShownAt;
};

// Reads the number 2 and the text " 2 " as 2; text such as "two" gives none, which later counts as
// no warning shown.
std::optional<std::int64_t> integerOf(const JsonValue& v)
{
    if (v.isInteger())
        return v.toInteger();
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

// A state that does not decode is no warning and no last time.
WarningState decodeWarningState(const QString& stored)
{
    WarningState state;
    if (stored.trimmed().isEmpty())
        return state;
    const JsonReader::Result read = JsonReader::read(stored.toUtf8());
    if (!read.ok() || !read.value.isObject())
        return state;
    const JsonObject& object = read.value.toObject();
    state.date = object.value(QStringLiteral("date")).toString();
    state.count = integerOf(object.value(QStringLiteral("count")));
    const QString last = object.value(QStringLiteral("last_shown_at")).toString();
    // Both forms are tried, with and without milliseconds. Text without a zone is read as local
    // time, which matches what recordDailyWarning() writes.
    QDateTime parsed = QDateTime::fromString(last, Qt::ISODateWithMs);
    if (!parsed.isValid())
        parsed = QDateTime::fromString(last, Qt::ISODate);
    if (parsed.isValid())
        state.lastShownAt = parsed;
    return state;
}

}  // namespace

GoogleDriveAccountCoordinator& GoogleDriveAccountCoordinator::instance()
{
    static GoogleDriveAccountCoordinator coordinator;
    return coordinator;
}

void GoogleDriveAccountCoordinator::setPorts(Ports ports)
{
    std::lock_guard lock(_mutex);
    _ports = std::move(ports);
}

bool GoogleDriveAccountCoordinator::hasPorts() const
{
    std::lock_guard lock(_mutex);
    return bool(_ports.readSetting);
}

// Hands out a copy so that the callbacks run without the mutex held; a port that calls back into
// the coordinator would otherwise block on it.
GoogleDriveAccountCoordinator::Ports GoogleDriveAccountCoordinator::ports() const
{
    std::lock_guard lock(_mutex);
    return _ports;
}

// Addresses are compared as plain text, so both sides must pass through here first; otherwise a
// difference in case or outer spaces would look like another account.
QString GoogleDriveAccountCoordinator::normalizeEmail(const QString& email)
{
    return email.trimmed().toLower();
}

// Without previousEmail the old address is read from the setting. A caller that has already saved
// the new address must pass the old one, or both are equal and the change goes unnoticed.
DriveAccountConsistency GoogleDriveAccountCoordinator::recordCurrentDeviceDriveAccount(
    const QString& email, const std::optional<QString>& previousEmail, bool broadcast)
{
    const Ports p = ports();
    const QString current = normalizeEmail(email);
    const QString previous =
        normalizeEmail(previousEmail ? *previousEmail : (p.readSetting ? p.readSetting(kAccountSetting) : QString()));
    // Only a move from one account to another resets the positions. A first connection or a
    // disconnection keeps them, though it is still announced when broadcast is set.
    if (!previous.isEmpty() && !current.isEmpty() && previous != current)
        resetDriveSyncPosition(p);
    if (p.reportCurrentDevice)
        p.reportCurrentDevice(current);
    // The new address is passed along, so the answer does not depend on the setting having been
    // saved yet.
    const DriveAccountConsistency consistency = getConsistency(current);
    if (broadcast && previous != current)
        broadcastChange(p, current, previous);
    return consistency;
}

// The next pull starts over with a scan of the folder, and the next manual sync queues the
// records as a baseline again, now for the new account.
void GoogleDriveAccountCoordinator::resetDriveSyncPosition(const Ports& p)
{
    if (!p.writeSetting)
        return;
    // These are the same keys that DriveSyncPositions uses, and empty text is what it reads as
    // nothing stored; a renamed key must change in both places.
    for (const char* key : {"google_drive_sync_cursor", "google_drive_sync_page_token", "google_drive_full_seed_license_hash_v1"})
        p.writeSetting(QString::fromLatin1(key), QString());
    HV_DEBUG("[GoogleDrive] ", QStringLiteral("Drive sync position reset after an account change"));
}

void GoogleDriveAccountCoordinator::broadcastChange(const Ports& p, const QString& newEmail, const QString& previousEmail)
{
    const QString deviceId = p.deviceId ? p.deviceId() : QString();
    QString name = p.readSetting ? p.readSetting(QStringLiteral("device_name")) : QString();
    if (name.isEmpty())
        name = QStringLiteral("Unknown Device");
    const Clock& clock = p.clock ? *p.clock : Clock::system();
    const QString updatedAt = clock.now().toQDateTime().toString(Qt::ISODateWithMs);
    JsonObject message;
    // Device and time make the id, by which changedElsewhere() drops a message it has already
    // seen. Both channels below carry the same message and so the same id.
    message.insert(QStringLiteral("id"), JsonValue(QStringLiteral("drive-account-") + deviceId + QLatin1Char('-') + updatedAt));
    message.insert(QStringLiteral("device_id"), JsonValue(deviceId));
    message.insert(QStringLiteral("device_name"), JsonValue(name));
    message.insert(QStringLiteral("old_email"), JsonValue(previousEmail));
    message.insert(QStringLiteral("new_email"), JsonValue(newEmail));
    message.insert(QStringLiteral("updated_at"), JsonValue(updatedAt));
    if (p.broadcast)
        p.broadcast(QStringLiteral("drive_account_changed"), message);
    if (p.emitEvent)
        p.emitEvent(QStringLiteral("drive_account_changed"), message);
    HV_DEBUG("[GoogleDrive] ", QStringLiteral("Drive account change announced"));
}

DriveAccountConsistency GoogleDriveAccountCoordinator::getConsistency(const std::optional<QString>& overrideCurrentEmail)
{
    const Ports p = ports();
    const QString self = p.deviceId ? p.deviceId() : QString();
    const QString current = normalizeEmail(
        overrideCurrentEmail ? *overrideCurrentEmail : (p.readSetting ? p.readSetting(kAccountSetting) : QString()));
    QList<JsonObject> rows = p.localDevices ? p.localDevices() : QList<JsonObject>{};
    if (p.cloudDevices) {
        // The cloud roster replaces the local list and is not merged with it, even when it is
        // empty; the local list remains only when no roster is returned.
        if (std::optional<QList<JsonObject>> roster = p.cloudDevices())
            rows = std::move(*roster);
    }
    DriveAccountConsistency consistency;
    consistency.currentEmail = current;
    bool selfListed = false;
    for (const JsonObject& row : rows) {
        DriveAccountDevice device;
        device.deviceId = text(row, "device_id");
        if (device.deviceId.isEmpty())
            continue;
        const bool isSelf = !self.isEmpty() && device.deviceId == self;
        selfListed = selfListed || isSelf;
        // The list may still hold this device's former address, so its own row takes the current
        // one.
        device.email = isSelf ? current : normalizeEmail(text(row, "google_drive_account_email"));
        device.name = text(row, "name");
        if (device.name.isEmpty())
            device.name = QStringLiteral("Unknown Device");
        device.status = text(row, "status");
        if (device.status.isEmpty())
            device.status = QStringLiteral("authorized");
        consistency.devices.append(device);
    }
    // Adds this device when no row matched, which includes an unknown own id, so the result has an
    // entry for it even with empty lists.
    if (!selfListed) {
        DriveAccountDevice device;
        device.deviceId = self;
        device.name = p.readSetting ? p.readSetting(QStringLiteral("device_name")) : QString();
        if (device.name.isEmpty())
            device.name = QStringLiteral("This Device");
        device.status = QStringLiteral("authorized");
        device.email = current;
        consistency.devices.append(device);
    }
    return consistency;
}

std::optional<DriveAccountConsistency> GoogleDriveAccountCoordinator::changedElsewhere(const JsonObject& payload)
{
    const QString id = payload.value(QStringLiteral("id")).toString();
    if (!id.isEmpty()) {
        // Check and insert share one lock, so of two deliveries at the same moment only one goes
        // on. The block must end before ports(), which takes the same mutex. A message without an
        // id skips this check.
        std::lock_guard lock(_mutex);
        if (_seenChangeIds.contains(id))
            return std::nullopt;
        _seenChangeIds.insert(id);
    }
    const Ports p = ports();
    const QString sender = payload.value(QStringLiteral("device_id")).toString();
    // This device's own announcement can come back to it and needs no warning.
    if (p.deviceId && !sender.isEmpty() && sender == p.deviceId())
        return std::nullopt;
    DriveAccountConsistency consistency = getConsistency();
    if (consistency.currentEmail.isEmpty() || !consistency.hasMismatch())
        return std::nullopt;
    return consistency;
}

std::optional<DriveAccountConsistency> GoogleDriveAccountCoordinator::dueMismatchWarning()
{
    DriveAccountConsistency consistency = getConsistency();
    if (consistency.currentEmail.isEmpty() || !consistency.hasMismatch() || !canShowDailyWarning())
        return std::nullopt;
    return consistency;
}

// Compares against the address just connected, not the stored one, and does not consult the daily
// limit.
std::optional<DriveAccountConsistency> GoogleDriveAccountCoordinator::postConnectMismatch(const QString& connectedEmail)
{
    DriveAccountConsistency consistency = getConsistency(connectedEmail);
    if (consistency.currentEmail.isEmpty() || consistency.devicesWithDifferentAccount().isEmpty())
        return std::nullopt;
    return consistency;
}

bool GoogleDriveAccountCoordinator::canShowDailyWarning()
{
    const Ports p = ports();
    const Clock& clock = p.clock ? *p.clock : Clock::system();
    const QDateTime now = localNow(clock);
    const WarningState state =
        decodeWarningState(p.readSetting ? p.readSetting(QString::fromLatin1(WarningStateSetting)) : QString());
    // A count stored on another day is taken as 0, so the limit applies per local day.
    const std::int64_t count = state.date == dateKey(now) ? state.count.value_or(0) : 0;
    if (count >= kWarningsPerDay)
        return false;
    // Not tied to the date: a warning shown just before midnight still delays the first one of the
    // new day.
    if (state.lastShownAt && state.lastShownAt->secsTo(now) < kWarningSpacingSeconds)
        return false;
    return true;
}

void GoogleDriveAccountCoordinator::recordDailyWarning()
{
    const Ports p = ports();
    if (!p.writeSetting)
        return;
    const Clock& clock = p.clock ? *p.clock : Clock::system();
    const QDateTime now = localNow(clock);
    const WarningState state =
        decodeWarningState(p.readSetting ? p.readSetting(QString::fromLatin1(WarningStateSetting)) : QString());
    // A count of 1 from today becomes 2; a count from another day, or one that cannot be read,
    // starts again at 1.
    const std::int64_t count = state.date == dateKey(now) && state.count ? *state.count + 1 : 1;
    JsonObject object;
    object.insert(QStringLiteral("date"), JsonValue(dateKey(now)));
    object.insert(QStringLiteral("count"), JsonValue(count));
    // Local time without a zone designator.
    object.insert(QStringLiteral("last_shown_at"), JsonValue(now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))));
    p.writeSetting(QString::fromLatin1(WarningStateSetting), QString::fromUtf8(JsonWriter::write(JsonValue(object))));
}

// Test and set happen under one lock, so only one of two simultaneous callers gets true. That
// caller must call releaseDialog() afterwards, or later claims keep returning false.
bool GoogleDriveAccountCoordinator::claimDialog()
{
    std::lock_guard lock(_mutex);
    if (_dialogShowing)
        return false;
    _dialogShowing = true;
    return true;
}

void GoogleDriveAccountCoordinator::releaseDialog()
{
    std::lock_guard lock(_mutex);
    _dialogShowing = false;
}
