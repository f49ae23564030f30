/*
 * Shows the clinic's devices as cards and carries out the administrator actions on them. reload()
 * reads the roster on a worker, falls back to the last known list when the registry fails, and
 * hands the result to members from which rebuild() makes the cards anew. With a settings page, the
 * roster and the device being acted on are also kept in the page's state, so a section made again
 * continues from there; without one the section stands alone. The action buttons lead to
 * runAction(), which admits one action at a time and reloads after a success. Worker code gets
 * copies and does not touch the section.
 */
#include "screens/settings/device_roster_section.h"

#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/settings/clinic_key_rotation_tile.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_card_body.h"
#include "screens/shell_widgets.h"
#include "services/lan_device_identity.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QDebug>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QVBoxLayout>

namespace {
// Normalises a status so that toneFor() and buildCard() can compare with lower-case literals: "
// EnvelopePending " becomes "envelopepending". A blank status becomes "unknown", which matches
// none of their cases and so gets the neutral tone.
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
    // The test comes after the replacement and the trim because a text of underscores alone is
    // blank only then, and text[0] below needs a character. As an example, "not_ready" ends as
    // "Not ready".
    if (text.isEmpty())
        return QStringLiteral("Unknown");
    text[0] = text[0].toUpper();
    return text;
}

// Expects a word from statusWord(), as the comparisons are case-sensitive. A status without a case
// of its own, such as "draining", is neutral.
ClinicalStatusTone toneFor(const QString& word)
{
    if (word == QLatin1String("pending") || word == QLatin1String("envelopepending"))
        return ClinicalStatusTone::warning;
    if (word == QLatin1String("authorized"))
        return ClinicalStatusTone::success;
    if (word == QLatin1String("denied") || word == QLatin1String("revoked"))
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

QString authorizedCount(const QList<DeviceRosterPort::Row>& rows)
{
    int authorized = 0;
    for (const DeviceRosterPort::Row& row : rows)
        authorized += row.status == QLatin1String("authorized");
    // Only a count of exactly 1 takes the singular: 0 gives "0 devices authorized." and 1 gives "1
    // device authorized."
    return QString::number(authorized) + (authorized == 1 ? QStringLiteral(" device authorized.") : QStringLiteral(" devices authorized."));
}

// A device card's actions stand to the right of its summary (name, chips, Drive line) on a
// card of this width or more, else below it.
constexpr int kWideCard = 620;

}  // namespace

DeviceRosterSection::DeviceRosterSection(DeviceRosterPort port, SettingsScreen* page, QWidget* parent)
    : QWidget(parent), _port(std::move(port)), _page(page)
{
    setObjectName(QStringLiteral("settings-device-roster"));
    // Starting from the page's state lets the first rebuild() show the roster of an earlier load
    // at once, while reload() is still fetching a new one.
    if (_page) {
        _localId = _page->state().deviceId;
        _admin = _page->state().admin;
        _rows = _page->state().rosterRows;
        _fromRegistry = _page->state().rosterFromRegistry;
        connect(_page, &SettingsScreen::driveStatusChanged, this, [this] { rebuild(); });
        connect(_page, &SettingsScreen::deviceInActionChanged, this, [this] { rebuild(); });
        // A page load that failed keeps this section: its Refresh is free again. One that
        // succeeded makes the page, and this section with it, again. A page refresh may still
        // be running after either (it waits for the load it asked for).
        connect(_page, &SettingsScreen::loadFinished, this, [this](bool ok) {
            if (!ok)
                _pageRefreshing = false;
            updateHeading();
        });
    }
    // The button is made without a parent and kept hidden, since the heading it belongs in can be
    // found only once this widget stands in the page. updateHeading() moves it there.
    _refresh = new ClinicalButton(QStringLiteral("Refresh"), ClinicalButtonVariant::secondary, [this] { refresh(); });
    _refresh->setIcon(ClinicalIcon::refresh);
    _refresh->setObjectName(QStringLiteral("settings-devices-refresh"));
    _refresh->hide();
    _body = new QVBoxLayout(this);
    _body->setContentsMargins(0, 0, 0, 0);
    _body->setSpacing(12);
    // rebuild() empties the body layout and updates the button, so both have to exist before this
    // call.
    rebuild();
    reload();
}

DeviceRosterSection::~DeviceRosterSection()
{
    // The Refresh stands in the page's heading, which may outlive this section.
    if (_refresh)
        _refresh->deleteLater();
}

// Answers the nearest enclosing section, or null while this widget has no such ancestor, as may be
// the case during construction. Callers must expect null.
ClinicalSection* DeviceRosterSection::heading() const
{
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* section = qobject_cast<ClinicalSection*>(w))
            return section;
    }
    return nullptr;
}

void DeviceRosterSection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The widget may have been put into its section after the constructor ran, so the heading that
    // could not be found then is looked up again when the widget is shown.
    updateHeading();
}

void DeviceRosterSection::updateHeading()
{
    if (!_refresh)
        return;
    // Three things keep Refresh busy: this section's own load, a page refresh it asked for, and a
    // refresh the page reports by itself. The button is free only when all three are over.
    const bool busy = _refreshing || _pageRefreshing || (_page && _page->state().refreshing);
    _refresh->setBusy(busy);
    _refresh->setEnabled(!busy);
    ClinicalSection* section = heading();
    if (!section)
        return;
    section->setDescription(authorizedCount(_rows));
    // This method runs on every rebuild, so the button is handed over only when it is not yet
    // inside this section.
    if (_refresh->parentWidget() == nullptr || !section->isAncestorOf(_refresh))
        section->setTrailing(_refresh);
}

bool DeviceRosterSection::isCurrentDevice(const QString& deviceId) const
{
    // The registry id is empty until a load has delivered it, so before that only the local id can
    // identify this device. A row without an id is not taken for this device.
    return !deviceId.isEmpty() && LanDeviceIdentity(_localId, _registryId).matches(deviceId);
}

// Joins the two lists by device id, because the registry's rows carry no Drive account. The first
// account that is not blank wins: if the last known list has device A with a blank account, then
// with one account and then with another, A gets the first of those two.
QList<DeviceRosterPort::Row> DeviceRosterSection::withDriveAccounts(QList<DeviceRosterPort::Row> roster,
                                                                    const QList<DeviceRosterPort::Row>& lastKnown)
{
    QHash<QString, QString> accounts;
    for (const DeviceRosterPort::Row& row : lastKnown) {
        const QString email = TextUtils::trim(row.googleDriveAccountEmail);
        if (!row.deviceId.isEmpty() && !email.isEmpty() && !accounts.contains(row.deviceId))
            accounts.insert(row.deviceId, email);
    }
    // The account is overwritten in each row, so a device the last known list has no account for
    // ends with an empty one.
    for (DeviceRosterPort::Row& row : roster)
        row.googleDriveAccountEmail = accounts.value(row.deviceId);
    return roster;
}

void DeviceRosterSection::reload()
{
    // Set before rebuild(), which updates the heading, so that Refresh turns busy as soon as the
    // load starts.
    _refreshing = true;
    rebuild();
    // The worker gets its own copies, since the section can be destroyed or changed on the UI
    // thread while the load runs.
    const DeviceRosterPort port = _port;
    const QString localId = _localId;
    QPointer<DeviceRosterSection> self(this);
    UiTask::run(
        this,
        [port, localId] {
            Loaded loaded;
            if (port.thisDeviceId)
                loaded.registryId = port.thisDeviceId();
            // The last known list has to be read before `remember` replaces it: it is the source
            // of the Drive accounts, which are merged into the new roster so that the saved copy
            // keeps them. It is also the answer if the registry fails.
            const QList<DeviceRosterPort::Row> last = port.lastKnown ? port.lastKnown() : QList<DeviceRosterPort::Row>();
            loaded.rows = last;
            if (port.hasRegistry()) {
                try {
                    QList<DeviceRosterPort::Row> rows = withDriveAccounts(port.registryRoster(), last);
                    if (port.remember)
                        port.remember(rows);
                    loaded.rows = std::move(rows);
                    // Reached only when the roster was read without an exception; otherwise the
                    // rows stay the last known ones. An empty roster from the registry still
                    // counts as its answer and replaces the older rows.
                    loaded.fromRegistry = true;
                } catch (...) {
                    qWarning().noquote() << "Settings: registry roster unavailable:"
                                         << HalvyraError::typeNameOf(std::current_exception());
                }
            }
            // The standing is worked out only from a registry answer. Otherwise `admin` stays
            // unset and nothing is stored, so an unreachable registry does not take away the
            // administrator standing.
            if (loaded.fromRegistry) {
                // This device's standing as the registry's roster shows it: its first row under
                // either of its ids.
                const LanDeviceIdentity identity(localId, loaded.registryId);
                // A device that is missing from the roster is no administrator. One that is listed
                // needs both the flag and the authorized status: a "revoked" row with isAdmin set
                // gives false.
                bool admin = false;
                for (const DeviceRosterPort::Row& row : loaded.rows) {
                    if (!row.deviceId.isEmpty() && identity.matches(row.deviceId)) {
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
            // Cleared after a failed load too, since refresh() does nothing while this is set.
            self->_refreshing = false;
            if (outcome.ok()) {
                self->_rows = outcome.value->rows;
                self->_fromRegistry = outcome.value->fromRegistry;
                // Stored before rebuild() below, which needs it to mark the card of this device
                // when the roster lists it under its registry id.
                self->_registryId = outcome.value->registryId;
                if (self->_page)
                    self->_page->setRoster(self->_rows, self->_fromRegistry);
                // Without a registry answer the page's standing applies, and without a page the
                // section keeps the one it had.
                if (outcome.value->admin)
                    self->_admin = *outcome.value->admin;
                else if (self->_page)
                    self->_admin = self->_page->state().admin;
            }
            self->rebuild();
            // Emitted after the cards are in place, and also when the load failed, in which case
            // the section still shows its earlier rows.
            Q_EMIT self->loaded();
        });
}

void DeviceRosterSection::refresh()
{
    if (_refreshing || _pageRefreshing)
        return;
    if (!_page) {
        reload();
        return;
    }
    // The page is already refreshing, so no second refresh is asked for and the flag below stays
    // unset.
    if (_page->state().refreshing)
        return;
    // Set before the request, so that Refresh is blocked until loadFinished reports a failure or
    // the page replaces this section.
    _pageRefreshing = true;
    updateHeading();
    _page->refreshSettings();
}

void DeviceRosterSection::rebuild()
{
    while (QLayoutItem* item = _body->takeAt(0)) {
        // The old cards are deleted later and not at once because this can run inside a click on
        // one of their buttons: Approve leads through runAction() and setDeviceInAction() back to
        // here, and the button with its captured device id must survive until the click has
        // returned. The layout item is no longer in use and goes immediately.
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    updateHeading();

    // The notice needs a build that carries the registry's settings; without them there is no
    // connection that could come back. It also shows during a first load, as long as no registry
    // roster has been taken over.
    if (!_fromRegistry && _port.registryCredentials)
        _body->addWidget(infoCard(QStringLiteral("Registry unreachable"),
                                  QStringLiteral("Showing the last known device list. It may be out of date — approvals and "
                                                 "revocations need the registry, so use Refresh once the connection is back."),
                                  ClinicalCardTone::warning, QStringLiteral("settings-registry-unreachable")));
    // The same flag decides in buildCard() whether a card gets buttons, so this notice stands
    // exactly when the cards have none.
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
    // The comparisons below use this normalised word and not row.status, so case and surrounding
    // blanks in the stored status do not change which buttons appear.
    const QString word = statusWord(row.status);
    const ClinicalStatusTone tone = toneFor(word);
    const bool pending = word == QLatin1String("pending");
    const bool keyPending = word == QLatin1String("envelopepending");
    const bool current = isCurrentDevice(row.deviceId);
    const QString name = row.name.trimmed().isEmpty() ? QStringLiteral("Unknown device") : row.name.trimmed();

    // This device's account is the one its Drive connection holds now, else the list's.
    QString driveEmail;
    if (current && _page && _page->state().drive && _page->state().drive->connected)
        driveEmail = TextUtils::trim(_page->state().drive->accountEmail.value_or(QString()));
    if (driveEmail.isEmpty())
        driveEmail = TextUtils::trim(row.googleDriveAccountEmail);

    QList<QWidget*> chips;
    chips.append(new ClinicalStatusChip(chipText(word), tone));
    if (row.isAdmin)
        chips.append(new ClinicalStatusChip(QStringLiteral("Admin"), ClinicalStatusTone::info));
    if (current)
        chips.append(new ClinicalStatusChip(QStringLiteral("This device"), ClinicalStatusTone::neutral));
    // Another device's Drive account is known here only as far as it was reported (the device
    // list, a peer's message on the local network): without one nothing is known of its Drive.
    const QString noDrive = current ? QStringLiteral("Google Drive not connected on this device.")
                                    : QStringLiteral("Google Drive account not reported to this device yet.");
    auto* drive = ShellWidgets::text(driveEmail.isEmpty() ? noDrive : QStringLiteral("Google Drive: ") + driveEmail,
                                     ShellWidgets::Role::muted);
    drive->setObjectName(QStringLiteral("settings-device-drive"));
    QWidget* summary = ShellWidgets::column({ShellWidgets::text(name, ShellWidgets::Role::title), ShellWidgets::row(chips, 6), drive}, 6);

    QList<QWidget*> actions;
    if (_admin) {
        const QString id = row.deviceId;
        const QString inAction = deviceInAction();
        // While one device is in action, Approve and Deliver are disabled on every card, but only
        // the card of that device shows as busy. With A in action, A's button shows its busy label
        // and B's is merely disabled.
        const bool idle = inAction.isEmpty();
        if (pending) {
            auto* approve = new ClinicalButton(QStringLiteral("Approve"), ClinicalButtonVariant::primary,
                                               [this, id] { approveAccess(id); });
            approve->setIcon(ClinicalIcon::check);
            approve->setObjectName(QStringLiteral("settings-device-approve"));
            approve->setBusyLabel(QStringLiteral("Approving device"));
            // With no action running `inAction` is empty, so a row without an id would compare
            // equal to it; the second test keeps such a row from looking busy.
            approve->setBusy(inAction == id && !id.isEmpty());
            approve->setEnabled(!id.isEmpty() && idle);
            actions.append(approve);
        }
        if (keyPending) {
            auto* deliver = new ClinicalButton(QStringLiteral("Deliver clinic key"), ClinicalButtonVariant::primary,
                                               [this, id] { deliverClinicKey(id); });
            deliver->setIcon(ClinicalIcon::key);
            deliver->setObjectName(QStringLiteral("settings-device-deliver-key"));
            deliver->setBusyLabel(QStringLiteral("Delivering clinic key"));
            deliver->setBusy(inAction == id && !id.isEmpty());
            deliver->setEnabled(!id.isEmpty() && idle);
            actions.append(deliver);
        }
        // Only a device that is authorized now can be made an administrator: a denied, revoked
        // or still unkeyed device is not offered it.
        if (word == QLatin1String("authorized") && !row.isAdmin) {
            auto* promote = new ClinicalButton(QStringLiteral("Make admin"), ClinicalButtonVariant::secondary,
                                               [this, id, name] { makeAdmin(id, name); });
            promote->setObjectName(QStringLiteral("settings-device-make-admin"));
            promote->setEnabled(!id.isEmpty());
            actions.append(promote);
        }
        // A device whose access is already withdrawn (or being withdrawn) has nothing to revoke.
        const bool withdrawn = word == QLatin1String("revoked") || word == QLatin1String("draining");
        // A pending or denied device can still be revoked. This device gets no such button, and
        // revokeAccess() checks that again when it is called.
        if (!current && !withdrawn) {
            auto* revoke = new ClinicalButton(QStringLiteral("Revoke access"), ClinicalButtonVariant::quiet,
                                              [this, id] { revokeAccess(id); });
            revoke->setIcon(ClinicalIcon::block);
            revoke->setObjectName(QStringLiteral("settings-device-revoke"));
            revoke->setEnabled(!id.isEmpty());
            actions.append(revoke);
        }
    }
    // Stays null when nothing is on offer, as for a viewer who is no administrator, or on this
    // device's own card once it is an authorized administrator.
    QWidget* actionRow = nullptr;
    if (!actions.isEmpty()) {
        actionRow = ShellWidgets::row(actions, 8, false);
        actionRow->setObjectName(QStringLiteral("settings-device-actions"));
    }
    QWidget* badge = SettingsScreen::buildTileBadge(row.isAdmin ? ClinicalIcon::adminPanelSettings : ClinicalIcon::devices, tone);
    badge->setObjectName(QStringLiteral("settings-device-badge"));
    auto* card = new ClinicalCard(new SettingsCardBody(badge, summary, actionRow, kWideCard));
    card->setObjectName(QStringLiteral("settings-device-card-") + row.deviceId);
    // Only a device waiting for approval gets the warning card and the title. One that waits for
    // its key has the warning tone on its chip and badge, while its card stays neutral.
    card->setTone(pending ? ClinicalCardTone::warning : ClinicalCardTone::neutral);
    if (pending)
        card->setTitle(QStringLiteral("Approval requested"));
    card->setSemanticLabel(name + QStringLiteral(", ") + chipText(word));
    return card;
}

// With a page the value is shared, so an action started in one section also blocks the others on
// that page; without one it is private to this section.
QString DeviceRosterSection::deviceInAction() const { return _page ? _page->state().deviceInAction : _inAction; }

void DeviceRosterSection::setDeviceInAction(const QString& deviceId)
{
    if (_page) {
        _page->setDeviceInAction(deviceId);  // every Devices section on the page repaints
        return;
    }
    // No page means no deviceInActionChanged signal, so the section has to repaint itself.
    _inAction = deviceId;
    rebuild();
}

// The worker runs the action, then `standingChanged`, then the access response; the UI callback
// then frees the device, reports the outcome and reloads. An exception from the action skips both
// follow-ups. Failures in the follow-ups are only logged, because the device's standing has
// already changed by then and the action still counts as done.
void DeviceRosterSection::runAction(const QString& deviceId, std::function<void(const QString&)> action,
                                    const QString& phrase, const QString& unavailable, const QString& accessResponse,
                                    std::function<void()> succeeded, bool reloadOnFailure)
{
    // A request made while another action runs is dropped, not queued.
    if (!deviceInAction().isEmpty())
        return;
    if (!action) {
        // No registry in this build: nothing may change a device's standing on this device's
        // word alone.
        if (_page && !unavailable.isEmpty())
            _page->showStatus(unavailable, ClinicalStatusTone::danger);
        return;
    }
    // Marked before the task starts, so that the buttons are repainted as busy or disabled before
    // another click can be handled.
    setDeviceInAction(deviceId);
    QPointer<DeviceRosterSection> self(this);
    QPointer<SettingsScreen> page = _page;
    const auto respond = _port.sendAccessResponse;
    const auto standingChanged = _port.standingChanged;
    // The action belongs to the page: a Devices section made again while it runs (a load, a
    // theme switch) still sees it, and it ends there.
    QObject* owner = _page ? static_cast<QObject*>(_page.data()) : this;
    UiTask::run(
        owner,
        [action, deviceId, respond, accessResponse, standingChanged] {
            action(deviceId);
            // The device list is read again before the device gets its answer, so that this
            // device's transports already know the new standing when the other one reacts to it.
            if (standingChanged) {
                try {
                    standingChanged();
                } catch (...) {
                    qWarning().noquote() << "Settings: device list not read again:"
                                         << HalvyraError::typeNameOf(std::current_exception());
                }
            }
            if (respond && !accessResponse.isEmpty()) {
                try {
                    respond(deviceId, accessResponse);
                } catch (...) {
                    qWarning().noquote() << "Settings: access response not sent:"
                                         << HalvyraError::typeNameOf(std::current_exception());
                }
            }
        },
        [self, page, phrase, succeeded, reloadOnFailure](UiTask::Outcome<void> outcome) {
            // Comes first and for both outcomes: as long as an id is set, runAction() turns away
            // every further action on the page.
            if (page)
                page->setDeviceInAction(QString());
            else if (self)
                self->setDeviceInAction(QString());
            // With a page everything on it is loaded again, not only the roster; a section without
            // a page reloads just itself.
            const auto reloadAll = [self, page] {
                if (page)
                    page->loadSettings();
                else if (self)
                    self->reload();
            };
            if (!outcome.ok()) {
                if (page)
                    page->showCeremonyFailure(outcome.failure, phrase);
                // Approval asks for this because it consists of the approval and then the key
                // delivery: if the second step fails, the device's status may have changed all the
                // same. The other actions leave the list as it was after a failure.
                if (reloadOnFailure)
                    reloadAll();
                return;
            }
            if (succeeded)
                succeeded();
            reloadAll();
        });
}

void DeviceRosterSection::approveAccess(const QString& deviceId)
{
    // The success callback holds the page and not this section, because a load during the action
    // can replace the section while the page stays.
    QPointer<SettingsScreen> page = _page;
    runAction(deviceId, _port.approve, QStringLiteral("approve the device"),
              QStringLiteral("Could not approve device. Supabase is unavailable."), QStringLiteral("authorized"), [page] {
                  if (page)
                      page->showStatus(QStringLiteral("Device approved."), ClinicalStatusTone::success);
              },
              true);
}

void DeviceRosterSection::deliverClinicKey(const QString& deviceId)
{
    // Without a registry this ends silently, as there is no message for that case, unlike for
    // approval, promotion and revocation.
    if (!_port.deliverKey)
        return;
    QPointer<SettingsScreen> page = _page;
    runAction(deviceId, _port.deliverKey, QStringLiteral("deliver the clinic key"), QString(), QString(), [page] {
        if (page)
            page->showStatus(QStringLiteral("Clinic key delivered. The device can finish setup now."),
                             ClinicalStatusTone::success);
    }, false);
}

void DeviceRosterSection::makeAdmin(const QString& deviceId, const QString& name)
{
    // The confirmation is the page's, so without a page there is no way to ask and nobody is
    // promoted.
    if (!_page)
        return;
    QPointer<DeviceRosterSection> self(this);
    _page->confirmAction(
        QStringLiteral("Make Admin"),
        QStringLiteral("Make \"") + name
            + QStringLiteral("\" an Admin?\n\nThis device will be able to manage other devices and authorize new ones."),
        QStringLiteral("Make this device an Admin?"), [self, deviceId, name] {
            // The section can be gone by the time the person confirms; the promotion is then not
            // started.
            if (!self)
                return;
            QPointer<SettingsScreen> page = self->_page;
            // The empty access response means that nothing is sent to the device: a promotion does
            // not answer a request to join.
            self->runAction(deviceId, self->_port.makeAdmin, QStringLiteral("make the device an administrator"),
                            QStringLiteral("Could not promote device. Supabase is unavailable."), QString(), [page, name] {
                                if (page)
                                    page->showStatus(name + QStringLiteral(" is now an Admin."), ClinicalStatusTone::success);
                            },
                            false);
        });
}

void DeviceRosterSection::revokeAccess(const QString& deviceId)
{
    if (!_page)
        return;
    // The card may have been built before the registry id was known, when this device's own row
    // could still look like another device. This check uses the ids known at the time of the
    // click.
    if (isCurrentDevice(deviceId)) {
        _page->showStatus(QStringLiteral("You cannot revoke the device you are currently using."), ClinicalStatusTone::danger);
        return;
    }
    // Stands in the question only if the list no longer holds the device, as after a reload
    // between the drawing of the card and the click.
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
            + QStringLiteral("\"?\n\nThis device stops exchanging records with it at once; the clinic's other devices stop "
                             "when they next check the clinic's device list (within about five minutes), and that device "
                             "stops syncing when it next checks in. It keeps the records it already has. Until the clinic "
                             "key is rotated (\"Rotate clinic key\" in Settings), it can still read what this clinic puts on Google "
                             "Drive."),
        QStringLiteral("Revoke access?"), [self, deviceId, name] {
            if (!self)
                return;
            // Once revoked, the rotation that keeps the device from reading anything new is
            // offered at once (where this build can rotate the clinic key).
            QPointer<SettingsScreen> page = self->_page;
            // The port is copied so that the rotation can still be offered if this section was
            // replaced while the revocation ran.
            const DeviceRosterPort port = self->_port;
            self->runAction(deviceId, self->_port.revoke, QStringLiteral("remove the device"),
                            QStringLiteral("Could not revoke device. Supabase is unavailable."), QStringLiteral("denied"),
                            [page, port, name] {
                                // This skips only the offer; the revocation stands, and
                                // runAction() reloads the list afterwards as usual.
                                if (!page || !port.rotateClinicKey)
                                    return;
                                ClinicKeyRotationTile::confirmAndRotate(
                                    page.data(), port,
                                    QStringLiteral("Access for \"") + name
                                        + QStringLiteral("\" is revoked. Until the clinic key is rotated it can still read "
                                                         "what this clinic puts on Google Drive. A new key is created and "
                                                         "sealed to every authorized device and the recovery kit.\n\nYou "
                                                         "will confirm twice with your screen lock."),
                                    QStringLiteral("Rotate the clinic key now?"));
                            },
                            false);
        },
        true);
}
