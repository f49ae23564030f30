/*
 * Shows one bill as a scrollable receipt sheet under a bar with a print button. The constructor
 * builds the lasting frame and fills the sheet straight away; a profile loader, if given, then
 * runs on a pool thread and its result comes back through setProfile, which builds the sheet's
 * contents anew. Printing does not capture these widgets: it passes copies of the bill and profile
 * to BillDocument, which also supplies much of the sheet's wording. The printer comes from a
 * replaceable chooser that may answer later, so the print callback must cope with a view that is
 * gone.
 */
#include "widgets/clinical/professional_bill_view.h"

#include "theme/app_theme.h"
#include "theme/app_typography.h"
#include "widgets/clinical/bill_document.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QFrame>
#include <QFutureWatcher>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPrintDialog>
#include <QPointer>
#include <QPrinter>
#include <QScrollArea>
#include <QtConcurrent>

namespace {
const QColor kHairline = QColor::fromRgba(0xFFE7E4DB);
const QColor kPage = QColor::fromRgba(0xFFFAF8F3);
// The colours are written as alpha, red, green, blue: alpha 0x1A is 26 of 255, a shadow of about
// 10 percent, while the others here are opaque.
const QColor kShadow = QColor::fromRgba(0x1A312E81);
const QColor kLabel = QColor::fromRgba(0xFF3E4568);
const QColor kGrey700 = QColor::fromRgba(0xFF616161);
const QColor kGrey300 = QColor::fromRgba(0xFFE0E0E0);
const QColor kGrey200 = QColor::fromRgba(0xFFEEEEEE);
const QColor kGrey100 = QColor::fromRgba(0xFFF5F5F5);
const QColor kGrey50 = QColor::fromRgba(0xFFFAFAFA);
const QColor kInk = QColor::fromRgba(0xFF161A3D);

// The sheet keeps the light look in both themes: its texts take fixed colours.
ClinicalTextLabel* text(const QString& t, double size, int weight, const QColor& color)
{
    // The style function captures its values by copy, because it can be run after this call has
    // returned.
    return new ClinicalTextLabel(t, [size, weight, color](const AppTheme& theme) {
        return theme.textTheme.bodyMedium.withSize(size).withWeight(weight).withColor(color);
    });
}

// Takes the same fixed style as text() plus a role. The sheet uses it for free text from the bill
// or profile, such as names and addresses, while fixed labels, phone numbers and amounts go
// through text().
ClinicalScriptText* script(const QString& t, ClinicalTextRole role, double size, int weight, const QColor& color)
{
    auto* s = new ClinicalScriptText(t, role);
    s->setBaseStyle([size, weight, color](const AppTheme& theme) {
        return theme.textTheme.bodyMedium.withSize(size).withWeight(weight).withColor(color);
    });
    return s;
}

QFrame* box(const QColor& ground, const QColor& border, const QString& name)
{
    auto* f = new QFrame();
    f->setObjectName(name);
    // Child widgets inherit a style sheet, so the rule names this one frame; without the #name
    // part, frames inside it would get the border too. QColor::name() writes #RRGGBB and drops the
    // alpha, so pass opaque colours.
    f->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; }").arg(name, ground.name(), border.name()));
    return f;
}

QFrame* vline(int height)
{
    auto* line = new QFrame();
    line->setFixedSize(1, height);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(kGrey300.name()));
    return line;
}

QWidget* infoCell(const QString& label, const QString& value, bool scriptSafe)
{
    auto* cell = new QWidget();
    auto* col = new QVBoxLayout(cell);
    col->setContentsMargins(12, 8, 12, 8);
    col->setSpacing(2);
    col->addWidget(text(label, 11, 400, kLabel));
    // The flag picks the label class for the value alone; the caption above it is fixed text.
    if (scriptSafe)
        col->addWidget(script(value, ClinicalTextRole::body, 12, 500, kInk));
    else
        col->addWidget(text(value, 12, 500, kInk));
    return cell;
}
} // namespace

// The view can print from the start, since the dialog chooser is the default. The members set to
// null here are filled in below, before rebuildSheet() uses the layout.
ProfessionalBillView::ProfessionalBillView(Bill bill, ProfileLoader loadProfile, QWidget* parent)
    : QWidget(parent), _bill(std::move(bill)), _chooser(dialogChooser()), _print(nullptr), _sheet(nullptr), _sheetLayout(nullptr)
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* bar = new QFrame();
    bar->setObjectName(QStringLiteral("bill-action-bar"));
    bar->setStyleSheet(QStringLiteral("QFrame#bill-action-bar { background: white; border: none; border-bottom: 1px solid %1; }").arg(kHairline.name()));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(12, 12, 12, 12);
    barRow->addStretch(1);
    _print = new ClinicalButton(QStringLiteral("Print / PDF"), ClinicalButtonVariant::primary, [this] { printBill(); });
    _print->setIcon(ClinicalIcon::print);
    barRow->addWidget(_print);
    root->addWidget(bar);

    auto* scroll = new QScrollArea();
    // Lets the page follow the viewport's width, which the centring of the sheet below depends on.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The bill is text only: the view is the Tab stop that scrolls it by the keyboard.
    scroll->setAccessibleName(QStringLiteral("Bill"));
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("bill-page"));
    page->setStyleSheet(QStringLiteral("QWidget#bill-page { background: %1; }").arg(kPage.name()));
    auto* pageRow = new QHBoxLayout(page);
    pageRow->setContentsMargins(16, 16, 16, 32);
    _sheet = box(Qt::white, kHairline, QStringLiteral("bill-sheet"));
    _sheet->setMaximumWidth(595);
    auto* shadow = new QGraphicsDropShadowEffect(_sheet);
    shadow->setColor(kShadow);
    shadow->setOffset(0, 8);
    shadow->setBlurRadius(22);
    _sheet->setGraphicsEffect(shadow);
    _sheetLayout = new QVBoxLayout(_sheet);
    _sheetLayout->setContentsMargins(24, 24, 24, 24);
    _sheetLayout->setSpacing(0);
    pageRow->addStretch(1);
    // The factor 100 against 1 on each side gives the sheet nearly all the width until it reaches
    // its maximum of 595; the rest then goes to the sides. With 968 to share, the sheet takes 595
    // and about 186 is left on each side. Top alignment keeps a short bill from being stretched
    // downwards.
    pageRow->addWidget(_sheet, 100, Qt::AlignTop);
    pageRow->addStretch(1);
    scroll->setWidget(page);
    root->addWidget(scroll, 1);
    // Fills the sheet before any profile is there, so the bill can be read while the loader is
    // still running.
    rebuildSheet();

    // Without a loader nothing is started and profileLoaded is not emitted.
    if (loadProfile) {
        // As a child of the view, the watcher goes when the view goes, and a result that comes
        // later is then not delivered to a dead object.
        auto* watcher = new QFutureWatcher<DoctorProfile>(this);
        connect(watcher, &QFutureWatcher<DoctorProfile>::finished, this, [this, watcher] {
            try {
                // result() rethrows here what the loader threw on its pool thread, which is why
                // the try block stands around this call and not around the start of the work.
                setProfile(watcher->result());
            } catch (...) {
                // The profile stays absent: the sheet keeps "Clinic Name".
            }
            // The watcher is still emitting its own signal at this point, so its deletion has to
            // wait for the event loop.
            watcher->deleteLater();
            // Sent after success and failure alike: it means that loading is over, and profile()
            // tells whether there is one.
            Q_EMIT profileLoaded();
        });
        // The future is set after the connection is made, so that a loader that finishes at once
        // is not missed. The task holds its own copy of the loader and does not touch the view.
        watcher->setFuture(QtConcurrent::run([loadProfile] { return loadProfile(); }));
    }
}

// Replaces the profile and builds the whole sheet again. An empty optional takes the sheet back to
// its look without a profile.
void ProfessionalBillView::setProfile(std::optional<DoctorProfile> profile)
{
    _profile = std::move(profile);
    rebuildSheet();
}

// Empties the sheet's layout and builds it again from _bill and _profile. Pointers to widgets
// inside the sheet do not survive this call, but the sheet itself does.
void ProfessionalBillView::rebuildSheet()
{
    while (QLayoutItem* item = _sheetLayout->takeAt(0)) {
        // A layout item does not own its widget, so both are deleted. For a spacing item widget()
        // is null, and deleting null does nothing.
        delete item->widget();
        delete item;
    }
    // Clinic identity.
    _sheetLayout->addWidget(script(BillDocument::clinicName(_profile), ClinicalTextRole::heading, 24, 700, kInk));
    // An absent or empty address leaves out its line altogether, so no gap shows; the phone line
    // works the same way.
    if (_profile && !_profile->clinicFullAddress().isEmpty())
        _sheetLayout->addWidget(script(_profile->clinicFullAddress(), ClinicalTextRole::metadata, 12, 400, kGrey700));
    if (_profile && !_profile->clinicPhone().isEmpty())
        _sheetLayout->addWidget(text(QStringLiteral("Phone: ") + _profile->clinicPhone(), 12, 400, kGrey700));
    _sheetLayout->addSpacing(12);
    auto* receipt = box(Qt::white, kGrey300, QStringLiteral("bill-receipt-label"));
    // setStyleSheet replaces the whole sheet, so the border rule from box() is put in front of the
    // added corner radius.
    receipt->setStyleSheet(receipt->styleSheet() + QStringLiteral(" QFrame#bill-receipt-label { border-radius: 4px; }"));
    auto* receiptRow = new QHBoxLayout(receipt);
    receiptRow->setContentsMargins(16, 8, 16, 8);
    receiptRow->addWidget(text(BillDocument::title(_bill), 14, 700, kInk));
    _sheetLayout->addWidget(receipt, 0, Qt::AlignLeft);
    _sheetLayout->addSpacing(32);

    // Patient block.
    auto* patient = box(Qt::white, kGrey300, QStringLiteral("bill-patient"));
    auto* patientCol = new QVBoxLayout(patient);
    // One pixel on each side keeps the rows from painting over the block's own border.
    patientCol->setContentsMargins(1, 1, 1, 1);
    patientCol->setSpacing(0);
    // Replaces an empty text alone; one made of spaces is shown as it is.
    const auto orDash = [](const QString& v) { return v.isEmpty() ? QStringLiteral("-") : v; };
    // One line of the block: two caption and value pairs side by side, where s1 and s2 choose the
    // label class of each value in infoCell().
    struct Row {
        QString l1, v1;
        bool s1;
        QString l2, v2;
        bool s2;
    };
    const Row rows[] = {
        {BillDocument::numberLabel(_bill), _bill.invoiceNo(), false, QStringLiteral("Date:"), BillDocument::dateText(_bill), false},
        {QStringLiteral("Patient Name:"), _bill.patientName(), true, QStringLiteral("Age / Gender:"),
         BillDocument::ageAndGender(_bill.patientAge(), _bill.patientGender()), true},
        {QStringLiteral("Address:"), orDash(_bill.patientAddress()), true, QStringLiteral("Phone:"), _bill.patientPhone(), false},
        {QStringLiteral("Referred By:"), orDash(_bill.referredBy()), true, QStringLiteral("Consulting Doctor:"), _bill.consultingDoctor(), true},
    };
    // The bound must match the number of entries in rows.
    for (int i = 0; i < 4; ++i) {
        auto* row = new QFrame();
        row->setObjectName(QStringLiteral("bill-info-row"));
        row->setStyleSheet(QStringLiteral("QFrame#bill-info-row { border: none; border-bottom: 1px solid %1; }").arg(kGrey200.name()));
        auto* r = new QHBoxLayout(row);
        r->setContentsMargins(0, 0, 0, 0);
        r->setSpacing(0);
        r->addWidget(infoCell(rows[i].l1, rows[i].v1, rows[i].s1), 1);
        r->addWidget(vline(35), 0, Qt::AlignVCenter);
        r->addWidget(infoCell(rows[i].l2, rows[i].v2, rows[i].s2), 1);
        patientCol->addWidget(row);
    }
    _sheetLayout->addWidget(patient);
    _sheetLayout->addSpacing(32);

    // Services.
    _rows.clear();
    auto* table = new QWidget();
    table->setObjectName(QStringLiteral("bill-services"));
    auto* grid = new QGridLayout(table);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 4);
    grid->setColumnStretch(1, 1);
    // Wraps one grid cell in a bordered frame. With null content the frame stays empty, which is
    // how the filler rows are drawn.
    const auto cell = [](QWidget* content, const QColor& ground, Qt::Alignment align) {
        auto* f = new QFrame();
        f->setObjectName(QStringLiteral("bill-cell"));
        f->setStyleSheet(QStringLiteral("QFrame#bill-cell { background: %1; border: 1px solid %2; }").arg(ground.name(), kGrey300.name()));
        auto* l = new QHBoxLayout(f);
        l->setContentsMargins(12, 12, 12, 12);
        if (content)
            l->addWidget(content, 1, align);
        return f;
    };
    const auto amountLabel = [](const QString& t, int weight) {
        auto* l = new ClinicalTextLabel(t, [weight](const AppTheme& theme) {
            return AppTypography::tabular(theme.textTheme.bodyMedium).withWeight(weight).withColor(kInk);
        });
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return l;
    };
    grid->addWidget(cell(text(QStringLiteral("Service"), 14, 700, kInk), kGrey100, Qt::AlignLeft), 0, 0);
    grid->addWidget(cell(amountLabel(QStringLiteral("Amount (₹)"), 700), kGrey100, Qt::AlignRight), 0, 1);
    // Row 0 holds the headings, so services start at 1. After both loops row is the first free
    // line, where the total goes.
    int row = 1;
    for (const auto& [name, amount] : _bill.services()) {
        grid->addWidget(cell(script(name, ClinicalTextRole::body, 14, 400, kInk), Qt::white, Qt::AlignLeft), row, 0);
        grid->addWidget(cell(amountLabel(BillDocument::amountText(amount), 400), Qt::white, Qt::AlignRight), row, 1);
        _rows.append({name, BillDocument::amountText(amount)});
        ++row;
    }
    // Pads the table to at least five lines. Two services take rows 1 and 2, fillers take 3 to 5
    // and the total lands in row 6; seven services need no filler and put the total in row 8.
    while (row <= 5) {
        auto* filler = cell(nullptr, Qt::white, Qt::AlignLeft);
        // An empty cell has no text to give it height: 24 stands for its top and bottom margins of
        // 12 each, and 20 for the missing line.
        filler->setMinimumHeight(24 + 20);
        grid->addWidget(filler, row, 0);
        grid->addWidget(cell(nullptr, Qt::white, Qt::AlignRight), row, 1);
        // Fillers are recorded too, so _rows has one entry for each grid line between the headings
        // and the total.
        _rows.append({QString(), QString()});
        ++row;
    }
    grid->addWidget(cell(text(QStringLiteral("Total"), 14, 700, kInk), kGrey50, Qt::AlignLeft), row, 0);
    grid->addWidget(cell(amountLabel(shownTotal(), 700), kGrey50, Qt::AlignRight), row, 1);
    _sheetLayout->addWidget(table);
    _sheetLayout->addSpacing(24);

    // Payment strip.
    auto* payment = box(Qt::white, kGrey300, QStringLiteral("bill-payment"));
    auto* pay = new QHBoxLayout(payment);
    pay->setContentsMargins(12, 8, 12, 8);
    pay->setSpacing(12);
    auto* mode = new QWidget();
    auto* modeCol = new QVBoxLayout(mode);
    modeCol->setContentsMargins(0, 0, 0, 0);
    modeCol->setSpacing(2);
    modeCol->addWidget(text(QStringLiteral("Payment Mode: "), 12, 400, kLabel));
    // A mode made of spaces counts as missing here, unlike in orDash; any other mode is shown
    // untrimmed.
    modeCol->addWidget(script(_bill.paymentMode().trimmed().isEmpty() ? QStringLiteral("-") : _bill.paymentMode(),
                              ClinicalTextRole::body, 12, 500, kInk));
    pay->addWidget(mode, 1);
    pay->addWidget(vline(40), 0, Qt::AlignVCenter);
    // Bold weight makes a bill that is not paid stand out.
    pay->addWidget(text(BillDocument::paymentStatusText(_bill), 12, BillDocument::isPaid(_bill) ? 400 : 700, kInk), 1);
    _sheetLayout->addWidget(payment);
    _sheetLayout->addSpacing(60);

    // Signature.
    auto* signature = new QWidget();
    auto* sigCol = new QVBoxLayout(signature);
    sigCol->setContentsMargins(60, 0, 0, 0);
    sigCol->setSpacing(4);
    auto* line = new QFrame();
    line->setFixedSize(150, 1);
    line->setStyleSheet(QStringLiteral("background: black;"));
    sigCol->addWidget(line, 0, Qt::AlignHCenter);
    sigCol->addWidget(text(QStringLiteral("Doctor's Signature & Clinic Stamp"), 10, 400, kInk), 0, Qt::AlignHCenter);
    _sheetLayout->addWidget(signature, 0, Qt::AlignRight);
}

QList<std::pair<QString, QString>> ProfessionalBillView::shownServiceRows() const { return _rows; }

// Shows the bill's own amount; it is not added up from the service rows.
QString ProfessionalBillView::shownTotal() const { return BillDocument::amountText(_bill.amount()); }

void ProfessionalBillView::setPrinterChooser(PrinterChooser chooser) { _chooser = std::move(chooser); }

ProfessionalBillView::PrinterChooser ProfessionalBillView::dialogChooser()
{
    return [](QWidget* context, const QString& jobName, std::function<void(QPrinter*)> chosen) {
        // The printer lives on the heap because open() returns at once, long before the user has
        // answered.
        auto* printer = new QPrinter(QPrinter::HighResolution);
        printer->setDocName(jobName);
        auto* dialog = new QPrintDialog(printer, context);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QDialog::finished, dialog, [printer, chosen](int result) {
            // Accepting and cancelling both end here, so the callback is told either way, with
            // null for a cancel. The printer is deleted right afterwards, so the callback must
            // finish with it before returning.
            chosen(result == QDialog::Accepted ? printer : nullptr);
            delete printer;
        });
        dialog->open();
    };
}

void ProfessionalBillView::printBill()
{
    if (!_chooser)
        return;
    // Copies are taken now because the chooser may call back much later; the pages then show the
    // bill and profile as they were when printing was asked for.
    const Bill bill = _bill;
    const std::optional<DoctorProfile> profile = _profile;
    QPointer<ProfessionalBillView> self(this);
    _chooser(this, BillDocument::jobName(bill), [self, bill, profile](QPrinter* printer) {
        if (!printer)
            return;
        int pages = 0;
        try {
            pages = BillDocument::print(*printer, bill, profile);
        } catch (...) {
            // A failing print ends the action without a message on this view.
            return;
        }
        // The view may have been destroyed while the printer was being chosen. The job needs just
        // the copies, so the view is checked for the signal alone.
        if (self)
            Q_EMIT self->printed(pages);
    });
}
