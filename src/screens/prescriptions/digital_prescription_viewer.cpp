/*
 * Shows one prescription as a sheet on screen and turns it into a PDF to print or save. The
 * constructor builds the sheet once from the prescription it is given; a PDF is prepared only when
 * a button is pressed. Both buttons go through generatePdf, which looks first for a copy already
 * filed under the document id, makes a new PDF only when there is none, files that one where it
 * can, and passes the bytes to handOn. The pdfFinished signal reports how an attempt ended, and
 * refused or failed attempts send false. The sheet and the PDF are built separately from the same
 * prescription data.
 */
#include "screens/prescriptions/digital_prescription_viewer.h"

#include "runtime/clock.h"
#include "runtime/ui_task.h"
#include "screens/prescriptions/prescription_pdf.h"
#include "screens/shell_widgets.h"
#include "utils/clinic_date_time.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPointer>
#include <QPrinter>

namespace {

// Shown at two points in generatePdf: when the lookup finds the copy to be elsewhere, and when
// filing a new one gives that answer.
const QString kNotHereYet = QStringLiteral("The PDF this prescription was issued with has not reached this device yet. "
                                           "Try again after the clinic's devices have synced.");

// Null and empty text are treated alike, so a patient_name of null or "" both give "Unknown" where
// that is the fallback. Without a fallback the result is an empty string, which buildSheet takes
// as the sign to leave a section out.
QString asText(const JsonValue& value, const QString& fallback = QString())
{
    const QString t = value.isNull() ? QString() : ValueText::of(value);
    return t.isEmpty() ? fallback : t;
}

// scriptSafe selects the widget for the value: the patient's name, free text, goes through
// ClinicalScriptText, while the ID is a plain label.
QWidget* infoItem(const QString& label, const QString& value, bool scriptSafe)
{
    QWidget* shown = scriptSafe ? static_cast<QWidget*>(new ClinicalScriptText(value, ClinicalTextRole::heading))
                                : ShellWidgets::text(value, ShellWidgets::Role::label);
    return ShellWidgets::column({ShellWidgets::text(label, ShellWidgets::Role::small), shown}, 2);
}

QWidget* sectionTitle(const QString& title) { return ShellWidgets::text(title.toUpper(), ShellWidgets::Role::small); }

}  // namespace

// The prescription and id are moved into members before the body runs, which buildSheet relies on
// because it reads _prescription and takes no arguments.
DigitalPrescriptionViewer::DigitalPrescriptionViewer(PrescriptionScreensEnvironment env, JsonObject prescription,
                                                     QString documentId, QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _prescription(std::move(prescription)), _documentId(std::move(documentId))
{
    setObjectName(QStringLiteral("digital-prescription-viewer"));
    auto* page = new ClinicalScaffold(buildSheet());
    auto* header = new ClinicalPageHeader(QStringLiteral("Prescription preview"));
    header->setEyebrow(QStringLiteral("PRESCRIPTION"));
    header->setSubtitle(QStringLiteral("The clinical document below is kept separate from the application controls."));
    page->setHeader(header);
    auto* shareButton = new ClinicalButton(QStringLiteral("Share"), ClinicalButtonVariant::secondary, [this] { share(); });
    shareButton->setObjectName(QStringLiteral("prescription-share"));
    auto* printButton = new ClinicalButton(QStringLiteral("Print / PDF"), ClinicalButtonVariant::primary, [this] { print(); });
    printButton->setIcon(ClinicalIcon::print);
    printButton->setObjectName(QStringLiteral("prescription-print"));
    page->setActions({shareButton, printButton});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
}

// Collects the blocks from top to bottom in parts and stacks them at the end with a spacing of 16.
// Complaint, diagnosis and notes add their title and text together or not at all, so no title
// stands over an empty section. The returned widget is a holder around the card, not the card
// itself.
QWidget* DigitalPrescriptionViewer::buildSheet()
{
    const JsonObject& rx = _prescription;
    QList<QWidget*> parts;
    auto* title = ShellWidgets::text(QStringLiteral("PRESCRIPTION"), ShellWidgets::Role::title);
    auto* date = ShellWidgets::text(QStringLiteral("Date: ") + PrescriptionPdf::formatDate(rx.value(QStringLiteral("date")),
                                                                                           QStringLiteral("dd MMM yyyy, hh:mm AP")),
                                    ShellWidgets::Role::muted);
    date->setObjectName(QStringLiteral("prescription-sheet-date"));
    parts << ShellWidgets::column({title, date}, 4);
    parts << new ClinicalDivider;
    parts << ShellWidgets::row({infoItem(QStringLiteral("Patient Name"), asText(rx.value(QStringLiteral("patient_name")), QStringLiteral("Unknown")), true),
                                infoItem(QStringLiteral("ID"), asText(rx.value(QStringLiteral("patient_id")), QStringLiteral("\u2014")), false)},
                               48);
    const QString complaint = asText(rx.value(QStringLiteral("complaint")));
    if (!complaint.isEmpty())
        parts << ShellWidgets::column({sectionTitle(QStringLiteral("Chief Complaint")), new ClinicalScriptText(complaint)}, 4);
    const QString diagnosis = asText(rx.value(QStringLiteral("diagnosis")));
    if (!diagnosis.isEmpty())
        parts << ShellWidgets::column({sectionTitle(QStringLiteral("Diagnosis")), new ClinicalScriptText(diagnosis)}, 4);
    parts << new ClinicalDivider;
    parts << ShellWidgets::text(QStringLiteral("Rx"), ShellWidgets::Role::title);
    const JsonArray& medicines = rx.value(QStringLiteral("medicines")).toArray();
    if (medicines.size() == 0) {
        parts << ShellWidgets::text(QStringLiteral("No medicines prescribed."), ShellWidgets::Role::muted);
    } else {
        int n = 0;
        for (const JsonValue& element : medicines) {
            ++n;
            // An element that is not an object is read as an empty one and still takes its number,
            // so the numbering on the sheet matches the positions in the list. As the second entry
            // it would show as "2. Medicine" with no lines under it.
            const JsonObject m = element.isObject() ? element.toObject() : JsonObject();
            auto* heading = new ClinicalScriptText(QString::number(n) + QStringLiteral(". ") +
                                                       asText(m.value(QStringLiteral("name")), QStringLiteral("Medicine")),
                                                   ClinicalTextRole::heading);
            heading->setObjectName(QStringLiteral("prescription-sheet-medicine"));
            QList<QWidget*> lines{heading};
            // Each pair holds the label to show and the key to read. The first entry names
            // std::pair so that the type of the whole list can be deduced; the plain braces after
            // it rely on that.
            for (const auto& [label, key] : {std::pair{"Dosage", "dosage"}, {"Duration", "duration"}, {"Instructions", "instructions"}}) {
                const QString value = asText(m.value(QString::fromLatin1(key)));
                if (!value.isEmpty()) {
                    auto* line = ShellWidgets::text(QString::fromLatin1(label) + QStringLiteral(": ") + value, ShellWidgets::Role::body);
                    line->setContentsMargins(16, 0, 0, 0);
                    lines << line;
                }
            }
            parts << ShellWidgets::column(lines, 2);
        }
    }
    parts << new ClinicalDivider;
    const QString notes = asText(rx.value(QStringLiteral("notes")));
    if (!notes.isEmpty())
        parts << ShellWidgets::column({sectionTitle(QStringLiteral("Advice / Notes")), new ClinicalScriptText(notes)}, 4);
    // The sheet carries an empty line for the signature even when a signature image exists; the
    // image is read only for the PDF.
    auto* signature = ShellWidgets::column({new ClinicalDivider, ShellWidgets::text(QStringLiteral("Doctor's Signature"), ShellWidgets::Role::small)}, 4);
    signature->setFixedWidth(160);
    auto* signatureRow = new QWidget;
    auto* sr = new QHBoxLayout(signatureRow);
    sr->setContentsMargins(0, 24, 0, 0);
    // The stretch takes up the free width and pushes the 160 wide signature block to the right
    // edge.
    sr->addStretch(1);
    sr->addWidget(signature);
    parts << signatureRow;

    auto* sheet = new ClinicalCard(ShellWidgets::column(parts, 16));
    sheet->setObjectName(QStringLiteral("digital-prescription-document"));
    sheet->setPadding(QMargins(32, 32, 32, 32));
    sheet->setMaximumWidth(800);
    // The sheet's margin is 32 from 520 wide, 20 on a narrower sheet.
    sheet->installEventFilter(this);
    // eventFilter compares against this pointer, so the sheet's resizes change its padding only
    // once it is set.
    _sheet = sheet;
    auto* holder = new QWidget;
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 0, 0, 0);
    h->addStretch(1);
    // The factors 1, 100 and 1 give the sheet nearly all the width until it reaches its maximum of
    // 800, after which the two sides share the rest and centre it. In a holder 1000 wide that
    // leaves about 100 on each side.
    h->addWidget(sheet, 100);
    h->addStretch(1);
    return holder;
}

bool DigitalPrescriptionViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _sheet && event->type() == QEvent::Resize) {
        // A width of 519 gives 20 and 520 gives 32. The margin depends on the width alone, so a
        // change of height that follows from new padding gives the same margin again.
        const int margin = _sheet->width() >= 520 ? 32 : 20;
        _sheet->setPadding(QMargins(margin, margin, margin, margin));
    }
    // The resize is passed on, not consumed, so the card still handles it itself.
    return QWidget::eventFilter(watched, event);
}

void DigitalPrescriptionViewer::print() { generatePdf(false); }
void DigitalPrescriptionViewer::share() { generatePdf(true); }

// Works in up to three steps: read the filed copy, or else the doctor's details; choose or make
// the PDF in the callback; then file a new PDF before it is handed on. The share flag is only
// carried along and takes effect in handOn.
void DigitalPrescriptionViewer::generatePdf(bool share)
{
    struct Read {
        PrescriptionFiling::Copy copy;
        DoctorProfile profile;
        QImage signature;
    };
    // The reading step gets copies of these functions and of the id, so it does not touch the
    // viewer's members.
    auto readProfile = _env.doctorProfile;
    auto readSignature = _env.doctorSignature;
    auto filedCopy = _env.filedCopy;
    const QString id = _documentId;
    UiTask::run(
        this,
        [readProfile, readSignature, filedCopy, id] {
            Read read;
            // Without an id or a lookup function the copy keeps its default state. An exception
            // from the lookup is not caught here, so a failed lookup does not lead to a new PDF
            // being made in place of one that may exist.
            if (!id.isEmpty() && filedCopy)
                read.copy = filedCopy(id);
            // Profile and signature are needed only for a new PDF; a filed one is handed on as it
            // is. A profile that cannot be read ends the whole step, unlike a signature.
            if (read.copy.state == PrescriptionFiling::State::none && readProfile) {
                read.profile = readProfile();
                // A signature that cannot be read leaves the line to sign by hand.
                try {
                    if (readSignature)
                        read.signature = readSignature().value_or(QImage());
                } catch (const std::exception&) {
                    read.signature = QImage();
                }
            }
            return read;
        },
        [this, share, id](UiTask::Outcome<Read> outcome) {
            if (!outcome.ok()) {
                Q_EMIT pdfFinished(false);
                return;
            }
            // The day used in the file name comes from the environment's clock when one is set,
            // otherwise from the system clock, and is taken in local time.
            const QDate today = ClinicDateTime::now(_env.clock ? *_env.clock : Clock::system()).toLocal().date();
            const QString name = PrescriptionPdf::fileName(_prescription, today);
            const Read& read = *outcome.value;
            // The filed bytes go out unchanged, so later edits to the doctor's profile or
            // signature do not alter a prescription already issued.
            if (read.copy.state == PrescriptionFiling::State::ready) {
                handOn(share, name, read.copy.pdf);
                return;
            }
            // No substitute is made here, since it could differ from the PDF the prescription was
            // issued with.
            if (read.copy.state == PrescriptionFiling::State::elsewhere) {
                ClinicalSnackbar::show(this, kNotHereYet, ClinicalStatusTone::warning);
                Q_EMIT pdfFinished(false);
                return;
            }
            const DoctorProfile& profile = read.profile;
            // Checked only on the way to a new PDF; a filed copy has already been handed on above,
            // whatever the profile now says.
            if (!profile.canPrescribe()) {
                auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::primary);
                ClinicalDialog* dialog = showClinicalDialog(
                    this, QStringLiteral("Add your registration number first"), ClinicalDialogKind::destructive, {close},
                    QStringLiteral("A prescription must carry your name, qualification and medical council registration "
                                   "number. Add them in Settings > Doctor profile, and this prescription will carry them "
                                   "from then on."));
                // The button's handler holds the dialog weakly, so a press that arrives after the
                // dialog is gone does nothing.
                QPointer<QWidget> d(dialog);
                close->setOnPressed([d] {
                    if (d)
                        if (auto* nav = ClinicalNavigator::of(d))
                            nav->popRouteOf(d, std::nullopt);
                });
                // The attempt is reported as ended at once, without waiting for the dialog to be
                // closed.
                Q_EMIT pdfFinished(false);
                return;
            }
            QByteArray pdf;
            try {
                pdf = PrescriptionPdf::pdf(_prescription, profile, name, read.signature);
            } catch (...) {
                // A failure while the PDF is made ends the action without a message.
                Q_EMIT pdfFinished(false);
                return;
            }
            auto fileCopy = _env.fileCopy;
            // Without an id there is nothing to file the PDF under, so it is handed on unfiled,
            // and the next attempt makes it afresh.
            if (id.isEmpty() || !fileCopy) {
                handOn(share, name, pdf);
                return;
            }
            // A prescription issued without a filed copy keeps the first one made of it.
            const QString patient = asText(_prescription.value(QStringLiteral("patient_id")));
            // Filing answers with a copy and not just success, because the bytes on record may not
            // be the ones just made. The new PDF is captured as well, so that a failed filing
            // still leaves something to hand on.
            UiTask::run(
                this, [fileCopy, id, patient, name, pdf] { return fileCopy(id, patient, name, pdf); },
                [this, share, name, pdf](UiTask::Outcome<PrescriptionFiling::Copy> filed) {
                    if (filed.ok() && filed.value->state == PrescriptionFiling::State::elsewhere) {
                        // Another device filed its copy first; that one is the prescription's.
                        ClinicalSnackbar::show(this, kNotHereYet, ClinicalStatusTone::warning);
                        Q_EMIT pdfFinished(false);
                        return;
                    }
                    // The copy on record, or (not recorded) this one from memory.
                    handOn(share, name, filed.ok() && filed.value->state == PrescriptionFiling::State::ready ? filed.value->pdf : pdf);
                });
        });
}

// The last step for filed and new PDFs alike. Sharing means saving the bytes to a file the user
// chooses; printing passes a callback that draws them on the printer it is given.
void DigitalPrescriptionViewer::handOn(bool share, const QString& name, const QByteArray& pdf)
{
    try {
        if (share) {
            // Stays false when there is no save function, and when the save ends with any status
            // other than saved.
            bool produced = false;
            if (_env.saveFile)
                produced = _env.saveFile(pdf, QStringLiteral("Save the prescription"), name, {QStringLiteral("pdf")}).status() ==
                           ClinicalFileSaveStatus::saved;
            Q_EMIT pdfFinished(produced);
            return;
        }
        if (!_env.print) {
            Q_EMIT pdfFinished(false);
            return;
        }
        // The callback may run after the viewer has closed. It prints from its own copies of the
        // bytes, name and queue, so only the signal depends on the viewer still being there.
        QPointer<DigitalPrescriptionViewer> self(this);
        _env.print(this, name, [pdf, name, self, queue = _env.printQueue](QPrinter& printer) {
            PrescriptionPdf::printPdf(printer, pdf, name, queue.get());
            if (self)
                Q_EMIT self->pdfFinished(true);
        });
    } catch (...) {
        // A failure while the PDF is handed on ends the action without a message.
        Q_EMIT pdfFinished(false);
    }
}
