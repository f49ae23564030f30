/*
 * Covers the wrapped widget with one page of its own (loading, failure or sign-in) until the child
 * may be shown. load() reads the roster in the background and keeps the gated users; refresh()
 * derives the view from that list, the failure flag and the store's current user. The other
 * methods therefore change fields and call refresh() rather than switch pages themselves, and the
 * store's two listeners feed the same path. The store must outlive the gate, whose destructor
 * still calls it.
 */
#include "screens/clinic_sign_in_gate.h"

#include "screens/shell_widgets.h"
#include "services/clinic_users/clinic_user_store.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QCoreApplication>
#include <QStackedLayout>
#include <QVBoxLayout>

QString ClinicSignInGate::supportAddress() { return QStringLiteral("support@orinvashtel.in"); }

// Uses the singular for exactly one: 1 ends in "1 second." and 30 in "30 seconds." signIn() calls
// it only for waits above zero.
QString ClinicSignInGate::waitText(std::int64_t seconds)
{
    return QStringLiteral("Too many wrong PINs. Try again in ") + QString::number(seconds)
           + (seconds == 1 ? QStringLiteral(" second.") : QStringLiteral(" seconds."));
}

ClinicSignInGate::ClinicSignInGate(QWidget* child, ClinicUserStore* store, QWidget* parent)
    : QWidget(parent), _store(store ? store : &ClinicUserStore::shared()), _child(child)
{
    setObjectName(QStringLiteral("clinic-sign-in-gate"));
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    if (_child)
        _stack->addWidget(_child);
    QPointer<ClinicSignInGate> self(this);
    // The step is queued to the application object's thread and the QPointer is tested there, so a
    // store callback that arrives late, after the gate is gone, does nothing.
    auto onUi = [self](auto step) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, step] {
                if (self)
                    step(self.data());
            },
            Qt::QueuedConnection);
    };
    // A changed roster needs a fresh read; a changed user only needs the view worked out again
    // from the list already held.
    _rosterListener = _store->onRosterChanged([onUi] { onUi([](ClinicSignInGate* g) { g->load(); }); });
    _userListener = _store->onCurrentUserChanged([onUi] { onUi([](ClinicSignInGate* g) { g->refresh(); }); });
    load();
}

ClinicSignInGate::~ClinicSignInGate()
{
    _store->removeRosterListener(_rosterListener);
    _store->removeCurrentUserListener(_userListener);
}

ClinicSignInGate* ClinicSignInGate::aboveNavigator(QWidget* child) { return new ClinicSignInGate(child ? child : new QWidget); }

// Dropping _eligible puts the loading page over the child, even for someone signed in, until the
// new list arrives. The PIN is cleared before refresh(), which may delete its page and null _pin.
void ClinicSignInGate::load()
{
    // Each read carries its own number: if a roster change starts read 2 while read 1 is running,
    // read 1 finds 1 != 2 and its result, good or failed, is dropped.
    const int generation = ++_generation;
    _eligible.reset();
    _loadFailed = false;
    if (_pin)
        _pin->setText(QString());
    refresh();
    ClinicUserStore* store = _store;
    UiTask::run(
        this, [store] { return store->list(); },
        [this, generation](UiTask::Outcome<QList<ClinicUser>> outcome) {
            if (generation != _generation)
                return;  // a later load is under way
            if (!outcome.ok()) {
                _loadFailed = true;
                refresh();
                return;
            }
            QList<ClinicUser> gated;
            for (const ClinicUser& user : *outcome.value)
                if (user.isGated())
                    gated.append(user);
            _eligible = gated;
            _selected = gated.isEmpty() ? std::nullopt : std::optional<QString>(gated.first().id);
            _error.clear();
            _rebuildPage = true;  // the card is rebuilt for the new list
            refresh();
        });
}

void ClinicSignInGate::select(const QString& userId)
{
    _selected = userId;
    _error.clear();
    refresh();
}

// Does nothing without a selected user or while an attempt is running, so pressing Enter twice
// makes one attempt. Success has no branch of its own: refresh() finds the store's current user
// and shows the child.
void ClinicSignInGate::signIn()
{
    if (!_selected || _busy)
        return;
    _busy = true;
    _error.clear();
    refresh();
    ClinicUserStore* store = _store;
    const QString id = *_selected;
    const QString pin = _pin ? _pin->text() : QString();
    UiTask::run(
        this, [store, id, pin] { return store->attemptSignIn(id, pin); },
        [this](UiTask::Outcome<ClinicUserStore::SignInAttempt> outcome) {
            _busy = false;
            if (_pin)
                _pin->setText(QString());
            // A failed task is handled like an unreadable roster: with _eligible unset and
            // _loadFailed set, refresh() picks the failure page.
            if (!outcome.ok()) {
                _loadFailed = true;
                _eligible.reset();
                refresh();
                return;
            }
            // Tested before the missing user, so a wait is reported as a wait and not as a wrong
            // PIN.
            if (outcome.value->waitSeconds > 0)
                _error = waitText(outcome.value->waitSeconds);
            else if (!outcome.value->user)
                _error = wrongPin();
            refresh();
        });
}

QWidget* ClinicSignInGate::buildFailedCard()
{
    auto* body = ShellWidgets::column(
        {ShellWidgets::text(QStringLiteral("Halvyra could not read the staff roster. Access is paused. Retry, or contact ")
                                + supportAddress() + QStringLiteral(" for recovery help. Do not clear app data."),
                            ShellWidgets::Role::body),
         ShellWidgets::row({new ClinicalButton(QStringLiteral("Retry staff sign-in"), ClinicalButtonVariant::primary,
                                               [this] { load(); })})});
    auto* card = new ClinicalCard(body);
    card->setTitle(QStringLiteral("Staff sign-in unavailable"));
    card->setTone(ClinicalCardTone::danger);
    if (auto* retry = card->findChild<ClinicalButton*>())
        retry->setIcon(ClinicalIcon::refresh);
    return ShellWidgets::page(card, 460, QStringLiteral("clinic-sign-in-gate"));
}

QWidget* ClinicSignInGate::buildSignInCard()
{
    QList<QWidget*> rows;
    rows.append(ShellWidgets::text(QStringLiteral("Who is using this?"), ShellWidgets::Role::title));
    for (const ClinicUser& user : *_eligible) {
        auto* label = ShellWidgets::text(user.name, ShellWidgets::Role::label);
        auto* option = new ClinicalCard(label);
        option->setObjectName(QStringLiteral("sign-in-user"));
        // refresh() finds these cards by object name and compares this property with _selected to
        // mark the chosen one.
        option->setProperty("userId", user.id);
        option->setSemanticLabel(user.name);
        const QString id = user.id;
        option->setOnTap([this, id] { select(id); });
        rows.append(option);
    }
    _pin = new ClinicalTextField(QStringLiteral("PIN"));
    _pin->setKeyboardType(ClinicalKeyboardType::number);
    _pin->setObscureText(true);
    _pin->setInputAction(ClinicalInputAction::done);
    _pin->setOnSubmitted([this](const QString&) { signIn(); });
    rows.append(_pin);
    auto* chip = new ClinicalStatusChip(QString(), ClinicalStatusTone::danger);
    chip->setObjectName(QStringLiteral("sign-in-error"));
    chip->setIcon(ClinicalIcon::errorOutline);
    rows.append(ShellWidgets::row({chip}));
    auto* button = new ClinicalButton(QStringLiteral("Sign in"), ClinicalButtonVariant::primary, [this] { signIn(); });
    button->setObjectName(QStringLiteral("sign-in-button"));
    button->setIcon(ClinicalIcon::person);
    rows.append(ShellWidgets::row({button}));
    auto* card = new ClinicalCard(ShellWidgets::column(rows, 12));
    return ShellWidgets::page(card, 460, QStringLiteral("clinic-sign-in-gate"));
}

// The order of the tests matters: an unread roster hides the child even when the store has a
// current user. Only with a list in hand can an empty list or a signed-in user open the child.
void ClinicSignInGate::refresh()
{
    View next = View::signIn;
    if (!_eligible)
        next = _loadFailed ? View::failed : View::loading;
    else if (_eligible->isEmpty() || _store->current())
        next = View::child;

    // The last test serves the first call: _view already starts as loading, so without it no
    // loading page would be built. A mere change of selection, error or busy state keeps the page,
    // and with it the PIN being typed.
    if (next != _view || _rebuildPage || (next != View::child && !_page)) {
        _rebuildPage = false;
        if (_page) {
            _stack->removeWidget(_page);
            _page->hide();
            // Deletion is deferred because the retry button's handler runs load(), which arrives
            // here while that handler is still running. _pin is a raw pointer into the page, so it
            // is nulled along with it.
            _page->deleteLater();
            _page.clear();
            _pin = nullptr;
        }
        if (next == View::failed)
            _page = buildFailedCard();
        else if (next == View::loading) {
            auto* progress = new ClinicalProgress(QStringLiteral("Loading staff sign-in"));
            progress->setAccessibleName(QStringLiteral("Loading staff sign-in"));
            _page = ShellWidgets::page(progress, 460, QStringLiteral("clinic-sign-in-gate"));
        } else if (next == View::signIn)
            _page = buildSignInCard();
        if (_page)
            _stack->addWidget(_page);
        _view = next;
    }
    _stack->setCurrentWidget(next == View::child ? _child.data() : _page.data());
    if (next == View::signIn && _page) {
        for (ClinicalCard* option : _page->findChildren<ClinicalCard*>(QStringLiteral("sign-in-user")))
            option->setSelected(_selected && option->property("userId").toString() == *_selected);
        if (auto* chip = _page->findChild<ClinicalStatusChip*>(QStringLiteral("sign-in-error"))) {
            chip->setLabel(_error);
            chip->setVisible(!_error.isEmpty());
        }
        if (auto* button = _page->findChild<ClinicalButton*>(QStringLiteral("sign-in-button")))
            button->setBusy(_busy);
        // Puts the focus back in the PIN field after a user is tapped or an attempt ends.
        if (_pin && !_busy)
            _pin->setFocus();
    }
    Q_EMIT viewChanged();
}
