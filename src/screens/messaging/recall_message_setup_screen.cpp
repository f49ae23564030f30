/*
 * Edits a recall message and an optional image as a draft, and writes them to the settings only on
 * save. Database and file work runs through UiTask on captured copies, and a second callback
 * brings the result back into the members and emits settled(). A change of state sets _loading,
 * _failed, _saving or _editing first and then calls rebuild(), which replaces the content below
 * the header to match. _image and _draft hold what is on the page, _savedImage and _savedMessage
 * what was last loaded or saved; cancelling copies the saved pair over the other, and sharing
 * reads the saved pair alone.
 */
#include "screens/messaging/recall_message_setup_screen.h"

#include "models/doctor_profile.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/whatsapp_launcher.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_sheet_action.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QVBoxLayout>

namespace {

const QString kPhotoKey = QStringLiteral("recall_profile_photo");
const QString kMessageKey = QStringLiteral("recall_message");
const QString kSubject = QStringLiteral("Appointment recall");

void logLine(const QString& line) { DebugLog::print(QStringView(), line); }

// Turns an empty stored text into no value. save() writes an empty photo setting when there is no
// image, and without this load() would take that for a path and never reach the doctor's photo.
std::optional<QString> nonEmpty(const std::optional<QString>& text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

}  // namespace

RecallMessageSetupScreen::RecallMessageSetupScreen(MessagingScreensEnvironment env, Options options, QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _options(std::move(options)),
      _files(QStringLiteral("recall_profile"), QStringLiteral("recall_photo"))
{
    setObjectName(QStringLiteral("recall-message-setup-screen"));
    if (!_options.pickImage)
        _options.pickImage = [](QWidget* parent) {
            return QFileDialog::getOpenFileName(parent, QStringLiteral("Choose a recall image"), QString(),
                                                QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.bmp)"));
        };
    if (!_options.share) {
        // Copied out of _env so that the stored function holds what it needs by itself and does
        // not capture the screen.
        const auto copy = _env.copyText;
        _options.share = [copy](QWidget* parent, const QString& text, const QString& subject, const QString& image) {
            // This desktop has no share sheet: the text goes to the clipboard, the image where the
            // user chooses to save it.
            if (!copy || !copy(text))
                return false;
            // Without an image the copied text is the whole share, so no dialog opens.
            if (image.isEmpty())
                return true;
            // The subject has no place in a clipboard text, so it serves as the title of the save
            // dialog, with the image's own file name suggested.
            const QString destination = QFileDialog::getSaveFileName(parent, subject, QFileInfo(image).fileName());
            // Cancelling the dialog still counts as shared, because the text is already on the
            // clipboard.
            if (destination.isEmpty())
                return true;
            // QFile::copy refuses to overwrite an existing file, so a destination the user picked
            // to replace has to be removed first.
            QFile::remove(destination);
            return QFile::copy(image, destination);
        };
    }
    auto* body = new QWidget;
    _body = new QVBoxLayout(body);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(body);
    _header = new ClinicalPageHeader(QStringLiteral("Recall message setup"));
    _header->setEyebrow(QStringLiteral("MESSAGING SETTINGS"));
    _header->setSubtitle(QStringLiteral("Create a warm, concise follow-up message for patients who are due to return."));
    _header->setShowBackControl(true);
    page->setHeader(_header);
    page->setMaxContentWidth(820);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    // _body and _header must exist by now: rebuild() uses both without a null check.
    rebuild();
    load();
}

RecallMessageSetupScreen::~RecallMessageSetupScreen()
{
    // A pick that was never saved goes with the page (a save in flight still needs it).
    if (!_saving)
        _files.discard(_image);
}

QString RecallMessageSetupScreen::shareText(const QString& message, const QString& bookingLink)
{
    return message + QStringLiteral("\n\nBook an appointment:\n") + bookingLink;
}

// Replaces the chip in the header. The chip lives outside _content, so a status set just before or
// after rebuild() stays visible until the next one replaces it.
void RecallMessageSetupScreen::setStatus(const QString& text, ClinicalStatusTone tone)
{
    _status = text;
    _tone = tone;
    QWidget* old = _chip;
    auto* chip = new ClinicalStatusChip(text, tone);
    chip->setObjectName(QStringLiteral("setup-status"));
    _header->setStatus(chip);
    _chip = chip;
    if (old)
        old->deleteLater();
}

// ---------------------------------------------------------------------------------------------
// Load

void RecallMessageSetupScreen::load()
{
    // Both flags are set before rebuild(), which then shows the loading view and drops the message
    // field. "Try again" on the error view comes through here too.
    _loading = true;
    _failed = false;
    rebuild();
    struct Loaded {
        std::optional<QString> image;
        std::optional<QString> message;
    };
    LocalDbService* db = _env.db;
    // The worker captures only the database pointer, never the screen. A missing database is
    // thrown as an error there, so it arrives in the second callback by the same route as a failed
    // read.
    UiTask::run(
        this,
        [db] {
            if (!db)
                throw StateError(QStringLiteral("Local database is unavailable."));
            Loaded loaded;
            loaded.image = nonEmpty(db->getSetting(kPhotoKey));
            loaded.message = db->getSetting(kMessageKey);
            // The profile keeps its photo as a relative path, so it goes through toLocalPath()
            // before use. A blank profile path leaves the image unset.
            if (!loaded.image) {
                const QString relative = TextUtils::trim(db->getDoctorProfile().profileImagePath());
                if (!relative.isEmpty())
                    loaded.image = nonEmpty(db->toLocalPath(relative));
            }
            return loaded;
        },
        [this](UiTask::Outcome<Loaded> outcome) {
            _loading = false;
            if (!outcome.ok()) {
                logLine(QStringLiteral("Recall setup load failed: ") + HalvyraError::typeNameOf(outcome.failure));
                // The members keep their earlier values here, but _failed puts the error view in
                // place of the cards and makes startEditing() do nothing until a load succeeds.
                _failed = true;
                rebuild();
                Q_EMIT settled();
                return;
            }
            _image = outcome.value->image;
            // The doctor's photo, when it stood in for a missing image, lands here as well. It
            // then counts as unchanged for removeImage() and cancelEdit(), yet the next save
            // commits it and stores its path as the recall image.
            _savedImage = outcome.value->image;
            // This value survives the rebuild() below because the loading view has no message
            // field; with a field still in place, rebuild() would copy its old text back over the
            // draft.
            _draft = outcome.value->message.value_or(QString());
            _savedMessage = _draft;
            // With no stored message there is nothing to view, so the page opens straight in
            // editing.
            _editing = _draft.isEmpty();
            rebuild();
            Q_EMIT settled();
        });
}

// ---------------------------------------------------------------------------------------------
// Editing

void RecallMessageSetupScreen::startEditing()
{
    // There is no reliable saved state to edit until a load has succeeded.
    if (_loading || _failed)
        return;
    _editing = true;
    rebuild();
}

void RecallMessageSetupScreen::showImageActions()
{
    if (!_editing)
        return;
    QList<ClinicalSheetAction> actions{{QStringLiteral("gallery"), QStringLiteral("Choose from gallery"), QString(),
                                        ClinicalIcon::add, ClinicalStatusTone::neutral}};
    // Removal is offered only when there is an image on the page, whether a saved one or a fresh
    // pick.
    if (_image)
        actions.append({QStringLiteral("remove"), QStringLiteral("Remove photo"), QString(), ClinicalIcon::deleteOutline,
                        ClinicalStatusTone::danger});
    // The sheet answers later, when the screen may already be gone; the QPointer is then null and
    // the answer is dropped. An answer without a value means that nothing was chosen.
    QPointer<RecallMessageSetupScreen> self(this);
    showClinicalActionSheet(this, QStringLiteral("Recall image"), QStringLiteral("Choose a clear, professional clinic or doctor image."),
                            actions, [self](std::optional<QVariant> value) {
                                if (!self || !value)
                                    return;
                                if (value->toString() == u"remove")
                                    self->removeImage();
                                else
                                    self->pickImage();
                            });
}

void RecallMessageSetupScreen::removeImage()
{
    // Only on the screen: "Save setup" then stores the empty text.
    if (_image != _savedImage)
        _files.discard(_image);
    // _savedImage is left alone, so cancelEdit() can still bring the stored image back.
    _image.reset();
    rebuild();
}

void RecallMessageSetupScreen::pickImage()
{
    const QString chosen = _options.pickImage ? _options.pickImage(this) : QString();
    if (chosen.isEmpty())
        return;
    LocalDbService* db = _env.db;
    // The worker gets its own copy of the file helper, as it must not touch the screen's members.
    // It stages the chosen file under the clinical data root, and only the staged path comes back.
    const MessageSetupImage files = _files;
    UiTask::run(
        this,
        [db, files, chosen] {
            if (!db)
                throw StateError(QStringLiteral("Local database is unavailable."));
            return files.stagePick(chosen, db->clinicalDataRoot().resolveClinicalDataRoot());
        },
        [this](UiTask::Outcome<QString> outcome) {
            // A failed pick changes the status alone: the image shown before stays in place.
            if (!outcome.ok()) {
                logLine(QStringLiteral("Failed to pick recall image: ") + HalvyraError::typeNameOf(outcome.failure));
                setStatus(QStringLiteral("The image could not be selected. Try again."), ClinicalStatusTone::danger);
                Q_EMIT settled();
                return;
            }
            // Only _image moves to the staged path. It now differs from _savedImage, which is how
            // removeImage() and cancelEdit() know that there is a pick to discard.
            _image = *outcome.value;
            setStatus(QStringLiteral("Recall image selected"), ClinicalStatusTone::success);
            rebuild();
            Q_EMIT settled();
        });
}

void RecallMessageSetupScreen::save()
{
    // A second press while a save runs does nothing, so two saves never write the same settings at
    // once.
    if (!_editing || _saving)
        return;
    if (_field)
        _draft = _field->text();
    // The trimmed text is what gets checked and stored: "  See you soon \n" is saved as "See you
    // soon", and a message of spaces alone is refused before anything is written.
    const QString message = TextUtils::trim(_draft);
    if (message.isEmpty()) {
        setStatus(QStringLiteral("Enter a recall message before saving"), ClinicalStatusTone::danger);
        return;
    }
    _saving = true;
    rebuild();
    // Carries a partial result. The image may be committed and a settings write fail afterwards,
    // and the screen has to learn of both.
    struct Saved {
        std::optional<QString> image;  // the stored path once the picture is in place
        bool imageInPlace = false;
        std::exception_ptr failure;
    };
    LocalDbService* db = _env.db;
    const MessageSetupImage files = _files;
    const std::optional<QString> image = _image;
    UiTask::run(
        this,
        [db, files, image, message] {
            Saved saved;
            // Exceptions are caught here instead of being left to UiTask, because a plain failed
            // outcome would lose imageInPlace and the committed path.
            try {
                if (!db)
                    throw StateError(QStringLiteral("Local database is unavailable."));
                // The file is committed before its path is stored, so the photo setting is not
                // written when the commit fails. No image gives an empty setting, which load()
                // reads as none.
                saved.image = image ? std::optional<QString>(files.commit(*image)) : std::nullopt;
                saved.imageInPlace = true;
                db->saveSetting(kPhotoKey, saved.image.value_or(QString()));
                db->saveSetting(kMessageKey, message);
            } catch (...) {
                saved.failure = std::current_exception();
            }
            return saved;
        },
        [this, message](UiTask::Outcome<Saved> outcome) {
            _saving = false;
            // An outcome without a value becomes a Saved holding only the failure, so the code
            // below has one case to handle.
            const Saved saved = outcome.value.value_or(Saved{std::nullopt, false, outcome.failure});
            // Applied even when a settings write failed: the picture is then at its stored path,
            // and a retry has to start from there and not from the earlier pick.
            if (saved.imageInPlace)
                _image = saved.image;
            if (saved.failure) {
                const QString type = HalvyraError::typeNameOf(saved.failure);
                logLine(QStringLiteral("Recall setup save failed: ") + type);
                setStatus(QStringLiteral("This recall message was not saved (") + type + QStringLiteral("). Try again."),
                          ClinicalStatusTone::danger);
                // _editing is still true, so the text stays in the field for another try and the
                // save button is no longer busy.
                rebuild();
                Q_EMIT settled();
                return;
            }
            // The saved pair moves only after both settings are written; until then Cancel returns
            // to the previous setup.
            _savedImage = _image;
            _savedMessage = message;
            _editing = false;
            setStatus(QStringLiteral("Recall message setup saved"), ClinicalStatusTone::success);
            rebuild();
            Q_EMIT settled();
        });
}

void RecallMessageSetupScreen::cancelEdit()
{
    // Without a saved message there is no earlier setup to go back to, so a first setup stays in
    // editing.
    if (!_editing || _saving || _savedMessage.isEmpty())
        return;
    if (_image != _savedImage)
        _files.discard(_image);
    _image = _savedImage;
    // rebuild() begins by copying the field into _draft. Resetting _draft alone would be undone
    // there, and the abandoned text would come back.
    if (_field)
        _field->setText(_savedMessage);
    _draft = _savedMessage;
    _editing = false;
    setStatus(QStringLiteral("Changes discarded"), ClinicalStatusTone::neutral);
    rebuild();
}

// ---------------------------------------------------------------------------------------------
// Share

void RecallMessageSetupScreen::sharePreview()
{
    // Shares the saved message, not the draft, so unsaved typing never goes out.
    if (_savedMessage.isEmpty())
        return;
    LocalDbService* db = _env.db;
    const auto launcher = _env.launcher;
    UiTask::run(
        this,
        [db, launcher] {
            // The number is read from the profile on each share, so the link follows a number
            // changed since the page was loaded.
            if (!db)
                throw StateError(QStringLiteral("Local database is unavailable."));
            const QString phone = db->getDoctorProfile().whatsappNumber();
            return launcher().bookingLink(phone);
        },
        [this](UiTask::Outcome<QString> outcome) {
            bool shared = false;
            QString failure;
            if (outcome.ok()) {
                const QString text = shareText(_savedMessage, *outcome.value);
                // A stored path whose file has gone is treated as no image, and the text is shared
                // alone.
                const QString image = _savedImage && QFileInfo::exists(*_savedImage) ? *_savedImage : QString();
                // The share function runs on the UI thread, since the default one opens a dialog.
                // A throw from it is turned into a failed share, so the status is still set and
                // settled() still emitted.
                try {
                    shared = _options.share(this, text, kSubject, image);
                    // Read only when share returned false without throwing; after a success the
                    // text is ignored.
                    failure = QStringLiteral("share_not_completed");
                } catch (...) {
                    failure = HalvyraError::typeNameOf(std::current_exception());
                }
            } else {
                failure = HalvyraError::typeNameOf(outcome.failure);
            }
            if (!shared) {
                logLine(QStringLiteral("Recall share failed: ") + failure);
                setStatus(QStringLiteral("The recall preview could not be shared"), ClinicalStatusTone::danger);
            } else {
                setStatus(QStringLiteral("Recall preview copied. Paste it into the chat you choose."), ClinicalStatusTone::success);
            }
            Q_EMIT settled();
        });
}

// ---------------------------------------------------------------------------------------------
// Page

QWidget* RecallMessageSetupScreen::imageCard()
{
    QList<QWidget*> texts{ShellWidgets::text(QStringLiteral("Campaign image"), ShellWidgets::Role::label),
                          ShellWidgets::text(QStringLiteral("Optional. Use a recognisable clinic or doctor photo."),
                                             ShellWidgets::Role::muted)};
    QList<QWidget*> row{MessageSetupImage::preview(_image, ClinicalIcon::localHospital), ShellWidgets::column(texts, 4)};
    if (_editing) {
        auto* choose = new ClinicalButton(QStringLiteral("Choose image"), ClinicalButtonVariant::secondary, [this] { showImageActions(); });
        choose->setObjectName(QStringLiteral("setup-choose-image"));
        row.append(choose);
    }
    return new ClinicalCard(ShellWidgets::row(row, 16));
}

QWidget* RecallMessageSetupScreen::messageCard()
{
    // Each rebuild makes a new field, and _field must point at it so that the next rebuild(),
    // save() or cancelEdit() reads the text the user sees.
    _field = ClinicalTextField::multiline(QStringLiteral("Recall message"), 9, 5);
    _field->setObjectName(QStringLiteral("recall-message-field"));
    _field->setHelpText(QStringLiteral("Keep it personal and avoid sensitive clinical details."));
    _field->setText(_draft);
    _field->setReadOnly(!_editing);
    _field->setOnChanged([this](const QString& text) { _draft = text; });
    // Taken from the draft as it stands at this rebuild. Typing updates _draft only, so the
    // preview follows at the next rebuild.
    _preview = TextUtils::trim(_draft);
    auto* preview = ShellWidgets::text(_preview.isEmpty() ? QStringLiteral("Your recall message preview will appear here.") : _preview,
                                       ShellWidgets::Role::body);
    preview->setObjectName(QStringLiteral("setup-preview"));
    auto* previewBox = new ClinicalCard(
        ShellWidgets::column({ShellWidgets::text(QStringLiteral("Patient preview"), ShellWidgets::Role::label), preview}, 6));
    QList<QWidget*> buttons;
    if (_editing) {
        auto* saveButton = new ClinicalButton(QStringLiteral("Save setup"), ClinicalButtonVariant::primary, [this] { save(); });
        saveButton->setObjectName(QStringLiteral("setup-save"));
        saveButton->setBusy(_saving);
        buttons.append(saveButton);
    } else {
        auto* edit = new ClinicalButton(QStringLiteral("Edit setup"), ClinicalButtonVariant::primary, [this] { startEditing(); });
        edit->setObjectName(QStringLiteral("setup-edit"));
        buttons.append(edit);
    }
    // Same condition as the guard in cancelEdit(), so the button never appears where it would do
    // nothing for lack of a saved message.
    if (_editing && !_savedMessage.isEmpty()) {
        auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary, [this] { cancelEdit(); });
        cancel->setObjectName(QStringLiteral("setup-cancel"));
        buttons.append(cancel);
    }
    if (!_savedMessage.isEmpty()) {
        auto* share = new ClinicalButton(QStringLiteral("Share preview"), ClinicalButtonVariant::secondary, [this] { sharePreview(); });
        share->setObjectName(QStringLiteral("setup-share"));
        buttons.append(share);
    }
    return new ClinicalCard(ShellWidgets::column({_field, previewBox, ShellWidgets::row(buttons, 8)}, 14));
}

void RecallMessageSetupScreen::rebuild()
{
    // The field's text is the draft; a rebuild makes a new field from it.
    if (_field)
        _draft = _field->text();
    if (_content) {
        // Off the page at once (its buttons may be running this very call): gone from every
        // search of the page, deleted when the event loop comes back.
        _content->hide();
        _content->setParent(nullptr);
        _content->deleteLater();
    }
    // The old field goes with the old content. The loading and error views make no new one, so the
    // pointer must be null for the checks elsewhere to hold.
    _field = nullptr;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    _header->setVisible(!_loading);
    if (_loading) {
        auto* view = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading recall setup"));
        view->setMessage(QStringLiteral("Preparing the saved image and message."));
        view->setBoundedHeight(false);
        layout->addWidget(view);
    } else if (_failed) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Recall setup could not be loaded"));
        view->setMessage(QStringLiteral("Nothing was changed. Try again."));
        view->setPrimaryAction(new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary, [this] { load(); }));
        view->setBoundedHeight(false);
        layout->addWidget(view);
    } else {
        layout->addWidget(imageCard());
        layout->addWidget(messageCard());
    }
    layout->addStretch(1);
    _content = content;
    _body->addWidget(content, 1);
}
