/*
 * Builds and runs the page where an administrator device reads, edits and shares the doctor's
 * profile, photo and signature. Loads, saves and signature changes run as a UiTask: the work step
 * uses copies of the environment functions, the result step sets members and calls rebuild(),
 * which draws the whole page again from them. Form text lives in the field widgets and is carried
 * from one form to the next in _values, keyed by field. A photo change waits for Save profile,
 * while a signature change is stored at once. Code that means to drop typed text has to clear
 * _fields before it calls rebuild().
 */
#include "screens/settings/doctor_setup_screen.h"

#include "services/clinic_users/clinic_user_store.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/outreach/whatsapp_recall_service.h"
#include "utils/clinic_form_utils.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_sheet_action.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QSaveFile>
#include <QVBoxLayout>

namespace {

using Rule = DoctorSetupScreen::FieldRule;
using F = DoctorProfile::Field;
using C = Rule::Check;
using K = Rule::Kind;

// The callers here pass the type name of a failure and not its message, so a file path or profile
// text held in a message does not reach the log through them.
void logLine(const QString& line) { DebugLog::print(QStringView(), line); }

// The order here is the order of the sections on the page, in both modes. "Media and documents"
// has no rows in fields() and is drawn by mediaSection(); the other names have to match the
// section text of the rules letter for letter, or the card of that section comes out empty.
const char* const kSections[] = {"Identity", "Contact", "Messaging", "Reviews and referrals", "Fees", "Media and documents"};

// A name that is not in the table gives an empty description. "Media and documents" is such a
// name: buildViewMode() tests for it first and uses kMediaDescription instead.
QString viewDescription(const QString& section)
{
    static const QHash<QString, QString> d{
        {QStringLiteral("Identity"), QStringLiteral("Doctor and clinic identity used on patient materials.")},
        {QStringLiteral("Contact"), QStringLiteral("Clinic locations and phone numbers patients can use.")},
        {QStringLiteral("Messaging"), QStringLiteral("Contact and greeting details used in patient messages.")},
        {QStringLiteral("Reviews and referrals"), QStringLiteral("Patient-facing link used by review and referral flows.")},
        {QStringLiteral("Fees"), QStringLiteral("Defaults used when preparing new bills.")},
    };
    return d.value(section);
}

// The same lookup for the form. A new section needs an entry here and in viewDescription(), else
// its heading stands without a description in one of the two modes.
QString editDescription(const QString& section)
{
    static const QHash<QString, QString> d{
        {QStringLiteral("Identity"), QStringLiteral("The names and specialty shown on patient-facing records.")},
        {QStringLiteral("Contact"), QStringLiteral("Addresses and phone numbers patients can safely rely on.")},
        {QStringLiteral("Messaging"), QStringLiteral("WhatsApp destination and optional greeting used in messages.")},
        {QStringLiteral("Reviews and referrals"),
         QStringLiteral("Add your clinic’s HTTPS review link. Check that it opens the correct clinic before sharing it.")},
        {QStringLiteral("Fees"), QStringLiteral("Optional defaults; staff can still adjust each individual bill.")},
    };
    return d.value(section);
}

// One text for both modes, because the signature card below it is the same whether the page is
// being viewed or edited.
const QString kMediaDescription = QStringLiteral(
    "The profile photo is included when available; clinical documents remain with patient records. The "
    "signature is printed above the signature line of new prescriptions and certificates.");

ClinicalValidator validatorFor(const Rule& rule)
{
    // The label is a QString of its own and the validator captures it by value, since the field
    // keeps the validator long after this call has returned.
    const QString label = QString::fromUtf8(rule.editLabel);
    switch (rule.check) {
    case C::required:
        // Trimming comes first, so a field holding only spaces counts as empty. A returned text is
        // the error to show; nullopt means the value is accepted.
        return [label](const QString& text) -> std::optional<QString> {
            if (TextUtils::trim(text).isEmpty())
                return label + QStringLiteral(" is required");
            return std::nullopt;
        };
    // The two phone checks differ only in the last argument, which says whether an empty number is
    // an error. The number is trimmed but not normalized here; profileFromForm() does that when
    // the profile is saved.
    case C::phoneRequired:
        return [](const QString& text) { return ClinicFormUtils::validatePhone(TextUtils::trim(text), true); };
    case C::phoneOptional:
        return [](const QString& text) { return ClinicFormUtils::validatePhone(TextUtils::trim(text), false); };
    case C::fee:
        // A default fee is optional: empty leaves the billing form its own default.
        return [](const QString& text) { return ClinicFormUtils::validateFee(TextUtils::trim(text), false); };
    case C::none:
        break;
    }
    // Reached for C::none: the field gets no validator and a save accepts whatever it holds.
    return nullptr;
}

}  // namespace

// The one table behind the form, the read-only view and the saved profile. Row order is display
// order within a section. A null view label keeps a field out of the read-only view while the form
// still offers it. profileFromForm() starts from an empty profile and fills in just these rows and
// the photo path, so a new profile field needs a row here, or a save leaves it at its default.
const QList<DoctorSetupScreen::FieldRule>& DoctorSetupScreen::fields()
{
    static const QList<FieldRule> list{
        {F::doctorName, "Doctor name (English)", "Identity", C::required, "Doctor name", K::line},
        {F::doctorNameHindi, "Doctor name (Hindi)", "Identity", C::none, "Doctor name (Hindi)", K::line},
        {F::specialization, "Specialization", "Identity", C::required, "Specialization", K::line},
        {F::qualification, "Qualification (MBBS, MD)", "Identity", C::none, "Qualification", K::line},
        {F::registrationNumber, "Medical council registration number", "Identity", C::none, "Registration number", K::line},
        {F::registrationCouncil, "Medical council (state)", "Identity", C::none, "Medical council", K::line},
        {F::clinicalEstablishmentRegNo, "Clinical establishment registration number", "Identity", C::none, nullptr, K::line},
        {F::registeringAuthority, "Registering authority", "Identity", C::none, nullptr, K::line},
        {F::registrationValidUntil, "Registration valid until (YYYY-MM-DD)", "Identity", C::none, nullptr, K::line},
        {F::hprId, "HPR ID (Healthcare Professional Registry, optional)", "Identity", C::none, nullptr, K::line},
        {F::hfrId, "HFR ID (Health Facility Registry, optional)", "Identity", C::none, nullptr, K::line},
        {F::clinicName, "Clinic name (English)", "Identity", C::required, "Clinic name", K::line},
        {F::clinicNameHindi, "Clinic name (Hindi)", "Identity", C::none, "Clinic name (Hindi)", K::line},
        {F::clinicTagline, "Clinic tagline", "Identity", C::none, "Clinic tagline", K::line},
        {F::clinicAddress, "City / short address", "Contact", C::required, "City / short address", K::line},
        {F::clinicFullAddress, "Full postal address", "Contact", C::none, "Full postal address", K::twoLines},
        {F::clinicPhone, "Primary clinic phone", "Contact", C::phoneRequired, "Primary clinic phone", K::phone},
        {F::clinicPhoneSecondary, "Secondary clinic phone", "Contact", C::phoneOptional, "Secondary clinic phone", K::phone},
        {F::whatsappNumber, "WhatsApp number", "Messaging", C::phoneRequired, "WhatsApp number", K::phone},
        {F::shortDescription, "Greeting message / description", "Messaging", C::none, "Greeting message", K::threeLines},
        {F::googleReviewLink, "Google review link", "Reviews and referrals", C::none, "Google review link", K::url},
        {F::defaultNewPatientFee, "New patient fee", "Fees", C::fee, "New patient fee", K::number},
        {F::defaultOldPatientFee, "Follow-up patient fee", "Fees", C::fee, "Follow-up patient fee", K::number},
    };
    return list;
}

// For display only: the "₹500 (default)" text is never written back to the profile, where the fee
// stays empty. "300" and " 300 " both give "₹300", and a fee of spaces counts as unset.
QString DoctorSetupScreen::formatFee(const QString& fee)
{
    const QString trimmed = TextUtils::trim(fee);
    return trimmed.isEmpty() ? QStringLiteral("₹500 (default)") : QStringLiteral("₹") + trimmed;
}

// Makes the clinic's own copy of a chosen picture and returns its full path, so the profile does
// not depend on the user's file staying where it was. Each way it can fail throws a StateError
// with its own code. It works on QImage rather than QPixmap, which Qt ties to the GUI thread, and
// so can run in a task's work step.
QString DoctorSetupScreen::storePhoto(const QString& source, const QString& dataRoot, Instant now)
{
    QImageReader reader(source);
    // Applies the orientation stored in the picture's metadata while reading. The JPEG written
    // below holds the pixels already turned, so an upright photo from a phone does not end up on
    // its side.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull())
        throw StateError(QStringLiteral("doctor_photo_unreadable"));
    // Only shrinks, and keeps the proportions: 4000 x 3000 becomes 800 x 600, 600 x 1200 becomes
    // 400 x 800, and 640 x 480 stays as it is.
    if (image.width() > 800 || image.height() > 800)
        image = image.scaled(800, 800, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const QString folder = QDir(dataRoot).filePath(QStringLiteral("doctor_profile"));
    if (!QDir().mkpath(folder))
        throw StateError(QStringLiteral("doctor_photo_folder_unavailable"));
    // The time in the name gives a later photo a file of its own instead of overwriting the one a
    // saved profile still points to. Colons are replaced because Windows does not allow them in
    // file names.
    QString stamp = now.toIsoString();
    stamp.replace(u':', u'-');
    const QString target = QDir(folder).filePath(QStringLiteral("doctor_photo_") + stamp + QStringLiteral(".jpg"));
    // QSaveFile writes to a temporary file and puts it in place at commit(). If opening, encoding
    // or committing fails, the chain stops, the exception leaves the function and no half-written
    // photo stands under the target name. The conversion to RGB888 drops transparency, which JPEG
    // cannot hold.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || !image.convertToFormat(QImage::Format_RGB888).save(&out, "JPEG", 85) || !out.commit())
        throw StateError(QStringLiteral("doctor_photo_not_written"));
    return target;
}

// Fills in each file or clipboard function the caller left out, before anything can use it.
// shareProfile() calls choosePhotoDestination without testing it and relies on this. A caller's
// own function is kept, so the dialogs and the clipboard can be replaced from outside.
DoctorSetupScreen::DoctorSetupScreen(Options options, QWidget* parent) : QWidget(parent), _options(std::move(options))
{
    setObjectName(QStringLiteral("doctor-setup-screen"));
    if (!_options.pickImage)
        _options.pickImage = [](QWidget* parent) {
            // An empty path is how this dialog, and the others below, report that the user
            // cancelled; the callers then return or go on without a file.
            return QFileDialog::getOpenFileName(parent, QStringLiteral("Choose a profile photo"), QString(),
                                                QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.bmp)"));
        };
    if (!_options.pickSignature)
        _options.pickSignature = [](QWidget* parent) {
            return QFileDialog::getOpenFileName(parent, QStringLiteral("Choose a picture of your signature"), QString(),
                                                QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.bmp)"));
        };
    if (!_options.copyText)
        _options.copyText = [](const QString& text) {
            // False tells shareProfile() that nothing was copied, and it then reports a failure
            // and does not ask for a photo destination.
            if (QClipboard* clipboard = QGuiApplication::clipboard()) {
                clipboard->setText(text);
                return true;
            }
            return false;
        };
    if (!_options.choosePhotoDestination)
        _options.choosePhotoDestination = [](QWidget* parent, const QString& suggested) {
            return QFileDialog::getSaveFileName(parent, QStringLiteral("Save the profile photo"), suggested,
                                                QStringLiteral("JPEG image (*.jpg)"));
        };
    auto* body = new QWidget;
    _bodyLayout = new QVBoxLayout(body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _scaffold = new ClinicalScaffold(body);
    _header = new ClinicalPageHeader(QStringLiteral("Doctor profile"));
    _scaffold->setHeader(_header);
    _scaffold->setMaxContentWidth(920);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_scaffold);
    if (_options.environment.subscribeAdminChanges) {
        // The subscription holds a QPointer and not the bare pointer, because a change that is
        // already queued may be delivered after the screen is gone.
        QPointer<DoctorSetupScreen> self(this);
        _adminSubscription = _options.environment.subscribeAdminChanges([self] {
            // Whatever thread announces the change, the refresh runs later in the thread of the
            // application object, where widgets may be touched, and not inside the announcer's own
            // call. The call is queued on the application object rather than on the screen, which
            // might no longer exist; the pointer is tested only once the call arrives.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self] {
                    if (self)
                        self->refreshAdminAccess();
                },
                Qt::QueuedConnection);
        });
    }
    // Drawn once before the load starts, so the page has content while the profile is being read.
    // loadProfile() draws it again when the result is in.
    rebuild();
    loadProfile();
}

// Ends the subscription made in the constructor, so that the environment does not keep calling for
// a screen that is gone. Without a subscription there is nothing to end.
DoctorSetupScreen::~DoctorSetupScreen()
{
    if (_adminSubscription && _options.environment.unsubscribeAdminChanges)
        _options.environment.unsubscribeAdminChanges(_adminSubscription);
}

// The tone is a ClinicalStatusTone passed as an int. While the screen is hidden the message is
// dropped, not kept for later, so code that must learn the outcome has to use the finished
// signals, which do not depend on visibility.
void DoctorSetupScreen::status(const QString& text, int tone)
{
    if (isVisible())
        ClinicalSnackbar::show(this, text, ClinicalStatusTone(tone));
}

// ---------------------------------------------------------------------------------------------
// Load

void DoctorSetupScreen::loadProfile()
{
    // Numbers this load. refreshAdminAccess() can start another while one still runs, and the
    // result step drops a result whose number is no longer the latest: if loads 1 and 2 overlap,
    // the result of 1 is ignored even when it comes in last.
    const int generation = ++_loadGeneration;
    // A copy, so that the work step uses no member of the screen.
    const SettingsEnvironment env = _options.environment;
    struct Loaded {
        bool firstAdmin = false;
        std::optional<DoctorProfile> profile;
        std::exception_ptr readFailure;
        std::optional<QString> photo;
        std::optional<QImage> signature;
        bool secondAdmin = false;
    };
    UiTask::run(
        this,
        [env] {
            Loaded loaded;
            try {
                // Without an isAdmin function, or when it throws, the device counts as not being
                // an administrator. Nothing of the profile is read in that case.
                loaded.firstAdmin = env.isAdmin && env.isAdmin();
            } catch (...) {
                loaded.firstAdmin = false;
            }
            if (!loaded.firstAdmin)
                return loaded;
            try {
                const DoctorProfile profile =
                    env.readDoctorProfileJson ? DoctorProfile::fromJson(env.readDoctorProfileJson()) : DoctorProfile();
                loaded.profile = profile;
                // The profile stores the photo as a relative path, and the page needs the local
                // one. With an empty path or no toLocalPath function, the load goes on without a
                // photo.
                const QString relative = TextUtils::trim(profile.profileImagePath());
                if (!relative.isEmpty() && env.toLocalPath)
                    loaded.photo = env.toLocalPath(relative);
                // A signature that cannot be read is shown as none; filing a new one replaces it.
                try {
                    if (env.readDoctorSignature)
                        loaded.signature = env.readDoctorSignature();
                } catch (const std::exception&) {
                    logLine(QStringLiteral("DoctorSetup: signature not read (") + HalvyraError::typeNameOf(std::current_exception())
                            + u')');
                }
                // Rights are asked for a second time after the reads, since they may have been
                // withdrawn meanwhile. The result step shows the profile only if this answer is
                // yes as well.
                loaded.secondAdmin = env.isAdmin && env.isAdmin();
            } catch (...) {
                // The failure is kept as data instead of leaving the work step. That lets the
                // result step tell "may edit, but the profile could not be read" from a task that
                // failed as a whole, which it treats as no access.
                loaded.readFailure = std::current_exception();
            }
            return loaded;
        },
        [this, generation](UiTask::Outcome<Loaded> outcome) {
            if (generation != _loadGeneration)
                return;
            // A failed task becomes a default Loaded, whose firstAdmin is false, and so takes the
            // branch for a device without administrator access.
            const Loaded loaded = outcome.ok() ? *outcome.value : Loaded();
            if (!loaded.firstAdmin) {
                _adminAccess = false;
                _loading = false;
                _loadedProfile.reset();
                rebuild();
                Q_EMIT loadFinished();
                return;
            }
            _adminAccess = true;
            if (loaded.readFailure) {
                _loading = false;
                // An unreadable profile opens the form rather than an error page, so that a new
                // one can be saved over it. While _loadedProfile is empty the form has no Cancel
                // button, as there is no saved state to go back to.
                _editing = true;
                rebuild();
                status(QStringLiteral("The saved doctor profile could not be read (") + HalvyraError::typeNameOf(loaded.readFailure)
                           + QStringLiteral("). Nothing has been changed; you can edit and save to replace it."),
                       int(ClinicalStatusTone::danger));
                Q_EMIT loadFinished();
                return;
            }
            populateControllers(*loaded.profile);
            _photoPath = loaded.photo;
            _signature = loaded.secondAdmin ? loaded.signature : std::nullopt;
            _adminAccess = loaded.secondAdmin;
            _loadedProfile = loaded.secondAdmin ? loaded.profile : std::nullopt;
            _loading = false;
            // A profile that is not complete yet, as on a new clinic's first visit, goes straight
            // to the form; a complete one opens in the read-only view.
            _editing = !loaded.profile->isComplete();
            if (!loaded.secondAdmin) {
                // Rights were lost between the two checks, so what populateControllers() has just
                // put in is taken out again. This has to come before rebuild(), which would copy
                // the text of any listed field back into _values.
                _fields.clear();
                _values.clear();
                _photoPath.reset();
            }
            rebuild();
            Q_EMIT loadFinished();
            if (!loaded.secondAdmin && isVisible()) {
                auto* understood = new ClinicalButton(QStringLiteral("Understood"), ClinicalButtonVariant::primary);
                // The dialog may close after the screen has been destroyed, so its callback goes
                // through a QPointer. It ignores the dialog's result: however the dialog ends, the
                // page is closed if a close function was given.
                QPointer<DoctorSetupScreen> self(this);
                ClinicalDialog* dialog = showClinicalDialog(
                    this, QStringLiteral("Admin access required"), ClinicalDialogKind::information, {understood},
                    QStringLiteral("Doctor profile setup is available only on admin devices."), nullptr,
                    [self](std::optional<QVariant>) {
                        if (self && self->_options.close)
                            self->_options.close();
                    });
                // The button can be wired only now, since its action needs the dialog it closes.
                if (dialog)
                    understood->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
            }
        });
}

// Makes the profile the content of the form. It clears _photoPath when the profile has no photo
// but does not set it otherwise: turning a relative path into a local one is left to loadProfile()
// and cancelEdit().
void DoctorSetupScreen::populateControllers(const DoctorProfile& profile)
{
    _values.clear();
    for (const FieldRule& rule : fields())
        _values.insert(int(rule.field), profile.value(rule.field));
    // Fields already on screen need the new text too. rebuild() copies their text into _values
    // before it drops them, so without this loop cancelEdit() would bring the discarded typing
    // back.
    for (auto it = _fields.constBegin(); it != _fields.constEnd(); ++it)
        it.value()->setText(_values.value(it.key()));
    const QString relative = TextUtils::trim(profile.profileImagePath());
    if (relative.isEmpty())
        _photoPath.reset();
}

// Takes the profile, photo and signature off the page at once, before the new answer about the
// rights is known. _fields is cleared ahead of rebuild() so that typed text is not carried over;
// unsaved typing is therefore lost when the rights change, even if the device is still an
// administrator.
void DoctorSetupScreen::refreshAdminAccess()
{
    _adminAccess = false;
    _loadedProfile.reset();
    _fields.clear();
    _values.clear();
    _photoPath.reset();
    _signature.reset();
    _loading = true;
    rebuild();
    loadProfile();
}

// The form shows what _values holds, so nothing has to be loaded here.
void DoctorSetupScreen::enterEditMode()
{
    _editing = true;
    rebuild();
}

// Goes back to the last loaded or saved profile, including its photo if another was picked or the
// photo was removed. The signature is left alone, because its changes are stored at once and are
// not part of the edit.
void DoctorSetupScreen::cancelEdit()
{
    if (_loadedProfile) {
        populateControllers(*_loadedProfile);
        const QString relative = TextUtils::trim(_loadedProfile->profileImagePath());
        if (!relative.isEmpty() && _options.environment.toLocalPath) {
            try {
                // If the path cannot be resolved, the page shows no photo and the cancel still
                // goes through.
                _photoPath = _options.environment.toLocalPath(relative);
            } catch (...) {
                _photoPath.reset();
            }
        }
    }
    _editing = false;
    rebuild();
}

// ---------------------------------------------------------------------------------------------
// Save

DoctorProfile DoctorSetupScreen::profileFromForm() const
{
    // Starts from an empty profile, not from the loaded one, so a field the user has cleared is
    // saved as empty.
    DoctorProfile profile;
    for (const FieldRule& rule : fields()) {
        // The widget's text comes first; _values stands in for a field that has no widget at the
        // moment.
        const ClinicalTextField* field = _fields.value(int(rule.field));
        QString value = TextUtils::trim(field ? field->text() : _values.value(int(rule.field)));
        if (rule.kind == K::phone)
            value = ClinicFormUtils::normalizePhone(value);
        profile = profile.with(rule.field, value);
    }
    // The profile keeps a path relative to the clinic's data, with forward slashes on every
    // platform: a\b.jpg is stored as a/b.jpg. With no photo the path stays empty, and that is how
    // a removed photo is saved.
    QString relative;
    if (_photoPath && _options.environment.toRelativePath)
        relative = _options.environment.toRelativePath(*_photoPath);
    relative.replace(u'\\', u'/');
    return profile.with(F::profileImagePath, relative);
}

// Validates the form, takes the profile from it on the UI side, stores it in a task, then shows
// what was stored. _saving blocks a second save until the result step has run, and that step
// clears it on failure as well.
void DoctorSetupScreen::saveProfile()
{
    if (_saving)
        return;
    // Checked before _saving is set and before any rebuild, so the fields marked as wrong stay on
    // screen with their marks and their text.
    if (_content && !ClinicalTextField::validateAll(_content)) {
        status(QStringLiteral("Some required clinic details are missing or invalid."), int(ClinicalStatusTone::danger));
        return;
    }
    _saving = true;
    // Draws the form with a busy Save button and a disabled Cancel. The typed text passes through
    // _values into the new fields, and profileFromForm() then reads it from there.
    rebuild();
    const SettingsEnvironment env = _options.environment;
    const bool adminAccess = _adminAccess;
    DoctorProfile profile;
    std::exception_ptr buildFailure;
    try {
        profile = profileFromForm();
    } catch (...) {
        // Path conversion may throw. The exception is carried into the task and thrown again
        // there, so a profile that cannot be built ends in the same failure branch as one that
        // cannot be stored.
        buildFailure = std::current_exception();
    }
    UiTask::run(
        this,
        [env, adminAccess, profile, buildFailure] {
            if (buildFailure)
                std::rethrow_exception(buildFailure);
            // Access as the page last knew it is not enough: the rights are asked for again right
            // before writing, because they may have changed since the load.
            if (!adminAccess || !env.isAdmin || !env.isAdmin())
                throw StateError(QStringLiteral("doctor_profile_admin_required"));
            if (!env.saveDoctorProfileJson)
                throw StateError(QStringLiteral("doctor_profile_store_unavailable"));
            // The profile is stored before its photo is offered to the other devices, so a save
            // that fails offers nothing.
            env.saveDoctorProfileJson(profile.toJson());
            const QString photo = TextUtils::trim(profile.profileImagePath());
            if (!photo.isEmpty() && env.offerFileToPeers)
                env.offerFileToPeers(photo);
            return profile;
        },
        [this](UiTask::Outcome<DoctorProfile> outcome) {
            _saving = false;
            if (!outcome.ok()) {
                logLine(QStringLiteral("DoctorSetup: save failed (") + HalvyraError::typeNameOf(outcome.failure) + u')');
                // The form comes back with the typed text still in it, and the user can try again
                // at once.
                rebuild();
                status(QStringLiteral("Could not save the doctor profile. Please try again."), int(ClinicalStatusTone::danger));
                Q_EMIT saveFinished(false);
                return;
            }
            // The stored profile, with trimmed values and normalized phone numbers, becomes the
            // state that Cancel returns to and that the view and the share text are made from.
            _loadedProfile = *outcome.value;
            _editing = false;
            // If the stored profile still lacks something that isComplete() asks for, the form
            // stays open in place of the read-only view.
            if (!outcome.value->isComplete())
                _editing = true;
            rebuild();
            status(QStringLiteral("Profile saved"), int(ClinicalStatusTone::success));
            Q_EMIT saveFinished(true);
        });
}

// ---------------------------------------------------------------------------------------------
// Photo

void DoctorSetupScreen::showImagePicker()
{
    // "Remove photo" is added below only when there is a photo to remove.
    QList<ClinicalSheetAction> actions{{QStringLiteral("gallery"), QStringLiteral("Choose from gallery"),
                                        QStringLiteral("Select an existing image."), ClinicalIcon::person,
                                        ClinicalStatusTone::neutral}};
    if (_photoPath)
        actions.append({QStringLiteral("remove"), QStringLiteral("Remove photo"),
                        QStringLiteral("The saved profile will use the default avatar."), ClinicalIcon::close,
                        ClinicalStatusTone::danger});
    QPointer<DoctorSetupScreen> self(this);
    showClinicalActionSheet(this, QStringLiteral("Profile photo"), QStringLiteral("Choose a clear clinic profile image."), actions,
                            [self](std::optional<QVariant> value) {
                                // No value means the sheet was closed without a choice. Otherwise
                                // "remove" is told apart by its id, and the only other id,
                                // "gallery", opens the file dialog.
                                if (!self || !value)
                                    return;
                                if (value->toString() == u"remove")
                                    self->removePhoto();
                                else
                                    self->pickImage();
                            });
}

// Changes the page only. The saved profile keeps its photo until Save profile, and Cancel brings
// it back; no file is deleted here.
void DoctorSetupScreen::removePhoto()
{
    _photoPath.reset();
    rebuild();
}

void DoctorSetupScreen::pickImage()
{
    // The dialog runs first and on the UI side; the task that reads, scales and writes the picture
    // starts only once a file has been chosen.
    const QString chosen = _options.pickImage ? _options.pickImage(this) : QString();
    if (chosen.isEmpty())
        return;
    const SettingsEnvironment env = _options.environment;
    UiTask::run(
        this,
        [env, chosen] {
            if (!env.clinicalDataRoot)
                throw StateError(QStringLiteral("clinical_data_root_unavailable"));
            // The time comes from the environment's clock when it has one. It decides the file
            // name in storePhoto().
            const Instant now = env.clock ? env.clock->now() : Clock::system().now();
            return storePhoto(chosen, env.clinicalDataRoot(), now);
        },
        [this](UiTask::Outcome<QString> outcome) {
            if (!outcome.ok()) {
                logLine(QStringLiteral("DoctorSetup: photo not added (") + HalvyraError::typeNameOf(outcome.failure) + u')');
                status(QStringLiteral("Could not add the profile photo. Please try again."), int(ClinicalStatusTone::danger));
                return;
            }
            // The copy is on disk by now, but the profile names it only after Save profile. After
            // a failure the previous photo stays, as this line is not reached.
            _photoPath = *outcome.value;
            rebuild();
        });
}

// ---------------------------------------------------------------------------------------------
// Signature

void DoctorSetupScreen::pickSignature()
{
    // One signature change at a time: adding and removing share this flag, and it is tested before
    // the file dialog opens.
    if (_signatureBusy)
        return;
    const QString chosen = _options.pickSignature ? _options.pickSignature(this) : QString();
    if (chosen.isEmpty())
        return;
    const SettingsEnvironment env = _options.environment;
    _signatureBusy = true;
    rebuild();
    UiTask::run(
        this,
        [env, chosen] {
            // Both functions are required before anything is filed, so a signature is not stored
            // that could not then be shown.
            if (!env.fileDoctorSignature || !env.readDoctorSignature)
                throw StateError(QStringLiteral("doctor_signature_store_unavailable"));
            // Files the picture, then reads it back, so the card shows what the store holds and
            // not the file that was chosen.
            env.fileDoctorSignature(chosen);
            return env.readDoctorSignature();
        },
        [this](UiTask::Outcome<std::optional<QImage>> outcome) {
            _signatureBusy = false;
            if (!outcome.ok()) {
                logLine(QStringLiteral("DoctorSetup: signature not filed (") + HalvyraError::typeNameOf(outcome.failure) + u')');
                bool needsRegistration = false;
                try {
                    // Throwing the stored failure again is the way to get at its type and message.
                    // Just the StateError with this code gets the advice to save name and
                    // registration number first; everything else ends in the general message.
                    std::rethrow_exception(outcome.failure);
                } catch (const StateError& e) {
                    needsRegistration = e.message() == QLatin1String("doctor_signature_needs_registration");
                } catch (...) {
                }
                rebuild();
                status(needsRegistration
                           ? QStringLiteral("A signature has to name who signed. Save your name and medical council "
                                            "registration number in this profile first, then add the signature.")
                           : QStringLiteral("Could not add the signature. Choose a PNG or JPEG picture of it and try again."),
                       int(ClinicalStatusTone::danger));
                Q_EMIT signatureFinished(false);
                return;
            }
            _signature = *outcome.value;
            rebuild();
            status(QStringLiteral("Signature saved. New prescriptions and certificates will carry it."),
                   int(ClinicalStatusTone::success));
            Q_EMIT signatureFinished(true);
        });
}

void DoctorSetupScreen::removeSignature()
{
    // Does nothing while another signature change runs, or when there is no signature to remove.
    if (_signatureBusy || !_signature)
        return;
    const SettingsEnvironment env = _options.environment;
    _signatureBusy = true;
    rebuild();
    UiTask::run(
        this,
        [env] {
            if (!env.removeDoctorSignature)
                throw StateError(QStringLiteral("doctor_signature_store_unavailable"));
            env.removeDoctorSignature();
            // The result step looks only at success or failure; the value is there because the
            // outcome carries one.
            return true;
        },
        [this](UiTask::Outcome<bool> outcome) {
            _signatureBusy = false;
            if (!outcome.ok()) {
                logLine(QStringLiteral("DoctorSetup: signature not removed (") + HalvyraError::typeNameOf(outcome.failure) + u')');
                rebuild();
                status(QStringLiteral("Could not remove the signature. Please try again."), int(ClinicalStatusTone::danger));
                Q_EMIT signatureFinished(false);
                return;
            }
            // Cleared only after the store has removed it. After a failure the card goes on
            // showing the signature that is still in use.
            _signature.reset();
            rebuild();
            status(QStringLiteral("Signature removed. New prescriptions and certificates keep a line to sign by hand."),
                   int(ClinicalStatusTone::success));
            Q_EMIT signatureFinished(true);
        });
}

// ---------------------------------------------------------------------------------------------
// Share

void DoctorSetupScreen::confirmShare()
{
    // The profile is copied when the dialog opens, and that copy is what gets shared. If a change
    // of rights empties _loadedProfile while the question is open, the text is still the one the
    // user was asked about.
    const DoctorProfile profile = _loadedProfile.value_or(DoctorProfile());
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    auto* share = new ClinicalButton(QStringLiteral("Share now"), ClinicalButtonVariant::primary);
    share->setIcon(ClinicalIcon::send);
    share->setObjectName(QStringLiteral("doctor-share-now"));
    QPointer<DoctorSetupScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Share doctor profile"), ClinicalDialogKind::confirmation, {cancel, share},
        QStringLiteral("This opens the device share sheet with the clinic profile and any saved profile photo. Review the "
                       "destination before sending."),
        nullptr, [self, profile](std::optional<QVariant> result) {
            // Sharing needs an explicit true from "Share now". Cancel gives false, and closing the
            // dialog in another way may give no result at all; neither shares anything.
            if (self && result && result->toBool())
                self->shareProfile(profile);
        });
    if (dialog) {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        share->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    }
}

void DoctorSetupScreen::shareProfile(const DoctorProfile& profile)
{
    // This desktop has no share sheet: the text goes to the clipboard, the photo where the
    // user chooses to save it.
    const QString text = WhatsAppRecallService::generateDoctorProfileMessage(profile);
    bool ok = _options.copyText && _options.copyText(text);
    // The photo is offered only after the text has been copied, and only if its file is on this
    // device. A missing photo file does not make the sharing fail.
    if (ok && _photoPath && QFileInfo::exists(*_photoPath)) {
        const QString destination = _options.choosePhotoDestination(this, QFileInfo(*_photoPath).fileName());
        // Cancelling the choice of a destination leaves ok true: the text is already on the
        // clipboard, so the profile still counts as shared, without a photo.
        if (!destination.isEmpty()) {
            QFile::remove(destination);
            ok = QFile::copy(*_photoPath, destination);
        }
    }
    if (!ok) {
        status(QStringLiteral("Could not open the share sheet. Please try again."), int(ClinicalStatusTone::danger));
        return;
    }
    status(QStringLiteral("Profile copied. Paste it into the chat you choose."), int(ClinicalStatusTone::success));
}

// ---------------------------------------------------------------------------------------------
// Page

QWidget* DoctorSetupScreen::mediaSection(bool editing)
{
    // The picture needs the file itself, while the wording and the button go by the path alone. A
    // photo that is recorded but has no file here shows the person icon together with "Change
    // profile photo".
    const bool hasPhoto = _photoPath && QFileInfo::exists(*_photoPath);
    auto* avatar = new QLabel;
    avatar->setFixedSize(84, 84);
    avatar->setObjectName(QStringLiteral("doctor-photo-avatar"));
    if (hasPhoto) {
        QPixmap photo(*_photoPath);
        // Scaled to fill the square, not to fit in it: 800 x 600 becomes 112 x 84, and the part
        // beyond the 84 pixels of the label is not drawn.
        avatar->setPixmap(photo.scaled(84, 84, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
    } else {
        auto* icon = new ClinicalIconView(ClinicalIcon::person, 42, [](const ClinicalColors& c) { return c.inkMuted; }, avatar);
        // Centres the icon by hand, as it is a plain child without a layout: (84 - 42) / 2 = 21.
        icon->move(21, 21);
    }
    QList<QWidget*> texts{ShellWidgets::text(QStringLiteral("Doctor profile photo"), ShellWidgets::Role::label),
                          ShellWidgets::text(_photoPath ? QStringLiteral("A saved photo will be used on supported shared materials.")
                                                        : QStringLiteral("No photo saved. The default doctor avatar will be used."),
                                             ShellWidgets::Role::muted)};
    QList<QWidget*> row{avatar, ShellWidgets::column(texts, 4)};
    // The photo button belongs to the form, because a new photo needs Save profile to take effect.
    // The signature card below has its buttons in both modes, since they act at once.
    if (editing) {
        auto* button = new ClinicalButton(_photoPath ? QStringLiteral("Change profile photo") : QStringLiteral("Add profile photo"),
                                          ClinicalButtonVariant::secondary, [this] { showImagePicker(); });
        button->setObjectName(QStringLiteral("doctor-photo-button"));
        row.append(button);
    }
    auto* card = new ClinicalCard(ShellWidgets::row(row, 16));
    return ShellWidgets::column({card, signatureCard()}, 16);
}

QWidget* DoctorSetupScreen::signatureCard()
{
    // The picture on white, as it will stand on the paper.
    auto* preview = new QLabel;
    preview->setObjectName(QStringLiteral("doctor-signature-preview"));
    preview->setFixedSize(240, 84);
    preview->setAlignment(Qt::AlignCenter);
    preview->setStyleSheet(QStringLiteral("background: white; border: 1px solid #C4C1D2; border-radius: 8px;"));
    // 228 x 72 inside the 240 x 84 label leaves 6 pixels on each side for the border and rounded
    // corners. Proportions are kept, so a 600 x 200 picture is shown at 216 x 72.
    if (_signature && !_signature->isNull())
        preview->setPixmap(QPixmap::fromImage(_signature->scaled(228, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    preview->setAccessibleName(_signature ? QStringLiteral("The saved signature") : QStringLiteral("No signature saved"));
    QList<QWidget*> texts{
        ShellWidgets::text(QStringLiteral("Doctor's signature"), ShellWidgets::Role::label),
        ShellWidgets::text(_signature ? QStringLiteral("Printed above the signature line of new prescriptions and certificates.")
                                      : QStringLiteral("No signature saved. New prescriptions and certificates keep a "
                                                       "line to sign by hand."),
                           ShellWidgets::Role::muted)};
    QList<QWidget*> buttons;
    auto* choose = new ClinicalButton(_signature ? QStringLiteral("Change signature") : QStringLiteral("Add signature"),
                                      ClinicalButtonVariant::secondary, [this] { pickSignature(); });
    choose->setObjectName(QStringLiteral("doctor-signature-button"));
    choose->setBusyLabel(QStringLiteral("Saving signature"));
    // pickSignature() and removeSignature() set the flag and call rebuild(), so the card built
    // here shows the busy state, and the one built after the result clears it.
    choose->setBusy(_signatureBusy);
    buttons.append(choose);
    if (_signature) {
        auto* remove = new ClinicalButton(QStringLiteral("Remove signature"), ClinicalButtonVariant::quiet,
                                          [this] { removeSignature(); });
        remove->setObjectName(QStringLiteral("doctor-signature-remove"));
        remove->setEnabled(!_signatureBusy);
        buttons.append(remove);
    }
    texts.append(ShellWidgets::row(buttons, 12));
    auto* card = new ClinicalCard(ShellWidgets::row({preview, ShellWidgets::column(texts, 6)}, 16));
    card->setObjectName(QStringLiteral("doctor-signature-card"));
    return card;
}

// Reads from the profile it is given and not from _values, so typing that was never saved cannot
// show up here.
QWidget* DoctorSetupScreen::buildViewMode(const DoctorProfile& profile)
{
    QList<QWidget*> sections;
    for (const char* name : kSections) {
        const QString section = QString::fromUtf8(name);
        QWidget* child = nullptr;
        if (section == u"Media and documents") {
            child = mediaSection(false);
        } else {
            QList<QWidget*> rows;
            for (const FieldRule& rule : fields()) {
                if (QString::fromUtf8(rule.section) != section || !rule.viewLabel)
                    continue;
                QString value = TextUtils::trim(profile.value(rule.field));
                // An empty fee becomes the default text here, so the "Not set" below is used only
                // for the other fields.
                if (rule.check == C::fee)
                    value = formatFee(value);
                // The divider goes in ahead of each row but the first, so the card neither starts
                // nor ends with a line.
                if (!rows.isEmpty())
                    rows.append(new ClinicalDivider);
                auto* label = ShellWidgets::text(QString::fromUtf8(rule.viewLabel), ShellWidgets::Role::muted);
                label->setFixedWidth(190);
                auto* shownValue = ShellWidgets::text(value.isEmpty() ? QStringLiteral("Not set") : value,
                                                      value.isEmpty() ? ShellWidgets::Role::muted : ShellWidgets::Role::body);
                // The key is looked up by the number of the field, so the order of
                // DoctorProfile::keys() has to follow the Field enum. The form builds its object
                // names in the same way.
                shownValue->setObjectName(QStringLiteral("doctor-view-") + DoctorProfile::keys().at(int(rule.field)));
                rows.append(ShellWidgets::row({label, shownValue}, 16));
            }
            child = new ClinicalCard(ShellWidgets::column(rows, 8));
        }
        auto* group = new ClinicalSection(section, child);
        group->setDescription(section == u"Media and documents" ? kMediaDescription : viewDescription(section));
        sections.append(group);
    }
    return ShellWidgets::column(sections, 32);
}

// Ignores the profile it is given: the fields are filled from _values, which holds the loaded
// values or, after a rebuild, what the user has typed.
QWidget* DoctorSetupScreen::buildEditMode(const DoctorProfile&)
{
    QList<QWidget*> sections;
    for (const char* name : kSections) {
        const QString section = QString::fromUtf8(name);
        QWidget* child = nullptr;
        if (section == u"Media and documents") {
            child = mediaSection(true);
        } else {
            auto* grid = new QWidget;
            auto* layout = new QGridLayout(grid);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setHorizontalSpacing(16);
            layout->setVerticalSpacing(16);
            // Counts the fields of this section alone, not the rows of the whole table, so the
            // grid of each section starts at its first cell.
            int index = 0;
            for (const FieldRule& rule : fields()) {
                if (QString::fromUtf8(rule.section) != section)
                    continue;
                const QString label = QString::fromUtf8(rule.editLabel);
                ClinicalTextField* field = nullptr;
                switch (rule.kind) {
                case K::phone:
                    field = ClinicalTextField::phone(label, validatorFor(rule),
                                                     rule.field == F::whatsappNumber
                                                         ? QStringLiteral("Include the country code when used outside India.")
                                                         : QString());
                    break;
                case K::twoLines:
                    field = ClinicalTextField::multiline(label, 2, 2);
                    break;
                case K::threeLines:
                    field = ClinicalTextField::multiline(label, 3, 3);
                    break;
                default:
                    field = new ClinicalTextField(label);
                    if (rule.kind == K::number)
                        field->setKeyboardType(ClinicalKeyboardType::number);
                    else if (rule.kind == K::url)
                        field->setKeyboardType(ClinicalKeyboardType::url);
                    field->setInputAction(ClinicalInputAction::next);
                    break;
                }
                // A phone field was given its validator when it was made above; the other kinds
                // get theirs here.
                if (rule.kind != K::phone)
                    field->setValidator(validatorFor(rule));
                field->setObjectName(QStringLiteral("doctor-field-") + DoctorProfile::keys().at(int(rule.field)));
                field->setText(_values.value(int(rule.field)));
                // The callback captures the plain number and not the rule, which is a reference
                // belonging to this loop.
                const int key = int(rule.field);
                // A field a save has marked is checked again as it is typed into, so the mark
                // goes once the field is right; an unmarked one waits for the next save.
                field->setOnChanged([this, key, field](const QString& text) {
                    _values.insert(key, text);
                    if (field->shownError())
                        field->validate();
                });
                _fields.insert(key, field);
                // Two to a row on a wide page.
                const bool wide = width() >= 600 || !isVisible();
                // On a wide page field 0 goes to row 0, column 0, field 1 to row 0, column 1, and
                // field 5 to row 2, column 1; on a narrow page each field has its own row. A
                // hidden screen counts as wide, because its width is not settled yet. The choice
                // is made when the form is built.
                layout->addWidget(field, wide ? index / 2 : index, wide ? index % 2 : 0);
                ++index;
            }
            child = new ClinicalCard(grid);
        }
        auto* group = new ClinicalSection(section, child);
        group->setDescription(section == u"Media and documents" ? kMediaDescription : editDescription(section));
        sections.append(group);
    }
    auto* save = new ClinicalButton(QStringLiteral("Save profile"), ClinicalButtonVariant::primary, [this] { saveProfile(); });
    save->setIcon(ClinicalIcon::save);
    save->setBusyLabel(QStringLiteral("Saving profile"));
    save->setBusy(_saving);
    save->setObjectName(QStringLiteral("doctor-save"));
    QList<QWidget*> bar;
    // Cancel leads to the read-only view, which rebuild() shows only for a complete profile.
    // Without one, pressing it would just bring the form back, so the button is left out.
    if (_loadedProfile && _loadedProfile->isComplete()) {
        auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet, [this] { cancelEdit(); });
        cancel->setObjectName(QStringLiteral("doctor-cancel"));
        cancel->setEnabled(!_saving);
        bar.append(cancel);
    }
    bar.append(save);
    sections.append(ShellWidgets::row(bar, 12));
    return ShellWidgets::column(sections, 32);
}

void DoctorSetupScreen::rebuild()
{
    // What was typed survives the rebuild of the form.
    for (auto it = _fields.constBegin(); it != _fields.constEnd(); ++it)
        _values.insert(it.key(), it.value()->text());
    // These widgets belong to the old content, which is deleted below. A pointer left in the map
    // would be read by the next rebuild() after its widget is gone.
    _fields.clear();
    QWidget* content = nullptr;
    // The header outlives the content, so it is emptied first and each branch sets only what it
    // needs. Otherwise the Share and Edit buttons of the view would still stand over the form or a
    // notice.
    _header->setEyebrow(QString());
    _header->setSubtitle(QString());
    _header->setStatus(nullptr);
    _header->setActions({});
    // The order of the branches matters: while loading, the access flag does not hold an answer
    // yet, and the profile is looked at only once access and the user's role allow it.
    if (_loading) {
        auto* state = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading doctor profile"));
        state->setMessage(QStringLiteral("Preparing clinic identity and contact settings."));
        state->setObjectName(QStringLiteral("doctor-loading"));
        _header->setTitle(QStringLiteral("Doctor profile"));
        content = state;
    } else if (!_adminAccess) {
        auto* state = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Administrator access required"));
        state->setMessage(QStringLiteral("Open doctor profile setup on an administrator device."));
        state->setObjectName(QStringLiteral("doctor-admin-required"));
        state->setMaximumWidth(760);
        _header->setTitle(QStringLiteral("Doctor profile"));
        content = state;
    } else if (const std::optional<ClinicUser> user = ClinicUserStore::shared().current();
               user && user->role == ClinicRole::assistant) {
        // The profile names the doctor on every prescription and certificate: however this page
        // was reached, an assistant reads why it is not hers to change.
        auto* state = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("A doctor keeps this profile"));
        state->setMessage(QStringLiteral("The doctor profile names the doctor on every prescription and certificate. Ask a "
                                         "doctor to sign in on this device to change it."));
        state->setObjectName(QStringLiteral("doctor-doctor-required"));
        state->setMaximumWidth(760);
        _header->setTitle(QStringLiteral("Doctor profile"));
        content = state;
    } else {
        // With no loaded profile an empty one stands in; as long as that does not count as
        // complete, the form is shown.
        const DoctorProfile shown = _loadedProfile.value_or(DoctorProfile());
        _header->setEyebrow(QStringLiteral("CLINIC PROFILE"));
        if (!_editing && shown.isComplete()) {
            _header->setTitle(QStringLiteral("Doctor profile"));
            _header->setSubtitle(QStringLiteral("The identity patients see across clinic messages, bills, and prescriptions."));
            _header->setStatus(new ClinicalStatusChip(QStringLiteral("Ready to share"), ClinicalStatusTone::success));
            auto* share = new ClinicalButton(QStringLiteral("Share profile"), ClinicalButtonVariant::secondary, [this] { confirmShare(); });
            share->setIcon(ClinicalIcon::send);
            share->setObjectName(QStringLiteral("doctor-share"));
            auto* edit = new ClinicalButton(QStringLiteral("Edit profile"), ClinicalButtonVariant::primary, [this] { enterEditMode(); });
            edit->setIcon(ClinicalIcon::editNote);
            edit->setObjectName(QStringLiteral("doctor-edit"));
            _header->setActions({share, edit});
            content = buildViewMode(shown);
        } else {
            _header->setTitle(QStringLiteral("Edit doctor profile"));
            _header->setSubtitle(QStringLiteral("Keep patient-facing identity, contact, messaging, and fee details accurate."));
            _header->setStatus(new ClinicalStatusChip(QStringLiteral("Editing"), ClinicalStatusTone::warning));
            content = buildEditMode(shown);
        }
    }
    // Hidden at once but deleted later, because rebuild() often runs inside the click handler of a
    // button in this very content, such as Save profile or Add signature. Deleting it here would
    // destroy the button while its handler is still running.
    if (_content) {
        _bodyLayout->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    _content = content;
    _bodyLayout->addWidget(content);
    // On a page already in view the new content has to be shown explicitly to appear right away,
    // before the scaffold settles its scrolling. On a hidden page it appears together with its
    // parent.
    if (isVisible()) {
        content->show();
        _scaffold->settleScrolling();
    }
}
