#pragma once

#include "services/clinic_users/access_log_entry.h"
#include "services/clinic_users/clinic_user.h"

#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

class ClinicAccessLog;
class ClinicUserStore;
class QVBoxLayout;

// "Who uses this device": the roster with roles and optional PINs, stopping somebody's access,
// and the newest entries of the access log. Changes need `manageUsers`, checked before each
// dialog and again after it closes. A roster that cannot be read shows that it could not be
// read, with a retry, and offers no changes.
class ClinicUsersScreen : public QWidget {
    Q_OBJECT
public:
    ClinicUsersScreen(ClinicUserStore* store, std::shared_ptr<ClinicAccessLog> log, QWidget* parent = nullptr);
    ~ClinicUsersScreen() override;

    // "Asha · 01 May 2026, 11:30 AM · patient P12-ABCDEFGH"
    static QString entryLine(const AccessLogEntry& entry);

    bool isLoading() const { return !_roster && !_failed; }
    bool isBusy() const { return _busy; }
    std::optional<QList<ClinicUser>> roster() const { return _roster; }
    const QList<AccessLogEntry>& entries() const { return _entries; }

    void load();
    void edit(std::optional<ClinicUser> existing);
    void deactivate(const ClinicUser& user);
    // Saves as the dialog would after "Save" (the checks included).
    void saveFromDialog(std::optional<ClinicUser> existing, const QString& name, const QString& pin, ClinicRole role);

Q_SIGNALS:
    void loaded();
    void saved();

private:
    void rebuild();
    bool canManageUsers();
    QWidget* userCard(const ClinicUser& user);
    bool mayManageShown() const;
    QWidget* entryCard(const AccessLogEntry& entry);

    ClinicUserStore* _store;
    std::shared_ptr<ClinicAccessLog> _log;
    std::optional<QList<ClinicUser>> _roster;
    QList<AccessLogEntry> _entries;
    bool _busy = false;
    bool _failed = false;
    int _userListener = 0;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
};
