/*
 * Builds a settings page that loads two message texts and an image path from the local database,
 * lets the user edit them, and writes them back on save. Work on the database and image files runs
 * in UiTask jobs that capture copies and never the page; the completion callbacks then change the
 * members and redraw. rebuild() throws the content away and builds it again from the members, so
 * each state change sets its flags first and calls rebuild() afterwards. Typed text survives
 * because captureDrafts() copies it out of the old fields before they go.
 */
#include "screens/messaging/refer_message_setup_screen.h"

#include "models/doctor_profile.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_service.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_sheet_action.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QFileDialog>
#include <QVBoxLayout>

namespace {

// save() writes an empty text here when no image is set, and load() treats empty and absent alike.
const QString kPhotoKey = QStringLiteral("refer_profile_photo");
const QString kEnglishKey = QStringLiteral("template_referral_en");
const QString kHindiKey = QStringLiteral("template_referral_hi");
// Read when the matching key above has no value. save() writes just the keys above, so after a
// save those answer first and these two are no longer consulted.
const QString kEarlierEnglishKey = QStringLiteral("refer_template_en");
const QString kEarlierHindiKey = QStringLiteral("refer_template_hi");

void logLine(const QString& line) { DebugLog::print(QStringView(), line); }

}  // namespace

// Shown when neither the current nor the earlier key holds a value. A stored empty text counts as
// a value and does not bring the default back.
const QString ReferMessageSetupScreen::kDefaultEnglish =
    QStringLiteral("Thank you for trusting us. Please refer your friends and family!");
const QString ReferMessageSetupScreen::kDefaultHindi =
    QStringLiteral("हमपर भरोसा करने के लिए धन्यवाद। कृपया अपने दोस्तों और परिवार को रेफर करें!");

// Builds the fixed frame (header and scaffold) once; everything below the header is replaced by
// rebuild(). The load starts here, so a caller that needs the stored values has to wait for
// settled().
ReferMessageSetupScreen::ReferMessageSetupScreen(MessagingScreensEnvironment env, Options options, QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _options(std::move(options)),
      _files(QStringLiteral("refer_profile"), QStringLiteral("refer_photo"))
{
    setObjectName(QStringLiteral("refer-message-setup-screen"));
    // A chooser passed in through the options is kept; the file dialog fills in when there is
    // none.
    if (!_options.pickImage)
        _options.pickImage = [](QWidget* parent) {
            return QFileDialog::getOpenFileName(parent, QStringLiteral("Choose a referral image"), QString(),
                                                QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.bmp)"));
        };
    auto* body = new QWidget;
    _body = new QVBoxLayout(body);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(body);
    _header = new ClinicalPageHeader(QStringLiteral("Referral message setup"));
    _header->setEyebrow(QStringLiteral("MESSAGING SETTINGS"));
    _header->setSubtitle(QStringLiteral("Prepare respectful messages that make referrals easy for trusted patients."));
    _header->setShowBackControl(true);
    page->setHeader(_header);
    page->setMaxContentWidth(820);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    // _header and _body must exist by now, because rebuild() uses both without a null check.
    // _loading starts as true, so this first pass draws the loading view.
    rebuild();
    load();
}

ReferMessageSetupScreen::~ReferMessageSetupScreen()
{
    // A pick that was never saved goes with the page (a save in flight still needs it).
    if (!_saving)
        _files.discard(_image);
}

// Keeps text and tone for the getters and puts a new chip in the header. The header lies outside
// the content that rebuild() replaces, so a status stays visible across rebuilds.
void ReferMessageSetupScreen::setStatus(const QString& text, ClinicalStatusTone tone)
{
    _status = text;
    _tone = tone;
    // _chip is a QPointer: if the old chip has already been destroyed it reads as null, and the
    // check below skips it.
    QWidget* old = _chip;
    auto* chip = new ClinicalStatusChip(text, tone);
    chip->setObjectName(QStringLiteral("setup-status"));
    _header->setStatus(chip);
    _chip = chip;
    if (old)
        old->deleteLater();
}

// Copies the text of the live fields into the drafts. While the loading or error view is shown
// both pointers are null and the drafts stay as they are.
void ReferMessageSetupScreen::captureDrafts()
{
    if (_englishField)
        _english = _englishField->text();
    if (_hindiField)
        _hindi = _hindiField->text();
}

// Reads the settings in a task and fills the page from the result; also the action of "Try again"
// in the error view.
void ReferMessageSetupScreen::load()
{
    _loading = true;
    _failed = false;
    // This pass also sets the field pointers to null. Without it the rebuild() after the load
    // would capture the old field texts over the values just loaded.
    rebuild();
    struct Loaded {
        std::optional<QString> image;
        std::optional<QString> english;
        std::optional<QString> hindi;
    };
    LocalDbService* db = _env.db;
    UiTask::run(
        this,
        [db] {
            // Throwing turns a missing database into an ordinary failed load, which ends in the
            // error view with its retry button.
            if (!db)
                throw StateError(QStringLiteral("Local database is unavailable."));
            Loaded loaded;
            loaded.image = db->getSetting(kPhotoKey);
            loaded.english = db->getSetting(kEnglishKey);
            if (!loaded.english)
                loaded.english = db->getSetting(kEarlierEnglishKey);
            loaded.hindi = db->getSetting(kHindiKey);
            if (!loaded.hindi)
                loaded.hindi = db->getSetting(kEarlierHindiKey);
            // No stored image, or an empty one, falls back to the doctor's profile photo. A
            // removal that was saved as empty text therefore shows that photo at the next load.
            if (!loaded.image || loaded.image->isEmpty()) {
                loaded.image.reset();
                const QString relative = TextUtils::trim(db->getDoctorProfile().profileImagePath());
                if (!relative.isEmpty())
                    loaded.image = db->toLocalPath(relative);
                // An empty path becomes nullopt, since the rest of the page takes a set _image to
                // mean that there is an image to show, remove or commit.
                if (loaded.image && loaded.image->isEmpty())
                    loaded.image.reset();
            }
            return loaded;
        },
        [this](UiTask::Outcome<Loaded> outcome) {
            // Cleared before either rebuild() below, which would otherwise draw the loading view
            // again.
            _loading = false;
            if (!outcome.ok()) {
                logLine(QStringLiteral("Referral setup load failed: ") + HalvyraError::typeNameOf(outcome.failure));
                _failed = true;
                rebuild();
                Q_EMIT settled();
                return;
            }
            _image = outcome.value->image;
            _english = outcome.value->english.value_or(kDefaultEnglish);
            _hindi = outcome.value->hindi.value_or(kDefaultHindi);
            rebuild();
            Q_EMIT settled();
        });
}

void ReferMessageSetupScreen::showImageActions()
{
    if (_loading || _failed)
        return;
    // The desktop has no camera picker: the gallery, and removal while an image is set.
    QList<ClinicalSheetAction> actions{{QStringLiteral("gallery"), QStringLiteral("Choose from gallery"), QString(),
                                        ClinicalIcon::add, ClinicalStatusTone::neutral}};
    // Offered for whatever _image holds: a pick, a stored image or the profile photo from the
    // fallback.
    if (_image)
        actions.append({QStringLiteral("remove"), QStringLiteral("Remove photo"), QString(), ClinicalIcon::deleteOutline,
                        ClinicalStatusTone::danger});
    // The sheet answers later, when the page may be gone; the QPointer then reads as null and the
    // callback returns.
    QPointer<ReferMessageSetupScreen> self(this);
    showClinicalActionSheet(this, QStringLiteral("Referral image"), QStringLiteral("Choose a professional image patients will recognise."),
                            actions, [self](std::optional<QVariant> value) {
                                if (!self || !value)
                                    return;
                                // Any answer other than "remove" opens the chooser, so a further
                                // action in the list needs a branch of its own here.
                                if (value->toString() == u"remove")
                                    self->removeImage();
                                else
                                    self->pickImage();
                            });
}

void ReferMessageSetupScreen::removeImage()
{
    // Only on the screen: "Save setup" then stores the empty text.
    _files.discard(_image);
    // Has to follow the discard, which takes the path from _image.
    _image.reset();
    rebuild();
}

// Asks for a file and stages it in a task; _image changes once staging has succeeded, so a failed
// pick leaves the earlier image in place. A cancelled chooser returns early, without a status and
// without settled().
void ReferMessageSetupScreen::pickImage()
{
    const QString chosen = _options.pickImage ? _options.pickImage(this) : QString();
    if (chosen.isEmpty())
        return;
    LocalDbService* db = _env.db;
    // A copy for the task, which can then run without reading members of the page.
    const MessageSetupImage files = _files;
    UiTask::run(
        this,
        [db, files, chosen] {
            if (!db)
                throw StateError(QStringLiteral("Local database is unavailable."));
            return files.stagePick(chosen, db->clinicalDataRoot().resolveClinicalDataRoot());
        },
        [this](UiTask::Outcome<QString> outcome) {
            if (!outcome.ok()) {
                logLine(QStringLiteral("Failed to pick referral image: ") + HalvyraError::typeNameOf(outcome.failure));
                setStatus(QStringLiteral("The image could not be selected. Try again."), ClinicalStatusTone::danger);
                Q_EMIT settled();
                return;
            }
            // A second pick before saving replaces the first.
            if (_image != *outcome.value)
                _files.discard(_image);
            // Holds the staged path, not the chosen one. The settings are untouched until save().
            _image = *outcome.value;
            setStatus(QStringLiteral("Referral image selected"), ClinicalStatusTone::success);
            rebuild();
            Q_EMIT settled();
        });
}

// Accepts "en" and "hi" and ignores other values. The rebuild captures the typed text first, so
// the new preview shows unsaved edits.
void ReferMessageSetupScreen::setPreviewLanguage(const QString& language)
{
    if (language != u"en" && language != u"hi")
        return;
    _language = language;
    rebuild();
}

// Validates both texts, then commits the image and writes the settings in a task. Does nothing
// during a load, after a failed load or while another save runs; those calls emit no settled().
void ReferMessageSetupScreen::save()
{
    if (_loading || _failed || _saving)
        return;
    captureDrafts();
    // The trimmed copies are checked and stored, while the drafts keep their spaces: "  Hello " is
    // saved as "Hello" but stays as typed in the field.
    const QString english = TextUtils::trim(_english);
    const QString hindi = TextUtils::trim(_hindi);
    // One blank text stops the whole save before anything is written, the image included.
    if (english.isEmpty() || hindi.isEmpty()) {
        setStatus(QStringLiteral("Enter both English and Hindi referral messages"), ClinicalStatusTone::danger);
        return;
    }
    // Set before the rebuild so that the new save button is drawn busy. It also tells the
    // destructor to leave the picked file alone, as the task still needs it.
    _saving = true;
    rebuild();
    struct Saved {
        std::optional<QString> image;
        bool imageInPlace = false;
        std::exception_ptr failure;
    };
    LocalDbService* db = _env.db;
    const MessageSetupImage files = _files;
    const std::optional<QString> image = _image;
    UiTask::run(
        this,
        [db, files, image, english, hindi] {
            // Declared outside the try block so that what was reached before an exception still
            // gets back to the page, along with the exception itself.
            Saved saved;
            try {
                if (!db)
                    throw StateError(QStringLiteral("Local database is unavailable."));
                // Commit comes first because the setting must hold the path it returns. If it
                // throws, no setting has been written and imageInPlace stays false.
                saved.image = image ? std::optional<QString>(files.commit(*image)) : std::nullopt;
                saved.imageInPlace = true;
                db->saveSetting(kPhotoKey, saved.image.value_or(QString()));
                db->saveSetting(kEnglishKey, english);
                db->saveSetting(kHindiKey, hindi);
            } catch (...) {
                saved.failure = std::current_exception();
            }
            return saved;
        },
        [this](UiTask::Outcome<Saved> outcome) {
            _saving = false;
            // The task catches its own exceptions, so a missing value means that the task itself
            // failed; that failure is then handled like one from inside it.
            const Saved saved = outcome.value.value_or(Saved{std::nullopt, false, outcome.failure});
            // Applies even when a later settings write failed: the image is already committed, so
            // the page must go on with the committed path instead of the staged one.
            if (saved.imageInPlace)
                _image = saved.image;
            if (saved.failure) {
                const QString type = HalvyraError::typeNameOf(saved.failure);
                logLine(QStringLiteral("Referral setup save failed: ") + type);
                setStatus(QStringLiteral("These referral messages were not saved (") + type + QStringLiteral("). Try again."),
                          ClinicalStatusTone::danger);
            } else {
                setStatus(QStringLiteral("Referral message setup saved"), ClinicalStatusTone::success);
            }
            rebuild();
            Q_EMIT settled();
        });
}

QWidget* ReferMessageSetupScreen::imageCard()
{
    QList<QWidget*> texts{ShellWidgets::text(QStringLiteral("Referral image"), ShellWidgets::Role::label),
                          ShellWidgets::text(QStringLiteral("Optional image included with referral outreach."), ShellWidgets::Role::muted)};
    auto* choose = new ClinicalButton(QStringLiteral("Choose image"), ClinicalButtonVariant::secondary, [this] { showImageActions(); });
    choose->setObjectName(QStringLiteral("setup-choose-image"));
    return new ClinicalCard(
        ShellWidgets::row({MessageSetupImage::preview(_image, ClinicalIcon::handshake), ShellWidgets::column(texts, 4), choose}, 16));
}

// Creates the two fields from the drafts and stores their pointers for captureDrafts(). Every call
// makes new widgets, so pointers to earlier fields must not be kept across a rebuild.
QWidget* ReferMessageSetupScreen::messageCard()
{
    _englishField = ClinicalTextField::multiline(QStringLiteral("English referral message"), 8, 4);
    _englishField->setObjectName(QStringLiteral("referral-english-field"));
    _englishField->setHelpText(QStringLiteral("Use simple language and one clear request."));
    _englishField->setText(_english);
    // Typing updates the draft alone. The preview is worked out when the card is built and follows
    // at the next rebuild, for example on a language change.
    _englishField->setOnChanged([this](const QString& text) { _english = text; });
    _hindiField = ClinicalTextField::multiline(QStringLiteral("Hindi referral message"), 8, 4);
    _hindiField->setObjectName(QStringLiteral("referral-hindi-field"));
    _hindiField->setHelpText(QStringLiteral("Keep the meaning aligned with the English version."));
    _hindiField->setText(_hindi);
    _hindiField->setOnChanged([this](const QString& text) { _hindi = text; });
    auto* language = new ClinicalChoiceField(QString(),
                                             {{QStringLiteral("en"), QStringLiteral("English preview"), QString(), ClinicalIcon::textFields},
                                              {QStringLiteral("hi"), QStringLiteral("Hindi preview"), QString(), ClinicalIcon::translate}},
                                             ClinicalChoicePresentation::segmented);
    language->setObjectName(QStringLiteral("referral-preview-language"));
    language->setValue(QVariant(_language));
    // This ends in a rebuild that removes the very field whose handler is running, which is why
    // rebuild() uses deleteLater() instead of deleting at once.
    language->setOnChanged([this](std::optional<QVariant> value) {
        if (value)
            setPreviewLanguage(value->toString());
    });
    _preview = TextUtils::trim(_language == u"hi" ? _hindi : _english);
    auto* preview = ShellWidgets::text(_preview.isEmpty() ? QStringLiteral("The selected language preview will appear here.") : _preview,
                                       ShellWidgets::Role::body);
    preview->setObjectName(QStringLiteral("setup-preview"));
    auto* saveButton = new ClinicalButton(QStringLiteral("Save setup"), ClinicalButtonVariant::primary, [this] { save(); });
    saveButton->setObjectName(QStringLiteral("setup-save"));
    saveButton->setBusy(_saving);
    return new ClinicalCard(ShellWidgets::column(
        {_englishField, _hindiField, language, new ClinicalCard(preview), ShellWidgets::row({saveButton}, 8)}, 14));
}

// Draws one of three views: loading, error, or the two cards. _loading is tested first and so wins
// over _failed.
void ReferMessageSetupScreen::rebuild()
{
    // The fields' texts are the drafts; a rebuild makes new fields from them.
    captureDrafts();
    if (_content) {
        // Off the page at once (its buttons may be running this very call): gone from every
        // search of the page, deleted when the event loop comes back.
        _content->hide();
        _content->setParent(nullptr);
        _content->deleteLater();
    }
    // The old fields are about to be deleted. The loading and error views create no new ones, so
    // stale pointers would be read by the next captureDrafts().
    _englishField = nullptr;
    _hindiField = nullptr;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    _header->setVisible(!_loading);
    if (_loading) {
        auto* view = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading referral setup"));
        view->setMessage(QStringLiteral("Preparing saved templates and campaign image."));
        view->setBoundedHeight(false);
        layout->addWidget(view);
    } else if (_failed) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Referral setup could not be loaded"));
        view->setMessage(QStringLiteral("Nothing was changed. Try again."));
        view->setPrimaryAction(new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary, [this] { load(); }));
        view->setBoundedHeight(false);
        layout->addWidget(view);
    } else {
        layout->addWidget(imageCard());
        layout->addWidget(messageCard());
    }
    // Takes up the spare height, so the cards or the state view stay at the top.
    layout->addStretch(1);
    _content = content;
    _body->addWidget(content, 1);
}
