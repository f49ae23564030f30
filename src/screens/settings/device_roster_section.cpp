#include "screens/settings/device_roster_section.h"

#include "runtime/halvyra_error.h"
#include "runtime/ui_task.h"
#include "screens/settings/settings_screen.h"
#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {
QString statusWord(const QString& status)
{
    const QString word = status.trimmed().toLower();
    return word.isEmpty() ? QStringLiteral("unknown") : word;
}

QString chipText(const QString& status)
{
    QString text = status;
    text.replace(QLatin1Char('_'), QLatin1Char(' '));
    text = text.trimmed();
    if (text.isEmpty())
        return QStringLiteral("Unknown");
    text[0] = text[0].toUpper();
    return text;
}

ClinicalStatusTone toneFor(const QString& word)
{
    if (word == QLatin1String("pending") || word == QLatin1String("envelopepending"))
        return ClinicalStatusTone::warning;
    if (word == QLatin1String("authorized"))
        return ClinicalStatusTone::success;
    if (word == QLatin1String("denied"))
        return ClinicalStatusTone::danger;
    return ClinicalStatusTone::neutral;
}

QWidget* infoCard(const QString& title, const QString& text, ClinicalCardTone tone, const QString& objectName)
{
    auto* card = new ClinicalCard(ShellWidgets::text(text, ShellWidgets::Role::muted));
    card->setTitle(title);
    card->setTone(tone);
    card->setObjectName(objectName);
    return card;
}
}  // namespace

DeviceRosterSection::DeviceRosterSection(DeviceRosterPort port, SettingsScreen* page, QWidget* parent)
    : QWidget(parent), _port(std::move(port)), _page(page)
{
    setObjectName(QStringLiteral("settings-device-roster"));
    _body = new QVBoxLayout(this);
    _body->setContentsMargins(0, 0, 0, 0);
    _body->setSpacing(12);
    rebuild();
    reload();
}

bool DeviceRosterSection::isCurrentDevice(const QString& deviceId) const
{
    return !deviceId.isEmpty() && deviceId == _ownId;
}

void DeviceRosterSection::reload()
{
    _refreshing = true;
    rebuild();
    const DeviceRosterPort port = _port;
    QPointer<DeviceRosterSection> self(this);
    UiTask::run(
        this,
        [port] {
            Loaded loaded;
            if (port.thisDeviceId)
                loaded.ownId = port.thisDeviceId();
            loaded.rows = port.lastKnown ? port.lastKnown() : QList<DeviceRosterPort::Row>();
            if (port.hasRegistry()) {
                try {
                    loaded.rows = port.registryRoster();
                    loaded.fromRegistry = true;
                    if (port.remember)
                        port.remember(loaded.rows);
                } catch (...) {
                    qWarning().noquote() << "Settings: registry roster unavailable:"
                                         << HalvyraError::typeNameOf(std::current_exception());
                }
            }
            if (loaded.fromRegistry) {
                // This device's standing as the registry's roster shows it.
                bool admin = false;
                for (const DeviceRosterPort::Row& row : loaded.rows) {
                    if (!row.deviceId.isEmpty() && row.deviceId == loaded.ownId) {
                        admin = row.status.toLower() == QLatin1String("authorized") && row.isAdmin;
                        break;
                    }
                }
                loaded.admin = admin;
                if (port.storeAdmin)
                    port.storeAdmin(admin);
            }
            return loaded;
        },
        [self](UiTask::Outcome<Loaded> outcome) {
            if (!self)
                return;
            self->_refreshing = false;
            if (outcome.ok()) {
                self->_rows = outcome.value->rows;
                self->_fromRegistry = outcome.value->fromRegistry;
                self->_ownId = outcome.value->ownId;
                if (outcome.value->admin)
                    self->_admin = *outcome.value->admin;
                else if (self->_page)
                    self->_admin = self->_page->state().admin;
            }
            self->rebuild();
            Q_EMIT self->loaded();
        });
}

void DeviceRosterSection::rebuild()
{
    while (QLayoutItem* item = _body->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    int authorized = 0;
    for (const DeviceRosterPort::Row& row : _rows)
        authorized += row.status == QLatin1String("authorized");
    auto* subtitle = ShellWidgets::text(QString::number(authorized) + QStringLiteral(" devices authorized."),
                                        ShellWidgets::Role::muted);
    subtitle->setObjectName(QStringLiteral("settings-devices-count"));
    auto* refresh = new ClinicalButton(QStringLiteral("Refresh"), ClinicalButtonVariant::secondary, [this] {
        if (!_refreshing)
            reload();
    });
    refresh->setIcon(ClinicalIcon::refresh);
    refresh->setObjectName(QStringLiteral("settings-devices-refresh"));
    refresh->setBusy(_refreshing);
    refresh->setEnabled(!_refreshing);
    _body->addWidget(ShellWidgets::row({subtitle, refresh}, 12, false));

    if (!_fromRegistry && _port.registryCredentials)
        _body->addWidget(infoCard(QStringLiteral("Registry unreachable"),
                                  QStringLiteral("Showing the last known device list. It may be out of date — approvals and "
                                                 "revocations need the registry, so use Refresh once the connection is back."),
                                  ClinicalCardTone::warning, QStringLiteral("settings-registry-unreachable")));
    if (!_admin)
        _body->addWidget(infoCard(QStringLiteral("Admin access required"),
                                  QStringLiteral("Only an Admin device can approve, promote, or revoke other devices."),
                                  ClinicalCardTone::info, QStringLiteral("settings-devices-admin-required")));
    if (_rows.isEmpty()) {
        _body->addWidget(infoCard(QStringLiteral("No registered devices"),
                                  QStringLiteral("Authorized and pending devices will appear here after they join this clinic."),
                                  ClinicalCardTone::info, QStringLiteral("settings-devices-empty")));
        return;
    }
    for (const DeviceRosterPort::Row& row : _rows)
        _body->addWidget(buildCard(row));
}

QWidget* DeviceRosterSection::buildCard(const DeviceRosterPort::Row& row)
{
    const QString word = statusWord(row.status);
    const bool pending = word == QLatin1String("pending");
    const bool keyPending = word == QLatin1String("envelopepending");
    const bool current = isCurrentDevice(row.deviceId);
    const QString name = row.name.trimmed().isEmpty() ? QStringLiteral("Unknown device") : row.name.trimmed();

    QList<QWidget*> chips;
    chips.append(new ClinicalStatusChip(chipText(word), toneFor(word)));
    if (row.isAdmin)
        chips.append(new ClinicalStatusChip(QStringLiteral("Admin"), ClinicalStatusTone::info));
    if (current)
        chips.append(new ClinicalStatusChip(QStringLiteral("This device"), ClinicalStatusTone::neutral));
    QList<QWidget*> summary{ShellWidgets::text(name, ShellWidgets::Role::title), ShellWidgets::row(chips, 6)};

    QList<QWidget*> actions;
    if (_admin) {
        const QString id = row.deviceId;
        const bool idle = _inAction.isEmpty();
        if (pending) {
            auto* approve = new ClinicalButton(QStringLiteral("Approve"), ClinicalButtonVariant::primary,
                                               [this, id] { approveAccess(id); });
            approve->setIcon(ClinicalIcon::check);
            approve->setObjectName(QStringLiteral("settings-device-approve"));
            approve->setBusyLabel(QStringLiteral("Approving device"));
            approve->setBusy(_inAction == id && !id.isEmpty());
            approve->setEnabled(!id.isEmpty() && idle);
            actions.append(approve);
        }
        if (keyPending) {
            auto* deliver = new ClinicalButton(QStringLiteral("Deliver clinic key"), ClinicalButtonVariant::primary,
                                               [this, id] { deliverClinicKey(id); });
            deliver->setObjectName(QStringLiteral("settings-device-deliver-key"));
            deliver->setBusyLabel(QStringLiteral("Delivering clinic key"));
            deliver->setBusy(_inAction == id && !id.isEmpty());
            deliver->setEnabled(!id.isEmpty() && idle);
            actions.append(deliver);
        }
        if (!pending && !keyPending && !row.isAdmin) {
            auto* promote = new ClinicalButton(QStringLiteral("Make admin"), ClinicalButtonVariant::secondary,
                                               [this, id, name] { makeAdmin(id, name); });
            promote->setObjectName(QStringLiteral("settings-device-make-admin"));
            promote->setEnabled(!id.isEmpty());
            actions.append(promote);
        }
        if (!current) {
            auto* revoke = new ClinicalButton(QStringLiteral("Revoke access"), ClinicalButtonVariant::quiet,
                                              [this, id] { revokeAccess(id); });
            revoke->setObjectName(QStringLiteral("settings-device-revoke"));
            revoke->setEnabled(!id.isEmpty());
            actions.append(revoke);
        }
    }
    QWidget* content = ShellWidgets::column(summary, 6);
    if (!actions.isEmpty())
        content = ShellWidgets::column({content, ShellWidgets::row(actions, 8)}, 10);
    auto* card = new ClinicalCard(content);
    card->setObjectName(QStringLiteral("settings-device-card-") + row.deviceId);
    card->setTone(pending ? ClinicalCardTone::warning : ClinicalCardTone::neutral);
    if (pending)
        card->setTitle(QStringLiteral("Approval requested"));
    card->setSemanticLabel(name + QStringLiteral(", ") + chipText(word));
    return card;
}

void DeviceRosterSection::runAction(const QString& deviceId, std::function<void(const QString&)> action,
                                    const QString& phrase, std::function<void()> succeeded, bool reloadOnFailure)
{
    if (!_inAction.isEmpty() || !action)
        return;
    _inAction = deviceId;
    rebuild();
    QPointer<DeviceRosterSection> self(this);
    UiTask::run(
        this, [action, deviceId] { action(deviceId); },
        [self, phrase, succeeded, reloadOnFailure](UiTask::Outcome<void> outcome) {
            if (!self)
                return;
            self->_inAction.clear();
            if (!outcome.ok()) {
                if (self->_page)
                    self->_page->showCeremonyFailure(outcome.failure, phrase);
                if (reloadOnFailure)
                    self->reload();
                else
                    self->rebuild();
                return;
            }
            self->reload();
            if (succeeded)
                succeeded();
        });
}

void DeviceRosterSection::approveAccess(const QString& deviceId)
{
    QPointer<SettingsScreen> page = _page;
    runAction(deviceId, _port.approve, QStringLiteral("approve the device"), [page] {
        if (page)
            page->showStatus(QStringLiteral("Device approved."), ClinicalStatusTone::success);
    }, true);
}

void DeviceRosterSection::deliverClinicKey(const QString& deviceId)
{
    QPointer<SettingsScreen> page = _page;
    runAction(deviceId, _port.deliverKey, QStringLiteral("deliver the clinic key"), [page] {
        if (page)
            page->showStatus(QStringLiteral("Clinic key delivered. The device can finish setup now."),
                             ClinicalStatusTone::success);
    }, false);
}

void DeviceRosterSection::makeAdmin(const QString& deviceId, const QString& name)
{
    if (!_page)
        return;
    QPointer<DeviceRosterSection> self(this);
    _page->confirmAction(
        QStringLiteral("Make Admin"),
        QStringLiteral("Make \"") + name
            + QStringLiteral("\" an Admin?\n\nThis device will be able to manage other devices and authorize new ones."),
        QStringLiteral("Make this device an Admin?"), [self, deviceId, name] {
            if (!self)
                return;
            QPointer<SettingsScreen> page = self->_page;
            self->runAction(deviceId, self->_port.makeAdmin, QStringLiteral("make the device an administrator"), [page, name] {
                if (page)
                    page->showStatus(name + QStringLiteral(" is now an Admin."), ClinicalStatusTone::success);
            }, false);
        });
}

void DeviceRosterSection::revokeAccess(const QString& deviceId)
{
    if (!_page)
        return;
    if (isCurrentDevice(deviceId)) {
        _page->showStatus(QStringLiteral("You cannot revoke the device you are currently using."), ClinicalStatusTone::danger);
        return;
    }
    QString name = QStringLiteral("this device");
    for (const DeviceRosterPort::Row& row : _rows) {
        if (row.deviceId == deviceId) {
            name = row.name;
            break;
        }
    }
    QPointer<DeviceRosterSection> self(this);
    _page->confirmAction(
        QStringLiteral("Revoke access"),
        QStringLiteral("Revoke access for \"") + name
            + QStringLiteral("\"?\n\nThat device will stop syncing for this clinic until it is authorized again."),
        QStringLiteral("Revoke access?"), [self, deviceId] {
            if (self)
                self->runAction(deviceId, self->_port.revoke, QStringLiteral("remove the device"), {}, false);
        },
        true);
}
