/*
 * Takes a device from typed clinic details to a registry-approved session. save() signs in, adopts
 * an existing enrollment or starts a new one, and stores what the registry answered; applySave()
 * then goes home, shows a failure card, or starts a timed poll that repeats the enrollment until a
 * session arrives. Handlers change member fields and call refresh(), which redraws the form and
 * the waiting view from them. Slow work runs through UiTask with copied values, and the completion
 * callback is where widgets are touched. Poll and proof results carry a generation number, and one
 * that no longer matches changes no state.
 */
#include "screens/sync_setup_screen.h"

#include "runtime/text_utils.h"
#include "screens/account_deletion_help_button.h"
#include "screens/developer_privacy_policy_button.h"
#include "screens/emergency_recovery_request.h"
#include "screens/shell_widgets.h"
#include "services/device_setup/sync_setup_failure_sentences.h"
#include "services/device_setup/sync_setup_services.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_auth_unavailable.h"
#include "services/registry/registry_credential_unavailable.h"
#include "services/registry/registry_device_binding_unavailable.h"
#include "theme/clinical_theme_mode.h"
#include "widgets/clinical/brand_logo.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "theme/clinical_colors.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The first four are keys in the stored settings, so changing their text would orphan values
// already saved on a device. kHome is a route name handed to replaceRoute.
const QString kClinicGroup = QStringLiteral("clinic_group_id");
const QString kDeviceName = QStringLiteral("device_name");
const QString kClinicCode = QStringLiteral("clinic_code");
const QString kAuthorized = QStringLiteral("is_authorized");
const QString kHome = QStringLiteral("/home");

// The match is exact and case-sensitive. "pending", "authorized" and any unknown status give
// false, so the poll keeps waiting on them instead of offering a release.
bool isWithdrawnStatus(const QString& status)
{
    return status == QLatin1String("revoked") || status == QLatin1String("denied");
}

// Follows the field validator convention: nullopt means valid, text is the error to show. Input
// made of spaces alone counts as empty, which agrees with trimmedText(), so a value that passes
// here is not empty once it is saved.
std::optional<QString> required(const QString& text, const QString& message)
{
    if (TextUtils::trim(text).isEmpty())
        return message;
    return std::nullopt;
}

// Field values leave the form through this helper. save() and the later polls must send identical
// text, and a trailing space in one of them would make it a different request.
QString trimmedText(const ClinicalTextField* field) { return TextUtils::trim(field->text()); }

// The clinic code a save found already stored on the device differs from the one typed.
class ClinicCodeMismatch : public std::exception {
public:
    // A fixed token, not text for staff. applySave() recognises the exception by its type and
    // shows clinicCodeMismatchSentence() instead.
    const char* what() const noexcept override { return "clinic_code_mismatch"; }
};

QString clinicCodeMismatchSentence()
{
    return QStringLiteral("The clinic join code typed here is not the one this device already holds for its clinic records. "
                          "Check the code with the administrator and type it exactly; nothing was changed.");
}

}  // namespace

// Carries the outcome of save() from the task to applySave(). `saved` covers both a device that
// may go home and one that must wait, told apart by `authorized`. `registryStepFailed` is any
// failure up to the end of enrollment except a refusal, `denied` is a refusal by the registry, and
// `failed` is an error in the settings work after that or in the task itself.
struct SyncSetupScreen::SaveResult {
    enum class Kind { saved, registryStepFailed, denied, failed };
    Kind kind = Kind::saved;
    std::exception_ptr failure;
    QString denialCode;
    std::optional<RegistryAuthorizationDenied::Code> denial;
    bool authorized = false;
};

// The poll fills one of the two: `attempt` when the registry answered and the answer was stored,
// `failure` when any step on the way threw.
struct SyncSetupScreen::PollResult {
    std::optional<RegistrySetupAttempt> attempt;
    std::exception_ptr failure;
};

// Explains why an approval proof did not go through. `releaseRequired` ends up in
// _registrationWithdrawn, which swaps the button that sends a request for the one that releases
// the device.
struct SyncSetupScreen::ProofDenial {
    QString message;
    bool releaseRequired = false;
};

// _services is read from _options because the parameter has been moved from by then. Members are
// initialised in declaration order, so _options has to stay declared before _services.
SyncSetupScreen::SyncSetupScreen(Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)), _services(_options.services)
{
    setObjectName(QStringLiteral("sync-setup-screen"));
    setAccessibleName(QStringLiteral("Set up this device"));
    try {
        // Must be settled before the views are built, since it decides whether the bootstrap field
        // and the sign-out button exist. Null services, or services that throw, count as no
        // registry, so the screen still opens.
        _registryConfigured = _services && _services->registryConfigured();
    } catch (...) {
        _registryConfigured = false;
    }
    _views = new QStackedLayout(this);
    _views->setContentsMargins(0, 0, 0, 0);
    // Both views have to exist before the loads start. loadBuildLabel() finishes within its own
    // call and reaches refresh(), which writes to the footer and the buttons without checking them
    // for null.
    _formView = buildForm();
    _waitingView = buildWaiting();
    _views->addWidget(_formView);
    _views->addWidget(_waitingView);
    _views->setCurrentWidget(_formView);
    loadExisting();
    loadKeyCustody();
    loadBuildLabel();
    refresh();
}

SyncSetupScreen::~SyncSetupScreen()
{
    // Leaving the screen stops the approval poll; late results find the screen gone.
    stopPollTimer();
    ++_pollGeneration;
    ++_proofGeneration;
}

// ---------------------------------------------------------------------------------------------
// Checks

std::optional<QString> SyncSetupScreen::validateBootstrapCode(const QString& text)
{
    // An empty code is valid because the field is optional. Otherwise the trimmed text needs
    // exactly 43 characters from A-Z, a-z, 0-9, '_' and '-': 42 letters fail, and so do 43
    // characters that include '+' or '='. The ranges are compared directly, so letters outside
    // ASCII are refused too.
    const QString code = TextUtils::trim(text);
    if (code.isEmpty())
        return std::nullopt;
    bool ok = code.size() == 43;
    for (QChar c : code) {
        const char16_t u = c.unicode();
        ok = ok && ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'-');
    }
    if (ok)
        return std::nullopt;
    return QStringLiteral("Bootstrap code must be 43 base64url characters");
}

// Decides whether a failed look for an existing enrollment blocks the save. A null result means
// "treat the device as not enrolled and go on to enroll it"; anything else is the failure the
// caller must rethrow. The caller passes the exception it is handling.
std::exception_ptr SyncSetupScreen::adoptProbeFailureToSurface(const std::exception_ptr& error)
{
    bool unavailable = false;
    try {
        std::rethrow_exception(error);
    } catch (const RegistryAuthorizationUnavailable&) {
        unavailable = true;
    } catch (...) {
    }
    // Looks past the outer failure to the one behind it. Without an inner failure there is no
    // evidence of a broken credential, so enrollment may proceed.
    const std::exception_ptr inner = SyncSetupFailureSentences::innerFailure(error);
    if (!inner)
        return nullptr;
    try {
        std::rethrow_exception(inner);
    } catch (const RegistryCredentialUnavailable& credential) {
        if (credential.reason() != RegistryCredentialUnavailable::Reason::notEnrolled)
            return inner;
        // A fresh device has no credential yet: enrollment goes ahead.
        return nullptr;
    } catch (...) {
    }
    // Reached when the inner failure is not about the credential. An unavailable authorization
    // then does not stop the save: enrollment is tried next and reports its own failure if it
    // meets one. Any other outer failure is surfaced unchanged.
    return unavailable ? nullptr : error;
}

// ---------------------------------------------------------------------------------------------
// Opening

void SyncSetupScreen::finishLoad()
{
    // Called once by each of the three opening loads, in whatever order they end. The check keeps
    // the count from dropping below zero, and the refresh shows each result as it arrives without
    // waiting for the rest.
    if (_loadsPending > 0)
        --_loadsPending;
    refresh();
}

namespace {

// What the setup form shows from the stored settings.
struct Stored {
    std::optional<QString> group;
    std::optional<QString> name;
    // Read only for comparison with `group`; it is not shown on the form.
    std::optional<QString> registryClinic;
    std::optional<QString> denial;
};

}  // namespace

// The work part captures the services handle and not `this`, so it reads no field or widget.
// Fields are filled in the callback. A failed read leaves the form empty and still counts as a
// finished load.
void SyncSetupScreen::loadExisting()
{
    auto services = _services;
    UiTask::run(
        this,
        [services] {
            Stored stored;
            if (services) {
                stored.group = services->getSetting(kClinicGroup);
                stored.name = services->getSetting(kDeviceName);
                stored.registryClinic = services->getSetting(QStringLiteral("registry_clinic_id"));
                stored.denial = services->getSetting(QStringLiteral("registry_last_denial_code"));
            }
            return stored;
        },
        [this](UiTask::Outcome<Stored> outcome) {
            if (outcome.ok()) {
                const Stored& stored = *outcome.value;
                // Once the registry confirmed the device, the group holds the registry's clinic id,
                // which is not the clinic code staff type here.
                const QString group = TextUtils::trim(stored.group.value_or(QString()));
                // With "CLINIC_401" stored as the group and no registry clinic, the field shows
                // "CLINIC_401". With "c-17" stored under both keys, the field stays empty.
                if (!group.isEmpty() && group != TextUtils::trim(stored.registryClinic.value_or(QString())))
                    _clinicGroup->setText(group);
                if (stored.name && !stored.name->isEmpty())
                    _deviceName->setText(*stored.name);
                // Why this device is back at setup: the registry's last refusal of it.
                const QString denial = TextUtils::trim(stored.denial.value_or(QString()));
                // This load can finish after the user has already pressed a button. The check on
                // _setupMessage keeps an old refusal from replacing a newer message.
                if (!denial.isEmpty() && !_setupMessage)
                    _setupMessage = QStringLiteral("This device stopped syncing with the clinic. ")
                                    + SyncSetupFailureSentences::registryDenial(denial);
            }
            finishLoad();
        });
}

// Missing services and a failed read both become `undecided`, which the footer words as keys that
// are not set up yet.
void SyncSetupScreen::loadKeyCustody()
{
    auto services = _services;
    UiTask::run(
        this, [services] { return services ? services->keyCustody() : DeviceKeyCustody::undecided; },
        [this](UiTask::Outcome<DeviceKeyCustody> outcome) {
            _keyCustody = outcome.ok() ? *outcome.value : DeviceKeyCustody::undecided;
            finishLoad();
        });
}

// Unlike the other two loads this one runs to its end before returning. The built-in reader needs
// both an application version and a build number: "2.3" and "41" give "2.3 (41)", while either one
// missing gives no label. A reader that throws also leaves the label out, so a label problem
// cannot keep the screen from opening.
void SyncSetupScreen::loadBuildLabel()
{
    auto read = _options.readBuildLabel;
    if (!read) {
        read = []() -> std::optional<QString> {
            const QString version = QCoreApplication::applicationVersion();
            const QString build = QCoreApplication::instance()
                                      ? QCoreApplication::instance()->property("halvyra_build_number").toString()
                                      : QString();
            if (version.isEmpty() || build.isEmpty())
                return std::nullopt;
            return version + QStringLiteral(" (") + build + u')';
        };
    }
    try {
        _buildLabel = read();
    } catch (...) {
        _buildLabel.reset();
    }
    finishLoad();
}

// ---------------------------------------------------------------------------------------------
// Views

QWidget* SyncSetupScreen::buildForm()
{
    // The input fields sit below this widget because save() hands it to
    // ClinicalTextField::validateAll() as the root. A new input placed elsewhere would not be part
    // of that check.
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    _clinicGroup = new ClinicalTextField(QStringLiteral("Clinic code"));
    _clinicGroup->setObjectName(QStringLiteral("sync-setup.clinic-group"));
    _clinicGroup->setHintText(QStringLiteral("For example, CLINIC_401"));
    _clinicGroup->setHelpText(QStringLiteral("The clinic's short name, the same on every device of the clinic, as your "
                                             "administrator wrote it down (for example CLINIC_401). On the clinic's first "
                                             "device, choose one now and write it down; once this device joins, this field "
                                             "shows the clinic code the registry keeps, which later devices type. It is not "
                                             "the join code, which goes below."));
    _clinicGroup->setValidator([](const QString& t) { return required(t, QStringLiteral("Enter the clinic code")); });
    _clinicGroup->setInputAction(ClinicalInputAction::next);

    _deviceName = new ClinicalTextField(QStringLiteral("Device name"));
    _deviceName->setObjectName(QStringLiteral("sync-setup.device-name"));
    _deviceName->setHintText(QStringLiteral("For example, Reception desk"));
    _deviceName->setHelpText(QStringLiteral("This name is shown when the administrator reviews device access."));
    _deviceName->setValidator([](const QString& t) { return required(t, QStringLiteral("Enter a device name")); });
    _deviceName->setInputAction(ClinicalInputAction::next);

    _joinCode = new ClinicalTextField(QStringLiteral("Clinic join code"));
    _joinCode->setObjectName(QStringLiteral("sync-setup.join-code"));
    _joinCode->setHintText(QStringLiteral("The join code your administrator shared"));
    _joinCode->setHelpText(QStringLiteral("Every device of this clinic uses the same join code. A code from another clinic cannot "
                                          "open these records."));
    _joinCode->setValidator([](const QString& t) { return required(t, QStringLiteral("Enter the clinic join code")); });
    // The join code is one secret shared by all devices of the clinic, so it is masked and kept
    // away from keyboard suggestions and correction.
    _joinCode->setObscureText(true);
    _joinCode->setEnableSuggestions(false);
    _joinCode->setAutocorrect(false);

    auto* clinic = new ClinicalSection(QStringLiteral("Clinic and device"),
                                       ShellWidgets::column({_clinicGroup, _deviceName}, 14));
    clinic->setDescription(QStringLiteral("Use the clinic code shared by your administrator and a name staff will recognize."));
    column->addWidget(clinic);

    QList<QWidget*> codeFields{_joinCode};
    // The last field of the form is the one that submits it. With a registry that is the bootstrap
    // code and the join code only moves on; without one the join code submits. _bootstrapCode is
    // created in this branch alone, so other code has to check it for null.
    if (_registryConfigured) {
        _joinCode->setInputAction(ClinicalInputAction::next);
        _bootstrapCode = new ClinicalTextField(QStringLiteral("First Device Bootstrap (Optional)"));
        _bootstrapCode->setObjectName(QStringLiteral("sync-setup.bootstrap-code"));
        _bootstrapCode->setHintText(QStringLiteral("Only enter this once for a new clinic registry"));
        _bootstrapCode->setHelpText(QStringLiteral("Leave this empty when an administrator is approving this device."));
        _bootstrapCode->setValidator([](const QString& t) { return validateBootstrapCode(t); });
        // The code makes this device the clinic's first administrator: it is not shown as typed.
        _bootstrapCode->setObscureText(true);
        _bootstrapCode->setEnableSuggestions(false);
        _bootstrapCode->setAutocorrect(false);
        _bootstrapCode->setInputAction(ClinicalInputAction::done);
        _bootstrapCode->setOnSubmitted([this](const QString&) {
            if (!_saving)
                save();
        });
        codeFields << _bootstrapCode;
    } else {
        _joinCode->setInputAction(ClinicalInputAction::done);
        _joinCode->setOnSubmitted([this](const QString&) {
            if (!_saving)
                save();
        });
    }
    auto* code = new ClinicalSection(QStringLiteral("Clinic join code"), ShellWidgets::column(codeFields, 14));
    code->setDescription(QStringLiteral("Type the join code that the clinic's administrator shares with every device of the "
                                        "clinic."));
    column->addWidget(code);
    _formFields = body;

    _footer = ShellWidgets::text(QString(), ShellWidgets::Role::small);
    _footer->setObjectName(QStringLiteral("sync-setup.footer"));
    column->addWidget(_footer);

    // An empty holder that keeps the message card's place below the footer line.
    // rebuildMessageCard() swaps the card inside it, and the rest of the column stays untouched.
    auto* messageHolder = new QWidget;
    _messageSlot = new QVBoxLayout(messageHolder);
    _messageSlot->setContentsMargins(0, 0, 0, 0);
    column->addWidget(messageHolder);

    QList<QWidget*> lines;
    const QList<QPair<ClinicalIcon, QString>> facts{
        {ClinicalIcon::checkCircleOutline, QStringLiteral("Clinic records remain available locally on this device.")},
        {ClinicalIcon::infoOutline, QStringLiteral("Only authorized devices can join this clinic.")},
        {ClinicalIcon::sync, QStringLiteral("Configured clinic services synchronize changes between authorized devices.")},
    };
    for (const auto& [icon, text] : facts) {
        auto* line = new QWidget;
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        row->addWidget(new ClinicalIconView(icon, 18, [](const ClinicalColors& c) { return c.infoInk; }), 0, Qt::AlignTop);
        row->addWidget(ShellWidgets::text(text, ShellWidgets::Role::body), 1);
        lines << line;
    }
    auto* info = new ClinicalCard(ShellWidgets::column(lines, 10));
    info->setTone(ClinicalCardTone::info);
    info->setTitle(QStringLiteral("Local-first clinic records"));
    info->setSemanticLabel(QStringLiteral("Local-first clinic records"));
    column->addWidget(new ClinicalSection(QStringLiteral("How syncing works"), info));
    column->addStretch(1);

    auto* page = new ClinicalScaffold(body);
    auto* header = new ClinicalPageHeader(QStringLiteral("Set up this device"));
    header->setSubtitle(QStringLiteral("Connect this device to the correct clinic and identify it clearly for the team."));
    header->setEyebrow(QStringLiteral("Clinic connection"));
    header->setLeading(new BrandLogo(48));
    header->setShowBackControl(false);
    page->setHeader(header);
    page->setShowBackControl(false);
    page->setMaxContentWidth(760);

    _saveButton = new ClinicalButton(QStringLiteral("Save and connect"), ClinicalButtonVariant::primary);
    _saveButton->setObjectName(QStringLiteral("sync-setup.save"));
    _saveButton->setIcon(ClinicalIcon::sync);
    _saveButton->setBusyLabel(QStringLiteral("Saving and connecting"));
    _themeButton = new ClinicalButton(QString(), ClinicalButtonVariant::quiet, [this] {
        ClinicalThemeMode::select(ClinicalThemeMode::current() == ClinicalThemeMode::Mode::dark ? ClinicalThemeMode::Mode::light
                                                                                                 : ClinicalThemeMode::Mode::dark);
        refresh();
    });
    _themeButton->setObjectName(QStringLiteral("sync-setup.theme"));
    // The theme can also be changed outside this screen, and the button is labelled with the mode
    // it switches to, so the label has to follow the signal as well as the click. Using `this` as
    // the context ends the connection with the screen.
    connect(&ClinicalThemeMode::instance(), &ClinicalThemeMode::changed, this, [this] { refresh(); });
    QList<QWidget*> actions{_saveButton, _themeButton, new DeveloperPrivacyPolicyButton,
                            new AccountDeletionHelpButton(AccountDeletionHelp::registryFrom(_options.accountDeletion))};
    // Without a registry there is no account to change, so the button is not made and refresh()
    // checks the pointer before using it.
    if (_registryConfigured) {
        _signOutButton = new ClinicalButton(QStringLiteral("Use a different Google account"), ClinicalButtonVariant::secondary);
        _signOutButton->setObjectName(QStringLiteral("sync-setup.sign-out"));
        _signOutButton->setBusyLabel(QStringLiteral("Signing out"));
        actions << _signOutButton;
    }
    page->setActions(actions);
    return page;
}

// Builds the lasting shell of the waiting page: scaffold, actions and an empty slot. The part that
// changes is put into _waitingSlot by rebuildWaitingView(), so the actions here survive every
// refresh.
QWidget* SyncSetupScreen::buildWaiting()
{
    auto* holder = new QWidget;
    _waitingSlot = new QVBoxLayout(holder);
    _waitingSlot->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    page->setShowBackControl(false);
    page->setMaxContentWidth(760);
    // The policy and the account-deletion help stay in reach while the device waits.
    QList<QWidget*> actions{new DeveloperPrivacyPolicyButton,
                            new AccountDeletionHelpButton(AccountDeletionHelp::registryFrom(_options.accountDeletion))};
    if (_registryConfigured && _services) {
        auto services = _services;
        // A failure while asking counts as not wired. The button is then not created, and
        // _recoveryButton must be checked for null wherever it is used.
        bool wired = false;
        try {
            wired = services->emergencyRecoveryWired();
        } catch (...) {
        }
        if (wired) {
            // The callback holds its own copy of the services handle and does not depend on this
            // screen's members.
            _recoveryButton = new EmergencyRecoveryRequestButton(
                [services](const QString& code) { return services->prepareEmergencyRecovery(code); });
            actions.prepend(_recoveryButton);
        }
    }
    page->setActions(actions);
    return page;
}

void SyncSetupScreen::rebuildMessageCard()
{
    if (_messageCard) {
        _messageSlot->removeWidget(_messageCard);
        // deleteLater() and not delete: a press on the card's own release button can lead back
        // here through refresh(), while that button's handler is still running. Taking the card
        // out of the layout first keeps the old and new cards from being laid out together.
        _messageCard->deleteLater();
        _messageCard = nullptr;
    }
    if (!_setupMessage)
        return;
    QList<QWidget*> rows;
    auto* message = ShellWidgets::text(*_setupMessage, ShellWidgets::Role::body);
    message->setObjectName(QStringLiteral("sync-setup.message"));
    rows << message;
    // A release is offered only for failures that it can clear, as decided in applySave(). While
    // one is running the button is rebuilt busy and with an empty action, so another press does
    // not start a second release.
    if (_offerRelease) {
        rows << ShellWidgets::text(QStringLiteral("Releasing removes only this device's registration. The clinic records on this "
                                                  "device are not touched."),
                                   ShellWidgets::Role::muted);
        auto* release = new ClinicalButton(QStringLiteral("Release this device"), ClinicalButtonVariant::secondary,
                                           _releasing ? std::function<void()>() : [this] { releaseDeviceBinding(); });
        release->setObjectName(QStringLiteral("sync-setup.release-device-binding"));
        release->setBusy(_releasing);
        release->setIcon(ClinicalIcon::restart);
        rows << ShellWidgets::row({release});
    }
    auto* card = new ClinicalCard(ShellWidgets::column(rows, 12));
    card->setTone(ClinicalCardTone::danger);
    card->setTitle(QStringLiteral("Setup could not continue"));
    card->setSemanticLabel(QStringLiteral("Setup could not continue: ") + *_setupMessage);
    card->setObjectName(QStringLiteral("sync-setup.message-card"));
    _messageSlot->addWidget(card);
    _messageCard = card;
}

void SyncSetupScreen::rebuildWaitingView()
{
    // Keyboard focus stays on the wait's primary control across a rebuild.
    const bool hadFocus = _waitingState && _waitingState->isAncestorOf(QApplication::focusWidget());
    if (_waitingState) {
        _waitingSlot->removeWidget(_waitingState);
        // Deferred for the same reason as the message card: the buttons inside this view call
        // refresh(), so the view can be replaced during one of its own clicks.
        _waitingState->deleteLater();
        _waitingState = nullptr;
    }
    if (!_waiting)
        return;
    auto* state = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Waiting for approval"));
    state->setObjectName(QStringLiteral("sync-setup.waiting"));
    state->setMessage(waitingText());
    state->setBoundedHeight(false);
    ClinicalButton* primary = nullptr;
    // A withdrawn registration has nothing left to approve. Its primary action therefore gives the
    // registration up, after which the device can enroll as a new one; otherwise the primary
    // action sends the approval proof.
    if (_registrationWithdrawn) {
        primary = new ClinicalButton(QStringLiteral("Release this device and start over"), ClinicalButtonVariant::primary,
                                     _releasing ? std::function<void()>() : [this] { releaseAndStartOver(); });
        primary->setObjectName(QStringLiteral("sync-setup.release-and-start-over"));
        primary->setIcon(ClinicalIcon::restart);
        primary->setBusyLabel(QStringLiteral("Releasing this device"));
        primary->setBusy(_releasing);
    } else {
        primary = new ClinicalButton(QStringLiteral("Send approval request"), ClinicalButtonVariant::primary,
                                     _proofInFlight ? std::function<void()>() : [this] { sendApprovalProof(); });
        primary->setObjectName(QStringLiteral("sync-setup.send-approval-request"));
        primary->setIcon(ClinicalIcon::taskAlt);
        primary->setBusyLabel(QStringLiteral("Sending approval request"));
        primary->setBusy(_proofInFlight);
    }
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel and change details"), ClinicalButtonVariant::secondary,
                                      [this] { cancelWaiting(); });
    cancel->setObjectName(QStringLiteral("sync-setup.cancel-waiting"));
    cancel->setIcon(ClinicalIcon::editNote);
    state->setPrimaryAction(primary);
    state->setSecondaryAction(cancel);
    _waitingSlot->addWidget(state);
    _waitingState = state;
    if (hadFocus)
        primary->setFocus(Qt::OtherFocusReason);
    // The recovery button belongs to the page's actions and not to the state view rebuilt above,
    // so its visibility has to be set separately. It is hidden once the registration is withdrawn.
    if (_recoveryButton)
        _recoveryButton->setVisible(!_registrationWithdrawn);
}

// Brings the widgets in line with the member fields. It decides nothing itself, so callers set
// their fields first and call this last. The message card and the waiting view are made anew each
// time; a pointer to a button inside either of them is no longer good after a refresh.
void SyncSetupScreen::refresh()
{
    _footer->setText(footerText());
    _themeButton->setLabel(ClinicalThemeMode::current() == ClinicalThemeMode::Mode::dark ? QStringLiteral("Light mode")
                                                                                          : QStringLiteral("Dark mode"));
    _saveButton->setBusy(_saving);
    // The action is replaced together with the busy state: while a save runs it is empty, and
    // afterwards it is installed again.
    _saveButton->setOnPressed(_saving ? std::function<void()>() : [this] { save(); });
    if (_signOutButton) {
        _signOutButton->setBusy(_signingOut);
        _signOutButton->setOnPressed(_saving || _signingOut ? std::function<void()>() : [this] { signOutGoogle(); });
    }
    rebuildMessageCard();
    rebuildWaitingView();
    // Switching comes after both rebuilds, so the view that appears already has its current
    // content.
    QWidget* shown = _waiting ? _waitingView : _formView;
    if (_views->currentWidget() != shown)
        _views->setCurrentWidget(shown);
}

// An unset message stands for the ordinary waiting text. Code that wants that text back resets
// _waitingMessage instead of assigning a sentence.
QString SyncSetupScreen::waitingText() const { return _waitingMessage.value_or(SyncSetupFailureSentences::waitingDefault()); }

// With hardware keys and the label "2.3 (41)" the line reads "Device keys: Secure chip   ·   Build
// 2.3 (41)". Without a label it ends after the key part.
QString SyncSetupScreen::footerText() const
{
    QString custody;
    switch (_keyCustody) {
    case DeviceKeyCustody::hardware:
        custody = QStringLiteral("Device keys: Secure chip");
        break;
    case DeviceKeyCustody::software:
        custody = QStringLiteral("Device keys: Encrypted key store");
        break;
    case DeviceKeyCustody::undecided:
        custody = QStringLiteral("Device keys: not set up yet");
        break;
    }
    if (_buildLabel)
        custody += QStringLiteral("   ·   Build ") + *_buildLabel;
    return custody;
}

void SyncSetupScreen::showSetupMessage(const QString& message)
{
    _setupMessage = message;
    refresh();
}

// Does not stop a proof that is already running; raising the number makes its callback return
// early. That early return skips clearing _proofInFlight, so the flag has to be cleared here, or
// the request button would stay busy.
void SyncSetupScreen::abandonProofCeremony()
{
    ++_proofGeneration;
    _proofInFlight = false;
}

// ---------------------------------------------------------------------------------------------
// Save

std::optional<QString> SyncSetupScreen::adoptExistingEnrollment(SyncSetupServices& services, const QString& deviceName,
                                                                const QString& joinCode)
{
    // Asks the registry whether this installation is already authorized. The result is the clinic
    // id when it is, and nullopt when save() should enroll the device. Anything thrown from here
    // ends the save, including a join code that does not match.
    RegistrySession session;
    try {
        session = services.refreshAuthorizedSession();
    } catch (const RegistryAuthorizationUnavailable&) {
        // current_exception() is taken inside the handler, where it still refers to the caught
        // failure.
        if (const std::exception_ptr surfaced = adoptProbeFailureToSurface(std::current_exception()))
            std::rethrow_exception(surfaced);
        return std::nullopt;
    } catch (const RegistryCredentialUnavailable&) {
        if (const std::exception_ptr surfaced = adoptProbeFailureToSurface(std::current_exception()))
            std::rethrow_exception(surfaced);
        return std::nullopt;
    }
    if (session.status != QLatin1String("authorized"))
        return std::nullopt;
    // The registry authenticated this installation, not the join code: a code that differs
    // from the one the device's records are already filed under is refused rather than stored.
    const QString stored = TextUtils::trim(services.getSetting(kClinicCode).value_or(QString()));
    // The check stands before the first write, so a wrong code leaves the stored settings as they
    // were. A device with no stored code accepts the typed one. The comparison is exact: "abc" and
    // "ABC" are different codes.
    if (!stored.isEmpty() && stored != joinCode)
        throw ClinicCodeMismatch();
    services.saveSetting(kClinicCode, joinCode);
    // The registry confirmed this device: the clinic's records are filed under its clinic from
    // now on. A database that belongs to another clinic stays as it is; the gate refuses it.
    (void)services.bindTenantNamespace(session);
    services.setAuthorized(true);
    services.setAdmin(session.isAdmin);
    services.upsertAuthorizedDevice(session.deviceId, deviceName, session.status, session.isAdmin);
    services.saveSetting(QStringLiteral("registry_clinic_id"), session.clinicId);
    services.saveSetting(QStringLiteral("registry_device_id"), session.deviceId);
    services.saveSetting(QStringLiteral("registry_tenant_id"), session.tenantId);
    services.saveSetting(QStringLiteral("registry_authorization_revision"), QString::number(session.authorizationRevision));
    services.saveSetting(QStringLiteral("registry_google_binding_generation"), QString::number(session.googleBindingGeneration));
    services.saveSetting(QStringLiteral("registry_key_epoch"), QString::number(session.keyEpoch));
    return session.clinicId;
}

void SyncSetupScreen::cacheRegistryAttempt(SyncSetupServices& services, const RegistrySetupAttempt& attempt,
                                           const QString& deviceName)
{
    // For a pending enrollment without a session, both flags are set to false, the device is
    // listed as "pending", and the clinic and device ids are stored. The session settings further
    // down keep their earlier values, because only a session can supply them.
    const bool admin = attempt.session ? attempt.session->isAdmin : false;
    // The records are bound to a clinic only when the session is authorized and names the same
    // clinic as the enrollment. An id from one side alone is not enough to decide where they
    // belong.
    if (attempt.session && attempt.session->isAuthorized() && attempt.session->clinicId == attempt.enrollment.clinicId)
        (void)services.bindTenantNamespace(*attempt.session);
    services.setAuthorized(attempt.session.has_value());
    services.setAdmin(admin);
    services.upsertAuthorizedDevice(attempt.enrollment.deviceId, deviceName,
                                    attempt.session ? attempt.session->status : attempt.enrollment.status, admin);
    services.saveSetting(QStringLiteral("registry_clinic_id"), attempt.enrollment.clinicId);
    services.saveSetting(QStringLiteral("registry_device_id"), attempt.enrollment.deviceId);
    if (const auto& session = attempt.session) {
        services.saveSetting(QStringLiteral("registry_tenant_id"), session->tenantId);
        services.saveSetting(QStringLiteral("registry_authorization_revision"), QString::number(session->authorizationRevision));
        services.saveSetting(QStringLiteral("registry_google_binding_generation"),
                             QString::number(session->googleBindingGeneration));
        services.saveSetting(QStringLiteral("registry_key_epoch"), QString::number(session->keyEpoch));
    }
}

void SyncSetupScreen::save()
{
    if (_saving)
        return;
    // Validation comes before any state changes, so a form with errors keeps its current message
    // and does not look busy.
    if (!ClinicalTextField::validateAll(_formFields))
        return;
    _saving = true;
    _setupMessage.reset();
    // Starting again makes earlier results meaningless: a proof still running belongs to the old
    // details, and the release offer and withdrawn mark described the old registration.
    abandonProofCeremony();
    _offerRelease = false;
    _registrationWithdrawn = false;
    const QString group = trimmedText(_clinicGroup);
    const QString name = trimmedText(_deviceName);
    const QString join = trimmedText(_joinCode);
    // The pointer is null on a form built without a registry. An empty code then stands for "no
    // bootstrap".
    const QString bootstrap = _bootstrapCode ? trimmedText(_bootstrapCode) : QString();
    if (!_registryConfigured || !_services) {
        _setupMessage = SyncSetupFailureSentences::noRegistryConfigured();
        _saving = false;
        refresh();
        return;
    }
    // Shows the busy button before the slow work begins. The values above were read from the
    // fields beforehand, because the work part has no access to widgets.
    refresh();
    auto services = _services;
    UiTask::run(
        this,
        [services, group, name, join, bootstrap] {
            SaveResult result;
            try {
                std::optional<QString> adopted;
                std::optional<RegistrySetupAttempt> attempt;
                // The inner block separates registry trouble from trouble with the local settings,
                // since the two get different sentences. A refusal is passed on to the outer
                // handler, which also keeps its code for applySave().
                try {
                    services->signInForRegistry();
                    services->requireGoogleRegistrySession();
                    // Adoption comes before enrollment, so a device the registry already knows
                    // does not ask for a second registration. Both need the Google session, which
                    // is why sign-in precedes them.
                    adopted = adoptExistingEnrollment(*services, name, join);
                    if (!adopted) {
                        const RegistryEnrollmentResult enrolled = services->beginEnrollment(name, join);
                        attempt = services->authorizeEnrollment(enrolled, bootstrap);
                        // The registry took the request: the join code is the clinic's; never
                        // stored for a registration the registry refused.
                        if (!isWithdrawnStatus(attempt->enrollment.status))
                            services->saveSetting(kClinicCode, join);
                        cacheRegistryAttempt(*services, *attempt, name);
                    }
                } catch (const RegistryAuthorizationDenied&) {
                    throw;
                } catch (...) {
                    result.kind = SaveResult::Kind::registryStepFailed;
                    result.failure = std::current_exception();
                    return result;
                }
                // The registry's clinic id wins over the typed code. If the user types
                // "CLINIC_401" and the enrollment says "c-17", then "c-17" is stored, and
                // loadExisting() later recognises it as the registry's id. The typed code is kept
                // only when neither the attempt nor the adoption supplied an id.
                QString clinic;
                if (attempt && !TextUtils::trim(attempt->enrollment.clinicId).isEmpty())
                    clinic = attempt->enrollment.clinicId;
                else if (adopted && !TextUtils::trim(*adopted).isEmpty())
                    clinic = *adopted;
                else
                    clinic = group;
                services->saveSetting(kClinicGroup, clinic);
                services->saveSetting(kDeviceName, name);
                // Read back from the settings after the writes above. Only "true" opens the home
                // screen; a missing value sends the device to the waiting view.
                result.authorized = TextUtils::trim(services->getSetting(kAuthorized).value_or(QString())) == QLatin1String("true");
            } catch (const RegistryAuthorizationDenied& denied) {
                result.kind = SaveResult::Kind::denied;
                result.denialCode = denied.code();
                result.denial = denied.refusal();
                result.failure = std::current_exception();
            } catch (...) {
                result.kind = SaveResult::Kind::failed;
                result.failure = std::current_exception();
            }
            return result;
        },
        [this](UiTask::Outcome<SaveResult> outcome) {
            // A task that failed as a whole is turned into an ordinary `failed` result, so
            // applySave() has a single way in.
            applySave(outcome.ok() ? *outcome.value : SaveResult{SaveResult::Kind::failed, outcome.failure, {}, {}, false});
        });
}

void SyncSetupScreen::applySave(const SaveResult& result)
{
    switch (result.kind) {
    case SaveResult::Kind::saved:
        if (result.authorized) {
            // Changing the route may take this screen away. The state is therefore settled first,
            // and no member is used after the call.
            _saving = false;
            refresh();
            if (_options.replaceRoute)
                _options.replaceRoute(kHome);
            return;
        }
        // Saved, but not yet authorized: the loop starts here, and the refresh at the end of the
        // function brings up the waiting view. The message is cleared so that the default text
        // shows.
        _waiting = true;
        _waitingMessage.reset();
        startWaitingLoop();
        break;
    case SaveResult::Kind::registryStepFailed: {
        bool mismatch = false;
        // An exception_ptr can only be examined by throwing it again. The mismatch needs its own
        // sentence and no release offer, because retyping the code resolves it and giving up the
        // registration does not.
        try {
            std::rethrow_exception(result.failure);
        } catch (const ClinicCodeMismatch&) {
            mismatch = true;
        } catch (...) {
        }
        _offerRelease = !mismatch && SyncSetupFailureSentences::releaseClears(result.failure);
        _setupMessage = mismatch ? clinicCodeMismatchSentence() : SyncSetupFailureSentences::saveFailure(result.failure);
        break;
    }
    case SaveResult::Kind::denied:
        // A conflict means the request clashed with one made earlier, so the screen picks up that
        // enrollment instead of reporting an error. The comparison is false when the refusal has
        // no typed code. The early return leaves the refresh to the resumed path.
        if (result.denial == RegistryAuthorizationDenied::Code::idempotencyConflict) {
            _saving = false;
            resumeConflictingEnrollment();
            return;
        }
        _setupMessage = SyncSetupFailureSentences::registryDenial(result.denialCode);
        break;
    case SaveResult::Kind::failed:
        _setupMessage = SyncSetupFailureSentences::saveFailed();
        break;
    }
    _saving = false;
    refresh();
}

// Polls send whatever name the form holds, so the name kept by the earlier save is put back before
// the loop starts. With "Reception desk" stored and "Front desk" typed, the field returns to
// "Reception desk" and the waiting text says so. When the names agree, the default text is shown.
void SyncSetupScreen::resumeConflictingEnrollment()
{
    auto services = _services;
    const QString typed = trimmedText(_deviceName);
    UiTask::run(
        this,
        [services]() -> std::optional<QString> {
            try {
                const QString stored = TextUtils::trim(services->getSetting(kDeviceName).value_or(QString()));
                if (stored.isEmpty())
                    return std::nullopt;
                return stored;
            } catch (...) {
                // An unreadable setting is treated like a missing one: the typed name stays and
                // the wait still begins.
                return std::nullopt;
            }
        },
        [this, typed](UiTask::Outcome<std::optional<QString>> outcome) {
            bool changed = false;
            std::optional<QString> stored = outcome.ok() ? *outcome.value : std::nullopt;
            if (stored) {
                changed = typed != *stored;
                _deviceName->setText(*stored);
            }
            _waiting = true;
            _registrationWithdrawn = false;
            _waitingMessage = changed ? std::optional<QString>(SyncSetupFailureSentences::nameRestored(*stored)) : std::nullopt;
            startWaitingLoop();
            refresh();
        });
}

// ---------------------------------------------------------------------------------------------
// Release and sign-out

void SyncSetupScreen::releaseDeviceBinding() { releaseDeviceBinding(nullptr); }

// `finished` runs after a "no", or after the release task has ended, whether it worked or failed.
// In the second case it comes before refresh(), so changes made by the caller are drawn in the
// same pass. A call made while a release is running returns at once and does not run `finished`.
void SyncSetupScreen::releaseDeviceBinding(std::function<void()> finished)
{
    if (_releasing)
        return;
    auto answered = [this, finished](bool yes) {
        if (!yes || !_services) {
            if (finished)
                finished();
            return;
        }
        _releasing = true;
        refresh();
        auto services = _services;
        UiTask::run(this, [services] { services->releaseDeviceBinding(); }, [this, finished](UiTask::Outcome<void> outcome) {
            if (outcome.ok()) {
                _offerRelease = false;
                _setupMessage = SyncSetupFailureSentences::released();
            } else {
                _setupMessage = SyncSetupFailureSentences::releaseFailed();
            }
            _releasing = false;
            if (finished)
                finished();
            refresh();
        });
    };
    // The question can be answered after the screen is gone. `answered` uses `this` directly, so
    // it is reached only while the QPointer is still set.
    QPointer<SyncSetupScreen> self(this);
    auto confirmed = [self, answered](bool yes) {
        if (self)
            answered(yes);
    };
    // A supplied confirmation takes the place of the built-in dialog. It receives the guarded
    // callback, so it may answer immediately or later.
    if (_options.confirmRelease) {
        _options.confirmRelease(this, confirmed);
        return;
    }
    // The buttons are made before the dialog because they are passed to it, but their actions need
    // the dialog, so those are attached once it exists.
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    auto* release = new ClinicalButton(QStringLiteral("Release device"), ClinicalButtonVariant::destructive);
    release->setObjectName(QStringLiteral("sync-setup.confirm-release"));
    // "Release device" returns true and "Cancel" returns false. A dialog closed without a choice
    // gives no value, which also counts as false, so a release needs an explicit press.
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Release this device?"), ClinicalDialogKind::destructive, {cancel, release},
        QStringLiteral("This device will give up its current clinic registration and enrol as a NEW device the next time you set "
                       "it up. The clinic records stored on this device are not touched. An administrator will need to approve "
                       "the new registration."),
        nullptr, [confirmed](std::optional<QVariant> result) { confirmed(result && result->toBool()); });
    if (dialog) {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        release->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    } else {
        // Without a dialog the two buttons have no owner, so they are deleted here. Reporting "no"
        // lets a waiting `finished` callback still run.
        delete cancel;
        delete release;
        confirmed(false);
    }
}

void SyncSetupScreen::signOutGoogle()
{
    // A save signs in to the same account, so signing out has to wait until it has ended.
    if (_saving || _signingOut || !_services)
        return;
    _signingOut = true;
    _setupMessage.reset();
    refresh();
    auto services = _services;
    UiTask::run(this, [services] { services->signOutGoogle(); }, [this](UiTask::Outcome<void> outcome) {
        if (outcome.ok()) {
            _setupMessage = SyncSetupFailureSentences::signedOut();
        } else {
            try {
                std::rethrow_exception(outcome.failure);
            } catch (const RegistryAuthUnavailable& unavailable) {
                // This failure brings its own reason, which is shown as it is; any other gets the
                // general sentence.
                _setupMessage = unavailable.reason();
            } catch (...) {
                _setupMessage = SyncSetupFailureSentences::signOutFailed();
            }
        }
        _signingOut = false;
        refresh();
    });
}

// ---------------------------------------------------------------------------------------------
// Approval wait

bool SyncSetupScreen::isPolling() const { return _pollTimer && _pollTimer->isActive(); }

// Gives 0 when no loop is set up.
int SyncSetupScreen::pollTimerInterval() const { return _pollTimer ? _pollTimer->interval() : 0; }

// May be called when there is no timer. deleteLater() is needed because pollTick() can call this
// from inside the timer's own timeout signal. The stored tick is dropped along with the timer, so
// firePollTimer() then does nothing.
void SyncSetupScreen::stopPollTimer()
{
    if (_pollTimer) {
        _pollTimer->stop();
        _pollTimer->deleteLater();
    }
    _pollTimer = nullptr;
    _pollTimerTick = nullptr;
}

void SyncSetupScreen::startWaitingLoop()
{
    // The old timer goes first, so two loops do not run side by side. The new number makes the
    // result of an older poll stale. Such a result leaves _pollInFlight alone, so the flag is
    // cleared here to let the new loop start.
    stopPollTimer();
    const int generation = ++_pollGeneration;
    _pollInFlight = false;
    auto* timer = new QTimer(this);
    timer->setInterval(_options.pollIntervalMs);
    // The tick may outlive its timer, which is deleted later. The QPointer turns null at that
    // moment instead of dangling.
    QPointer<QTimer> guard(timer);
    // The same tick is kept outside the timer so that firePollTimer() follows exactly the path a
    // timeout does. The timer itself first fires after one full interval, not immediately.
    _pollTimerTick = [this, generation, guard] { pollTick(generation, guard); };
    connect(timer, &QTimer::timeout, this, [this, generation, guard] { pollTick(generation, guard); });
    _pollTimer = timer;
    timer->start();
}

void SyncSetupScreen::firePollTimer()
{
    if (_pollTimerTick) {
        // The tick can call stopPollTimer(), which empties _pollTimerTick. Running a copy keeps
        // the function object alive until the call returns.
        auto tick = _pollTimerTick;
        tick();
    }
}

void SyncSetupScreen::pollTick(int generation, QPointer<QTimer> timer)
{
    // A tick that no longer applies stops the timer it came from. The members are cleared only if
    // that timer is still the current one, so a leftover tick cannot end a newer loop.
    if (generation != _pollGeneration || !_waiting || !_registryConfigured || !_services) {
        if (timer)
            timer->stop();
        if (timer == _pollTimer)
            stopPollTimer();
        return;
    }
    // Ticks that arrive during a running poll are skipped, not queued. With a tick every 5 seconds
    // and a poll that starts at 5 and takes 12, the ticks at 10 and 15 do nothing and the next
    // poll starts at 20.
    if (_pollInFlight)
        return;
    _pollInFlight = true;
    auto services = _services;
    const QString name = trimmedText(_deviceName);
    const QString join = trimmedText(_joinCode);
    UiTask::run(
        this,
        [services, name, join] {
            PollResult result;
            try {
                services->requireGoogleRegistrySession();
                const RegistryEnrollmentResult enrolled = services->beginEnrollment(name, join);
                // The bootstrap code is sent only by save(). A poll passes an empty one, so it
                // merely asks how the enrollment stands.
                RegistrySetupAttempt attempt = services->authorizeEnrollment(enrolled, QString());
                cacheRegistryAttempt(*services, attempt, name);
                result.attempt = std::move(attempt);
            } catch (...) {
                result.failure = std::current_exception();
            }
            return result;
        },
        [this, generation](UiTask::Outcome<PollResult> outcome) {
            // A result from an older loop still leads to a refresh but changes no state, and it
            // leaves _pollInFlight to the loop that now owns it.
            const bool current = generation == _pollGeneration;
            const PollResult result = outcome.ok() ? *outcome.value : PollResult{std::nullopt, outcome.failure};
            if (current && result.attempt) {
                // A session ends the wait. As in applySave(), everything is settled before the
                // route changes, and no member is used afterwards.
                if (result.attempt->session) {
                    stopPollTimer();
                    _pollInFlight = false;
                    if (_options.replaceRoute)
                        _options.replaceRoute(kHome);
                    return;
                }
                const QString& status = result.attempt->enrollment.status;
                // "revoked" or "denied" ends the loop and offers a release. "pending" leaves the
                // current text alone, so a note such as the one about a sent request stays
                // visible. Any other status without a session, for example "authorized", is shown
                // as approved with the key still to come.
                if (isWithdrawnStatus(status)) {
                    stopPollTimer();
                    _registrationWithdrawn = true;
                    _waitingMessage = SyncSetupFailureSentences::withdrawn();
                } else if (status != QLatin1String("pending")
                           && _waitingMessage != SyncSetupFailureSentences::approvedKeyPending()) {
                    _waitingMessage = SyncSetupFailureSentences::approvedKeyPending();
                }
            } else if (current && result.failure) {
                // Only answers that another attempt cannot change stop the loop: a replaced
                // device, a denied device and an account that no longer matches. Other reasons of
                // the same exception types fall through and are polled again.
                try {
                    std::rethrow_exception(result.failure);
                } catch (const RegistryDeviceBindingUnavailable& binding) {
                    if (binding.reason() == RegistryDeviceBindingUnavailable::Reason::deviceReplaced) {
                        stopPollTimer();
                        _registrationWithdrawn = true;
                        _offerRelease = true;
                        _waitingMessage = SyncSetupFailureSentences::withdrawn();
                    }
                } catch (const RegistryAuthorizationDenied& denied) {
                    if (denied.is(RegistryAuthorizationDenied::Code::deviceDenied)) {
                        stopPollTimer();
                        _registrationWithdrawn = true;
                        _waitingMessage = SyncSetupFailureSentences::withdrawn();
                    } else if (denied.is(RegistryAuthorizationDenied::Code::googleBindingMismatch)) {
                        // The registration is not marked as withdrawn here, so the approval button
                        // remains. Sending a proof starts the loop again when it finishes.
                        stopPollTimer();
                        _waitingMessage = SyncSetupFailureSentences::accountMoved();
                    }
                } catch (...) {
                    // No session, no network, a time-out: the next tick tries again.
                }
            }
            if (current)
                _pollInFlight = false;
            refresh();
        });
}

SyncSetupScreen::ProofDenial SyncSetupScreen::describeDeniedRegistration(SyncSetupServices& services, const QString& deviceName,
                                                                         const QString& joinCode)
{
    // A denied proof does not say why, so the enrollment is requested again to learn its present
    // status. "pending" keeps the plain denial sentence, "revoked" or "denied" asks for a release,
    // and any other status means that approval came but the key has not. Failures in here become
    // sentences too, so the caller gets an explanation in each case.
    try {
        const RegistryEnrollmentResult enrolled = services.beginEnrollment(deviceName, joinCode);
        if (enrolled.status == QLatin1String("pending"))
            return {SyncSetupFailureSentences::registryDenial(RegistryRpcErrorCodes::text(RegistryRpcErrorCodes::Code::deviceDenied)), false};
        if (isWithdrawnStatus(enrolled.status))
            return {SyncSetupFailureSentences::withdrawn(), true};
        return {SyncSetupFailureSentences::approvedKeyPending(), false};
    } catch (const RegistryDeviceBindingUnavailable& binding) {
        if (binding.reason() == RegistryDeviceBindingUnavailable::Reason::deviceReplaced)
            return {SyncSetupFailureSentences::withdrawn(), true};
        return {SyncSetupFailureSentences::proofFailure(std::current_exception()), false};
    } catch (const RegistryAuthorizationDenied& denied) {
        if (denied.is(RegistryAuthorizationDenied::Code::googleBindingMismatch))
            return {SyncSetupFailureSentences::accountMoved(), false};
        return {SyncSetupFailureSentences::proofFailure(std::current_exception()), false};
    } catch (...) {
        return {SyncSetupFailureSentences::registryUnreachable(), false};
    }
}

void SyncSetupScreen::sendApprovalProof()
{
    if (_proofInFlight || !_services)
        return;
    // The number is read and not raised: _proofInFlight already rules out a second proof, and only
    // abandonProofCeremony() makes this one stale.
    const int generation = _proofGeneration;
    _proofInFlight = true;
    // Set before the task starts, so the instruction is on screen while the proof waits for the
    // user.
    _waitingMessage = SyncSetupFailureSentences::confirmPrompt();
    refresh();
    auto services = _services;
    const QString name = trimmedText(_deviceName);
    const QString join = trimmedText(_joinCode);
    // No denial means that the proof was submitted.
    struct Outcome {
        std::optional<ProofDenial> denial;
    };
    UiTask::run(
        this,
        [services, name, join]() -> Outcome {
            // The clock offset only adds a note to a failure sentence. If reading it fails, the
            // result is nullopt, so that second error cannot hide the first.
            const auto offset = [&services]() -> std::optional<std::chrono::microseconds> {
                try {
                    return services->registryClockOffset();
                } catch (...) {
                    return std::nullopt;
                }
            };
            try {
                services->submitEnrollmentProof();
                return {};
            } catch (const RegistryAuthorizationDenied& denied) {
                if (denied.is(RegistryAuthorizationDenied::Code::deviceDenied)) {
                    ProofDenial described = describeDeniedRegistration(*services, name, join);
                    described.message = SyncSetupFailureSentences::withClockNote(described.message, offset());
                    return {described};
                }
                const QString message = SyncSetupFailureSentences::proofFailure(std::current_exception());
                return {ProofDenial{SyncSetupFailureSentences::withClockNote(message, offset()), false}};
            } catch (...) {
                const QString message = SyncSetupFailureSentences::proofFailure(std::current_exception());
                return {ProofDenial{SyncSetupFailureSentences::withClockNote(message, offset()), false}};
            }
        },
        [this, generation](UiTask::Outcome<Outcome> outcome) {
            // By now the wait was cancelled or a new save began. abandonProofCeremony() has
            // already cleared the flag, and touching the message here would overwrite newer text.
            if (generation != _proofGeneration)
                return;
            if (outcome.ok() && !outcome.value->denial) {
                _waitingMessage = SyncSetupFailureSentences::approvalRequestSent();
            } else if (outcome.ok()) {
                _registrationWithdrawn = outcome.value->denial->releaseRequired;
                _waitingMessage = outcome.value->denial->message;
            }
            _proofInFlight = false;
            // Runs after a failed proof as well, unless the device must be released. It begins a
            // fresh interval and revives a loop that an account mismatch had stopped.
            if (_waiting && !_registrationWithdrawn)
                startWaitingLoop();
            refresh();
        });
}

// Goes back to the form with the typed values still in place, so they can be corrected. The
// registration itself is not released here.
void SyncSetupScreen::cancelWaiting()
{
    stopPollTimer();
    abandonProofCeremony();
    _waiting = false;
    _registrationWithdrawn = false;
    _waitingMessage.reset();
    refresh();
}

void SyncSetupScreen::releaseAndStartOver()
{
    // Checked here as well because releaseDeviceBinding() would return without running the
    // callback below.
    if (_releasing)
        return;
    // The form returns whatever the answer; the release's outcome lands in its card.
    releaseDeviceBinding([this] {
        // The timer and the proof are dropped before the waiting state is cleared, so a late proof
        // result cannot write its text or start the loop again.
        stopPollTimer();
        abandonProofCeremony();
        _waiting = false;
        _registrationWithdrawn = false;
        _waitingMessage.reset();
    });
    refresh();
}
