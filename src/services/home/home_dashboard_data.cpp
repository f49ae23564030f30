/*
 * Answers the home dashboard from the clinic database, the doctor profile and the device
 * preferences, and passes visit figures and log-out on to two helper objects. Nothing is cached
 * here, so each call reads the current state.
 */
#include "services/home/home_dashboard_data.h"

#include "models/doctor_profile.h"
#include "platform/preferences.h"
#include "runtime/text_utils.h"
#include "services/device_setup/device_exit.h"
#include "services/local_db/local_db_service.h"
#include "storage/database.h"

namespace {
// Gives 0 while there is no open database, so loadHomeBackupState() then reports upToDate. The
// local shared pointer keeps the handle alive during the query.
int countOf(LocalDbService& db, const QString& sql)
{
    const std::shared_ptr<Database> handle = db.database();
    if (!handle)
        return 0;
    return int(handle->queryValue(sql).toInteger());
}
}  // namespace

// Null arguments are replaced by defaults, so figures() and logOut() can dereference their
// pointers without a check.
LocalHomeDashboardData::LocalHomeDashboardData(LocalDbService& db, std::shared_ptr<HomeVisitFigures> figures,
                                               std::shared_ptr<DeviceExit> exit)
    : _db(db), _figures(figures ? std::move(figures) : std::make_shared<EmptyHomeVisitFigures>()),
      _exit(exit ? std::move(exit) : std::make_shared<DeviceExit>(DeviceExit::portForLocalDb(db)))
{
}

// "is_admin" reads "true" and no change of the administrator standing is under way.
bool LocalHomeDashboardData::isCurrentUserAdmin() { return _db.isAdmin(); }

int LocalHomeDashboardData::pendingAccessRequests()
{
    return countOf(_db, QStringLiteral("SELECT COUNT(*) FROM authorized_devices WHERE status = 'pending'"));
}

HomeBackupState LocalHomeDashboardData::loadHomeBackupState()
{
    const int unuploaded = countOf(_db, QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status != 'uploaded'"));
    const int failed = countOf(_db, QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status = 'failed'"));
    // Failed rows are also counted in unuploaded, so this test must come first: three rows not
    // uploaded, one of them failed, give parked, not pending.
    if (failed >= 1)
        return HomeBackupState::parked;
    if (unuploaded >= 1)
        return HomeBackupState::pending;
    return HomeBackupState::upToDate;
}

QString LocalHomeDashboardData::clinicName() { return TextUtils::trim(_db.getDoctorProfile().clinicName()); }

QString LocalHomeDashboardData::deviceName() { return TextUtils::trim(_db.getSetting(QStringLiteral("device_name")).value_or(QString())); }

std::optional<int> LocalHomeDashboardData::registrationDaysRemaining() { return _db.getDoctorProfile().registrationDaysRemaining(); }

// The device id is part of the key, so under a new id the tutorial counts as unseen. Changing the
// prefix would have the same effect on every device.
QString LocalHomeDashboardData::tutorialKey(const QString& deviceId) { return QStringLiteral("has_seen_tutorial_device_") + deviceId; }

bool LocalHomeDashboardData::hasSeenTutorial() { return _db.preferences().getBool(tutorialKey(_db.getDeviceId())).value_or(false); }

void LocalHomeDashboardData::markTutorialSeen() { _db.preferences().setBool(tutorialKey(_db.getDeviceId()), true); }

void LocalHomeDashboardData::logOut() { _exit->logOut(); }
