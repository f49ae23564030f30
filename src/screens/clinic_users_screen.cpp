/*
 * Shows who may use the device and what was recorded on it, and lets a permitted person add, edit
 * or stop users. load() reads the roster and the log together in the background and stores them in
 * fields, from which rebuild() replaces the whole content widget. edit() and deactivate() open
 * dialogs whose confirmed results go to the store and come back through load(), so the page shows
 * stored data rather than typed data. mayManageShown() decides whether the controls get handlers,
 * and canManageUsers() asks the store again when one is used. The store must outlive the screen.
 */
#include "screens/clinic_users_screen.h"

#include "screens/access_action.h"
#include "screens/shell_widgets.h"
#include "services/clinic_users/clinic_access_log.h"
#include "services/clinic_users/clinic_user_store.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QLocale>
#include <QRegularExpression>
#include <QCoreApplication>
#include <QScrollArea>
#include <QVBoxLayout>

// Builds "who · when", plus what it concerned if that can be told. The time is converted to local
// time but written with English month names whatever the system's language.
QString ClinicUsersScreen::entryLine(const AccessLogEntry& entry)
{
    QString line = entry.userName.isEmpty() ? QStringLiteral("Nobody signed in") : entry.userName;
    line += QStringLiteral(" · ")
            + QLocale(QLocale::English).toString(entry.at.toQDateTime().toLocalTime(), QStringLiteral("dd MMM yyyy, hh:mm AP"));
    // What it concerned, in words: a patient by the chart number staff know them by; an
    // internal id (a visit's, a device's, a user's) says nothing to a reader and stays in the log.
    QString kind = entry.entityType.trimmed().toLower();
    kind.replace(u'_', u' ');
    // A chart number is P and digits, optionally followed by a dash and exactly eight letters or
    // digits. "p12" is upper-cased, matches and gives "patient P12"; "P12-AB12" has only four
    // characters after the dash, so the line falls back to the entity type, where "clinic_user"
    // would read "clinic user". With neither, nothing is added.
    static const QRegularExpression chartNumber(QStringLiteral("^P[0-9]+(-[0-9A-Z]{8})?$"));
    const QString id = entry.entityId.trimmed();
    if (!id.isEmpty() && chartNumber.match(id.toUpper()).hasMatch())
        line += QStringLiteral(" · patient ") + id.toUpper();
    else if (!kind.isEmpty())
        line += QStringLiteral(" · ") + kind;
    return line;
}

ClinicUsersScreen::ClinicUsersScreen(ClinicUserStore* store, std::shared_ptr<ClinicAccessLog> log, QWidget* parent)
    : QWidget(parent), _store(store ? store : &ClinicUserStore::shared()), _log(std::move(log))
{
    // Without a log of its own the screen reads the one the store writes to: the entries of this
    // device's sign-ins and changes, not an empty stand-in.
    if (!_log)
        _log = _store->accessLog();
    if (!_log)
        _log = std::make_shared<NoClinicAccessLog>();
    setObjectName(QStringLiteral("clinic-users-screen"));
    auto* holder = new QWidget;
    // rebuild() swaps widgets inside this layout only; the scaffold and header are made once and
    // stay.
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    auto* header = new ClinicalPageHeader(QStringLiteral("Who uses this device"));
    header->setEyebrow(QStringLiteral("Settings"));
    header->setSubtitle(QStringLiteral("Names and roles are kept on this device only, because a PIN is. A clinic with two "
                                       "computers sets its people up on both."));
    page->setHeader(header);
    page->setMaxContentWidth(920);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    rebuild();
    load();
    // Who may change the list is the signed-in person's right: a sign-in or sign-out (the
    // first PIN set here asks who is using the device at once) reads the list and redraws it.
    _userListener = _store->onCurrentUserChanged([self = QPointer<ClinicUsersScreen>(this)] {
        // Queued to the application's thread, where the QPointer is tested, so a notice that
        // arrives after the screen has closed is dropped.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self)
                    self->load();
            },
            Qt::QueuedConnection);
    });
}

ClinicUsersScreen::~ClinicUsersScreen()
{
    _store->removeCurrentUserListener(_userListener);
}

// The old list stays on show while the read runs, since nothing is cleared or redrawn until the
// result arrives. The work captures the store and a shared pointer to the log, not the screen, so
// the log stays alive even if the screen closes first.
void ClinicUsersScreen::load()
{
    ClinicUserStore* store = _store;
    auto log = _log;
    UiTask::run(
        this,
        [store, log] {
            QList<ClinicUser> users = store->list();
            QList<AccessLogEntry> entries;
            // A log that cannot be read must not stop the roster from being shown: its exception
            // ends here and the entries stay empty. list() is outside the try, so its failure is
            // not swallowed.
            try {
                entries = log->recent(200);
            } catch (...) {
            }
            return std::make_pair(users, entries);
        },
        [this](UiTask::Outcome<std::pair<QList<ClinicUser>, QList<AccessLogEntry>>> outcome) {
            _failed = !outcome.ok();
            if (outcome.ok()) {
                _roster = outcome.value->first;
                _entries = outcome.value->second;
            } else {
                // Without a roster mayManageShown() is false too, so rights are not worked out
                // from an old list after a failed read.
                _roster.reset();
            }
            rebuild();
            Q_EMIT loaded();
        });
}

// Asks the store itself, not the roster on the page, and tells the user about a refusal, so
// callers simply return on false.
bool ClinicUsersScreen::canManageUsers()
{
    if (_store->can(ClinicCapability::manageUsers))
        return true;
    ClinicalSnackbar::show(this, QStringLiteral("Only a doctor can change who uses this device."), ClinicalStatusTone::warning);
    return false;
}

// Runs once the dialog has given its result, so the right is asked again: the signed-in user may
// have changed while it was open. The id stays unset when somebody is being added.
void ClinicUsersScreen::saveFromDialog(std::optional<ClinicUser> existing, const QString& name, const QString& pin, ClinicRole role)
{
    if (!canManageUsers())
        return;
    // While this is set, rebuild() draws the controls without handlers and edit() and deactivate()
    // return at once, so a second change cannot start from them before this one ends.
    _busy = true;
    rebuild();
    ClinicUserStore* store = _store;
    const std::optional<QString> id = existing ? std::optional<QString>(existing->id) : std::nullopt;
    // A PIN of spaces counts as blank and is passed as unset, not as an empty string; for an
    // existing user the form describes that as keeping the current PIN. " 1234 " is passed as
    // "1234".
    const QString trimmedPin = pin.trimmed();
    const std::optional<QString> newPin = trimmedPin.isEmpty() ? std::nullopt : std::optional<QString>(trimmedPin);
    UiTask::run(
        this, [store, id, name, newPin, role] { return store->save(id, name, newPin, role); },
        [this, newPin](UiTask::Outcome<std::optional<ClinicUser>> outcome) {
            _busy = false;
            // The task may fail, or it may succeed and return no user; the value is read only
            // after ok() has been tested. The wording of the message depends on whether a PIN was
            // typed.
            if (!outcome.ok() || !*outcome.value) {
                ClinicalSnackbar::show(this,
                                       newPin ? QStringLiteral("That was not saved. A PIN is four digits or more, numbers only.")
                                              : QStringLiteral("That was not saved. A name is needed."),
                                       ClinicalStatusTone::danger);
                // The roster held is still the one to show, so a redraw is enough to give the
                // controls their handlers back. After a success that happens when load() has the
                // new list.
                rebuild();
            } else {
                load();
            }
            Q_EMIT saved();
        });
}

// One form serves both adding, with no existing user, and editing. The checks come before any
// widget is made, so a refusal leaves nothing to clean up.
void ClinicUsersScreen::edit(std::optional<ClinicUser> existing)
{
    if (_busy || !canManageUsers())
        return;
    auto* name = new ClinicalTextField(QStringLiteral("Name"));
    if (existing)
        name->setText(existing->name);
    // Shared because the choice's handler writes it and the dialog's result handler reads it, both
    // after this method has returned. A new person starts as an assistant, the role with fewer
    // rights.
    auto role = std::make_shared<ClinicRole>(existing ? existing->role : ClinicRole::assistant);
    auto* choice = new ClinicalChoiceField(
        QStringLiteral("Role"),
        {ClinicalChoice{QStringLiteral("doctor"), QStringLiteral("Doctor"), QStringLiteral("Everything, including deleting and exporting.")},
         ClinicalChoice{QStringLiteral("assistant"), QStringLiteral("Assistant"),
                        QStringLiteral("Everything except deleting a record, the clinic totals, exporting, and this list.")}},
        ClinicalChoicePresentation::segmented);
    choice->setValue(QVariant(ClinicRoles::wireName(*role)));
    choice->setOnChanged([choice, role](std::optional<QVariant> value) {
        // A cleared choice is ignored, so the last role picked still stands.
        if (!value)
            return;
        *role = ClinicRoles::fromWire(value->toString());
        choice->setValue(value);
    });
    auto* pin = new ClinicalTextField(QStringLiteral("PIN (four digits or more)"));
    pin->setKeyboardType(ClinicalKeyboardType::number);
    pin->setHintText(existing ? QStringLiteral("Leave blank to keep") : QStringLiteral("Optional"));
    // What each role may do on this device, beside the choice of it.
    auto* doctorCan = ShellWidgets::text(
        QStringLiteral("A Doctor may do everything on this device, including deleting a patient record, exporting "
                       "records, seeing the clinic's totals, setting how long records are kept, and changing this list."),
        ShellWidgets::Role::small);
    doctorCan->setWrap(true);
    doctorCan->setObjectName(QStringLiteral("clinic-role-doctor"));
    auto* assistantCan = ShellWidgets::text(
        QStringLiteral("An Assistant may register and edit patients and work with visits, appointments and bills, but "
                       "cannot delete a patient record, export records, see the clinic's totals, set how long records "
                       "are kept, or change this list."),
        ShellWidgets::Role::small);
    assistantCan->setWrap(true);
    assistantCan->setObjectName(QStringLiteral("clinic-role-assistant"));
    auto* content = ShellWidgets::column({name, choice, doctorCan, assistantCan, pin}, 12);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary);
    // The result handler can outlast the fields; if they have been destroyed, the QPointers are
    // null and the texts are read as empty.
    QPointer<ClinicalTextField> nameField(name), pinField(pin);
    ClinicalDialog* dialog = showClinicalDialog(
        this, existing ? existing->name : QStringLiteral("Add somebody"), ClinicalDialogKind::form, {cancel, save},
        existing ? QStringLiteral("Leave the PIN blank to keep the current one.")
                 : QStringLiteral("A name and a role. A PIN is optional — until somebody has one, this device does not ask who "
                                  "is using it."),
        content, [this, existing, role, nameField, pinField](std::optional<QVariant> result) {
            const QString typedName = nameField ? nameField->text() : QString();
            const QString typedPin = pinField ? pinField->text() : QString();
            // No result at all and the false sent by Cancel both leave the list as it was; only
            // Save sends true.
            if (!result || !result->toBool())
                return;
            saveFromDialog(existing, typedName, typedPin, *role);
        });
    // The handlers are set only now because each needs the dialog it closes, which exists once
    // showClinicalDialog() has returned. The value they pop is the result tested above.
    if (dialog) {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        save->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    }
}

void ClinicUsersScreen::deactivate(const ClinicUser& user)
{
    if (_busy || !canManageUsers())
        return;
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* stop = new ClinicalButton(QStringLiteral("Stop their access"), ClinicalButtonVariant::destructive);
    // The id is copied because the reference can point into the handler of a card button, and a
    // rebuild while the dialog is open deletes that button.
    const QString id = user.id;
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Stop ") + user.name + QStringLiteral(" using this device?"), ClinicalDialogKind::destructive,
        {cancel, stop},
        QStringLiteral("They can no longer sign in. Their name stays on the entries below, because a log that loses it becomes "
                       "an id nobody can resolve."),
        nullptr, [this, id](std::optional<QVariant> result) {
            // The right is checked again here, since somebody else may have signed in between
            // opening the dialog and confirming it.
            if (!result || !result->toBool() || !canManageUsers())
                return;
            ClinicUserStore* store = _store;
            UiTask::run(this, [store, id] { return store->deactivate(id); }, [this](UiTask::Outcome<bool>) { load(); });
        });
    if (dialog) {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        stop->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    }
}

// False until a roster is loaded. Once one user is gated, a doctor without a PIN may not manage,
// nor may a signed-in user whose id is not in the roster shown.
bool ClinicUsersScreen::mayManageShown() const
{
    // The capability rule over the roster this page shows: open while nobody has a PIN, else
    // only for the signed-in active doctor with a PIN (the store checks again when saving).
    if (!_roster)
        return false;
    bool gated = false;
    for (const ClinicUser& u : *_roster)
        gated = gated || u.isGated();
    if (!gated)
        return true;
    const std::optional<ClinicUser> who = _store->current();
    if (!who)
        return false;
    // Role and PIN come from the roster entry with that id, not from the store's current user, so
    // a changed role counts here as soon as the list has been reread.
    for (const ClinicUser& u : *_roster)
        if (u.id == who->id)
            return u.isGated() && u.role == ClinicRole::doctor;
    return false;
}

// An active assistant without a PIN reads "Assistant · no PIN". An inactive user shows the loss of
// access instead of a role and has no stop button, but can still be edited.
QWidget* ClinicUsersScreen::userCard(const ClinicUser& user)
{
    const QString role = user.role == ClinicRole::doctor ? QStringLiteral("Doctor") : QStringLiteral("Assistant");
    auto* chip = user.active ? new ClinicalStatusChip(role + (user.hasPin() ? QString() : QStringLiteral(" · no PIN")),
                                                      ClinicalStatusTone::info)
                             : new ClinicalStatusChip(QStringLiteral("No longer has access"), ClinicalStatusTone::neutral);
    const bool usable = !_busy && mayManageShown();
    // An empty function leaves the button with nothing to run. The handler copies the user because
    // load() replaces the roster it came from, and it says this->edit because the local button
    // hides the method's name.
    auto* edit = new ClinicalButton(QStringLiteral("Edit"), ClinicalButtonVariant::secondary,
                                    !usable ? std::function<void()>() : [this, user] { this->edit(user); });
    QList<QWidget*> buttons{edit};
    if (user.active)
        buttons.append(new ClinicalButton(QStringLiteral("Stop their access"), ClinicalButtonVariant::quiet,
                                          !usable ? std::function<void()>() : [this, user] { deactivate(user); }));
    auto* card = new ClinicalCard(ShellWidgets::column(
        {ShellWidgets::text(user.name, ShellWidgets::Role::label), ShellWidgets::row({chip}), ShellWidgets::row(buttons)}, 8));
    card->setObjectName(QStringLiteral("clinic-user-card"));
    return card;
}

QWidget* ClinicUsersScreen::entryCard(const AccessLogEntry& entry)
{
    auto* card = new ClinicalCard(ShellWidgets::column(
        {ShellWidgets::text(AccessAction::describe(entry.action), ShellWidgets::Role::label), ShellWidgets::text(entryLine(entry), ShellWidgets::Role::small)},
        4));
    card->setObjectName(QStringLiteral("clinic-access-entry"));
    return card;
}

// Failure is tested first: load() also clears the roster when it fails, so testing the roster
// first would show a failed read as loading without end.
void ClinicUsersScreen::rebuild()
{
    if (_content) {
        _body->removeWidget(_content);
        // Hidden at once because deleteLater() waits for the event loop, and the old content would
        // otherwise stay visible beside the new.
        _content->hide();
        _content->deleteLater();
    }
    if (_failed) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Could not be read"));
        view->setMessage(ClinicUserStore::kUnreadable + QStringLiteral(" Nothing can be changed until it can be read; the stored "
                                                                       "list is left as it is."));
        view->setPrimaryAction(new ClinicalButton(QStringLiteral("Retry"), ClinicalButtonVariant::primary, [this] { load(); }));
        view->setBoundedHeight(false);
        _content = view;
    } else if (!_roster) {
        _content = new ClinicalProgress(QStringLiteral("Loading"));
    } else {
        // Used only to word the section's description; the right to change the list comes from
        // mayManageShown().
        bool gated = false;
        for (const ClinicUser& u : *_roster)
            gated = gated || u.isGated();
        QList<QWidget*> people;
        if (_roster->isEmpty()) {
            auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Nobody has been named"));
            empty->setMessage(QStringLiteral("Add the people who use this computer. Until somebody has a PIN, nothing changes."));
            empty->setBoundedHeight(false);
            people.append(empty);
        }
        for (const ClinicUser& user : *_roster)
            people.append(userCard(user));
        const bool mayManage = mayManageShown();
        auto* add = new ClinicalButton(QStringLiteral("Add somebody"), ClinicalButtonVariant::secondary,
                                       _busy || !mayManage ? std::function<void()>() : [this] { edit(std::nullopt); });
        add->setIcon(ClinicalIcon::person);
        add->setObjectName(QStringLiteral("clinic-users-add"));
        people.append(ShellWidgets::row({add}));
        if (!mayManage) {
            // The signed-in role may read the list, not change it: the controls say why.
            auto* reason = ShellWidgets::text(QStringLiteral("Only a doctor can change who uses this device."),
                                              ShellWidgets::Role::muted);
            reason->setObjectName(QStringLiteral("clinic-users-reason"));
            people.append(reason);
        }
        auto* peopleSection = new ClinicalSection(QStringLiteral("People"), ShellWidgets::column(people, 12));
        peopleSection->setDescription(gated ? QStringLiteral("This device asks who is using it.")
                                            : QStringLiteral("Nobody has a PIN yet, so this device does not ask who is using it."));
        peopleSection->setObjectName(QStringLiteral("clinic-users-people"));

        QWidget* log = nullptr;
        if (_entries.isEmpty()) {
            auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Nothing recorded yet"));
            empty->setMessage(QStringLiteral("Signing in, opening a record, deleting one and exporting the clinic are all recorded here."));
            empty->setBoundedHeight(false);
            log = empty;
        } else {
            QList<QWidget*> cards;
            for (const AccessLogEntry& entry : _entries)
                cards.append(entryCard(entry));
            // A short log keeps each entry at its own height at the top of the box; the box
            // lets the page's background through.
            QWidget* list = ShellWidgets::column(cards, 8);
            static_cast<QVBoxLayout*>(list->layout())->addStretch(1);
            auto* scroll = new QScrollArea;
            scroll->setWidgetResizable(true);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidget(list);
            // After setWidget, which turns the widget's own background filling on.
            scroll->viewport()->setAutoFillBackground(false);
            list->setAutoFillBackground(false);
            // The fixed height makes a long log, up to the 200 entries load() asks for, scroll in
            // its own box instead of stretching the page.
            scroll->setFixedHeight(360);
            // The log is text only: the view is the Tab stop that scrolls it by the keyboard.
            scroll->setAccessibleName(QStringLiteral("What was done on this device"));
            log = scroll;
        }
        auto* logSection = new ClinicalSection(QStringLiteral("What was done on this device"), log);
        logSection->setDescription(QStringLiteral("Kept for a year. Patients appear by number, never by name — a list of who was "
                                                  "looked at is a second copy of the patient list."));
        _content = ShellWidgets::column({peopleSection, logSection}, 32);
    }
    // Each of the three branches has set _content by now, so the layout holds exactly one content
    // widget after a rebuild.
    _body->addWidget(_content);
}
