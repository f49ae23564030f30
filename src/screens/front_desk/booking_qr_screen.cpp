/*
 * Shows one of three pages from the screen's own state: a progress indicator, a request for the
 * clinic's number, or the poster and pasted-request actions. The constructor draws the first, then
 * a task reads the clinic profile, derives the link and has the page rebuilt. Saving runs as a
 * second task, with a flag that blocks both actions until it ends. A pasted message passes through
 * two dialogs, one to take the text and one to confirm the slot, and ends as a reply on the
 * clipboard.
 */
#include "screens/front_desk/booking_qr_screen.h"

#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/front_desk/booking_poster_pdf.h"
#include "screens/shell_widgets.h"
#include "services/appointments/booking_link.h"
#include "services/clinical_file_save.h"
#include "services/local_db/local_db_service.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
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

#include <QVBoxLayout>

namespace {

// Closes that dialog's own route. It does nothing when the dialog has already been destroyed or
// sits in no navigator, so a late press does no harm.
void closeDialog(const QPointer<ClinicalDialog>& d)
{
    if (d)
        if (auto* nav = ClinicalNavigator::of(d))
            nav->popRouteOf(d, std::nullopt);
}

}  // namespace

BookingQrScreen::BookingQrScreen(MessagingScreensEnvironment env, QWidget* parent) : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("booking-qr-screen"));
    auto* body = new QWidget;
    _bodyLayout = new QVBoxLayout(body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(body);
    auto* header = new ClinicalPageHeader(QStringLiteral("Requests by WhatsApp"));
    header->setEyebrow(QStringLiteral("Appointments"));
    header->setSubtitle(QStringLiteral("A poster patients scan. The request arrives in your ordinary WhatsApp and you read it "
                                       "\u2014 nothing here watches your inbox."));
    header->setShowBackControl(true);
    page->setHeader(header);
    page->setMaxContentWidth(760);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    // Nothing is loaded yet, so this first call puts up the progress indicator while the task
    // below runs.
    rebuild();

    // The task takes a copy of the pointer rather than reaching through the screen for it.
    LocalDbService* db = _env.db;
    UiTask::run(
        this,
        [db] {
            // Throwing here turns a missing or closed database into a failed outcome, handled by
            // the callback below.
            if (!db || !db->database())
                throw StateError(QStringLiteral("The clinic database is not open."));
            return db->getDoctorProfile();
        },
        [this](UiTask::Outcome<DoctorProfile> outcome) {
            if (outcome.ok())
                _profile = *outcome.value;
            // A blank profile stands in when none was read, so the lookups below need no separate
            // path.
            const DoctorProfile profile = _profile.value_or(DoctorProfile());
            const QString whatsapp = TextUtils::trim(profile.value(DoctorProfile::Field::whatsappNumber));
            // The WhatsApp number wins when it is more than spaces; otherwise the clinic's phone
            // number is used. A number of "  " therefore counts as missing.
            _link = BookingLink::forClinic(whatsapp.isEmpty() ? profile.value(DoctorProfile::Field::clinicPhone) : whatsapp);
            // Set whether or not the read succeeded, so the progress indicator gives way in both
            // cases.
            _loaded = true;
            rebuild();
            // Emitted after the rebuild, so a listener finds the new page already in place.
            Q_EMIT settled();
        });
}

// Replaces the whole content from `_loaded`, `_link` and `_saving`. Change those fields first and
// then call this, as the widgets copy the state when they are built and don't follow it
// afterwards.
void BookingQrScreen::rebuild()
{
    if (_content) {
        // Off the page at once (its buttons may be running this very call): gone from every
        // search of the page, deleted when the event loop comes back.
        _content->hide();
        _content->setParent(nullptr);
        _content->deleteLater();
    }
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    if (!_loaded) {
        layout->addWidget(new ClinicalProgress(QStringLiteral("Loading the clinic profile")), 0, Qt::AlignCenter);
    } else if (_link.isEmpty()) {
        auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Add the clinic's WhatsApp number first"));
        empty->setObjectName(QStringLiteral("booking-no-number"));
        empty->setBoundedHeight(false);
        empty->setMessage(QStringLiteral("The poster points at the number patients should message. Set it in the clinic profile."));
        empty->setIcon(ClinicalIcon::qrCode);
        layout->addWidget(empty);
    } else {
        auto* form = ShellWidgets::text(BookingLink::requestForm(), ShellWidgets::Role::body);
        form->setWrap(true);
        form->setSelectable(true);
        auto* chip = new ClinicalStatusChip(QStringLiteral("Read by a person, never parsed automatically"), ClinicalStatusTone::info);
        auto* sends = new ClinicalCard(ShellWidgets::column(
            {ShellWidgets::text(QStringLiteral("What the patient sends"), ShellWidgets::Role::label), form, chip}, 12));
        sends->setObjectName(QStringLiteral("booking-form-card"));
        layout->addWidget(sends);

        // While a save runs the button gets no handler and shows its busy label. The rebuild at
        // the end of the save brings the handler back.
        auto* save = new ClinicalButton(QStringLiteral("Save the poster as a PDF"), ClinicalButtonVariant::primary,
                                        _saving ? nullptr : std::function<void()>([this] { savePoster(); }));
        save->setObjectName(QStringLiteral("save-poster"));
        save->setBusyLabel(QStringLiteral("Saving the poster"));
        save->setBusy(_saving);
        auto* poster = new ClinicalSection(QStringLiteral("The poster"), ShellWidgets::row({save}));
        poster->setDescription(QStringLiteral("A page with the code on it, for the waiting room or the door."));
        layout->addWidget(poster);

        auto* read = new ClinicalButton(QStringLiteral("Read a pasted request"), ClinicalButtonVariant::secondary,
                                        _saving ? nullptr : std::function<void()>([this] { askForPastedRequest(); }));
        read->setObjectName(QStringLiteral("read-request"));
        // Reading a request is held back during a save as well, as the rebuild that ends it would
        // otherwise take place beneath an open dialog.
        read->setEnabled(!_saving);
        auto* request = new ClinicalSection(QStringLiteral("A request came in"), ShellWidgets::row({read}));
        request->setDescription(QStringLiteral("Paste the patient's message and it is read back into a name, a preference and a "
                                               "note. Booking stays yours; nothing here reads the WhatsApp inbox."));
        layout->addWidget(request);
    }
    layout->addStretch(1);
    _content = content;
    _bodyLayout->addWidget(content, 1);
}

// Builds the PDF and offers it for saving in one task. A call during a save, before the profile is
// loaded or without a link does nothing, so direct callers are held to the same rule as the
// button.
void BookingQrScreen::savePoster()
{
    if (_saving || !_loaded || _link.isEmpty())
        return;
    // Raised before the rebuild, which reads it to draw the busy button.
    _saving = true;
    rebuild();
    // The task works on its own copies of the link and profile, so it reads nothing from the
    // screen while it runs.
    const QString link = _link;
    const DoctorProfile profile = _profile.value_or(DoctorProfile());
    UiTask::run(
        this,
        [link, profile] {
            // An exception for a link that can't be encoded reaches the callback as a failed
            // outcome and gets the general error message.
            const QByteArray pdf = BookingPosterPdf::bytes(link, profile);
            return ClinicalFileSave::bytes(pdf, QStringLiteral("Save the poster"), BookingPosterPdf::fileName(), {QStringLiteral("pdf")});
        },
        [this](UiTask::Outcome<ClinicalFileSaveResult> outcome) {
            // Lowered before the rebuild so that the new buttons have their handlers again, on
            // success and failure alike.
            _saving = false;
            rebuild();
            // An exception, a saved file and a reported failure each get a message. Any other
            // status ends the save without one.
            if (!outcome.ok()) {
                ClinicalSnackbar::show(this, QStringLiteral("That poster could not be written."), ClinicalStatusTone::danger);
            } else if (outcome.value->status() == ClinicalFileSaveStatus::saved) {
                ClinicalSnackbar::show(this, QStringLiteral("Saved. Print it and put it where patients wait."), ClinicalStatusTone::success);
            } else if (outcome.value->status() == ClinicalFileSaveStatus::failed) {
                ClinicalSnackbar::show(this, outcome.value->message().value_or(QStringLiteral("That poster could not be written.")),
                                       ClinicalStatusTone::danger);
            }
            Q_EMIT settled();
        });
}

// Opens the first of the two dialogs and returns it. The pasted text is handed to readPasted()
// when "Read it" is pressed.
ClinicalDialog* BookingQrScreen::askForPastedRequest()
{
    auto* field = ClinicalTextField::multiline(QStringLiteral("The message"), 12, 5);
    field->setObjectName(QStringLiteral("pasted-message"));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* read = new ClinicalButton(QStringLiteral("Read it"), ClinicalButtonVariant::primary);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Read a pasted request"), ClinicalDialogKind::form, {cancel, read},
        QStringLiteral("Copy the patient's WhatsApp message and paste it here. Labels they deleted or rewrote still come through "
                       "as the note."),
        field);
    dialog->setObjectName(QStringLiteral("paste-request-dialog"));
    // Both pointers turn null if their widget is destroyed, so the button handlers can check
    // before using the dialog or the screen.
    QPointer<ClinicalDialog> d(dialog);
    QPointer<BookingQrScreen> self(this);
    cancel->setOnPressed([d] { closeDialog(d); });
    read->setOnPressed([d, self, field] {
        // The text is taken before the dialog closes, because the field belongs to the dialog and
        // may go with it.
        const QString text = field->text();
        closeDialog(d);
        if (self)
            self->readPasted(text);
    });
    field->setFocus(Qt::OtherFocusReason);
    return dialog;
}

// Builds one line for each filled part and leaves out the empty ones. A request with the day
// "Monday" and no time or note gives "Wants: Monday" followed by the closing instruction, which is
// present in every summary.
QString BookingQrScreen::requestSummary(const BookingRequest& request)
{
    QStringList lines;
    if (!request.preferredDay.isEmpty())
        lines.append(QStringLiteral("Wants: ") + request.preferredDay);
    if (!request.preferredTime.isEmpty())
        lines.append(QStringLiteral("At: ") + request.preferredTime);
    if (!request.note.isEmpty())
        lines.append(QStringLiteral("They wrote: ") + request.note);
    lines.append(QStringLiteral("Book the slot first, then copy the reply into the same chat."));
    return lines.join(u'\n');
}

// Joins what the patient asked for as a starting value for the desk to edit: "Monday" and
// "morning" give "Monday, morning", the day alone gives "Monday", and neither gives an empty
// field.
QString BookingQrScreen::suggestedSlot(const BookingRequest& request)
{
    QStringList parts;
    if (!request.preferredDay.isEmpty())
        parts.append(request.preferredDay);
    if (!request.preferredTime.isEmpty())
        parts.append(request.preferredTime);
    return parts.join(QStringLiteral(", "));
}

// Opens the second dialog, titled with the patient's name or "Their request" when the message held
// none. Callers must expect a null result, which means that a warning was shown instead.
ClinicalDialog* BookingQrScreen::readPasted(const QString& pasted)
{
    const BookingRequest request = BookingLink::parse(pasted);
    if (request.isEmpty()) {
        ClinicalSnackbar::show(this, QStringLiteral("Nothing readable in that. Paste the whole message."), ClinicalStatusTone::warning);
        return nullptr;
    }
    auto* slot = new ClinicalTextField(QStringLiteral("The slot you booked"));
    slot->setObjectName(QStringLiteral("booked-slot"));
    slot->setHintText(QStringLiteral("Tuesday 11 August, 10:30 am"));
    slot->setText(suggestedSlot(request));
    auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::secondary);
    auto* copy = new ClinicalButton(QStringLiteral("Copy the reply"), ClinicalButtonVariant::primary);
    ClinicalDialog* dialog =
        showClinicalDialog(this, request.name.isEmpty() ? QStringLiteral("Their request") : request.name, ClinicalDialogKind::form,
                           {close, copy}, requestSummary(request), slot);
    dialog->setObjectName(QStringLiteral("booking-request-dialog"));
    QPointer<ClinicalDialog> d(dialog);
    QPointer<BookingQrScreen> self(this);
    close->setOnPressed([d] { closeDialog(d); });
    // Shared by the button and the field's submit action, so both close the dialog and copy the
    // same reply. The request is captured by value because this function has returned by the time
    // either one runs.
    const auto reply = [d, self, slot, request] {
        const QString booked = slot->text();
        closeDialog(d);
        if (self)
            self->copyReply(request, booked);
    };
    copy->setOnPressed(reply);
    slot->setOnSubmitted([reply](const QString&) { reply(); });
    slot->setFocus(Qt::OtherFocusReason);
    return dialog;
}

// Composes the reply and copies it; no appointment is changed here.
void BookingQrScreen::copyReply(const BookingRequest& request, const QString& slot)
{
    const QString booked = TextUtils::trim(slot);
    // Without a loaded profile the clinic's name is passed on as empty text.
    const QString clinic = _profile ? _profile->value(DoctorProfile::Field::clinicName) : QString();
    const QString reply = BookingLink::confirmation(clinic, request.name, booked.isEmpty() ? QStringLiteral("the agreed time") : booked);
    // A missing copy function is reported in the same way as a failed copy, so the desk is told of
    // success only after the copy function has returned true.
    if (_env.copyText && _env.copyText(reply))
        ClinicalSnackbar::show(this, QStringLiteral("Reply copied. Paste it into the patient's chat."), ClinicalStatusTone::success);
    else
        ClinicalSnackbar::show(this, QStringLiteral("The message could not be copied to the clipboard."), ClinicalStatusTone::danger);
}
