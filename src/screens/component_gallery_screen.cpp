/*
 * Builds sample pages of the clinical widgets from made-up data and shows one at a time under a
 * bar of controls. Free functions each make one section without a parent; buildSurface() picks the
 * sections for a surface and wraps them in a scaffold, or returns a widget that fills the page by
 * itself. The constructor sets up the theme scope and the bar, then calls rebuild(), which deletes
 * the old page and builds the new one. showSurface() and setDark() store the choice first and then
 * take the same path, so anything typed into a sample is lost on a switch.
 */
#include "screens/component_gallery_screen.h"

#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "theme/app_typography.h"
#include "theme/clinical_prism.h"
#include "theme/motion_controller.h"
#include "theme/reduced_motion_setting.h"
#include "theme/tier_scope.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_aurora.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_date_control.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"
#include "widgets/clinical/brand_logo.h"
#include "widgets/clinical/clinical_allergy_banner.h"
#include "widgets/clinical/clinical_data_table.h"
#include "widgets/clinical/clinical_messaging_workspace.h"
#include "widgets/clinical/clinical_odometer.h"
#include "widgets/clinical/clinical_pull_to_sync.h"
#include "widgets/clinical/clinical_queue_cards.h"
#include "widgets/clinical/clinical_sent_morph.h"
#include "widgets/clinical/clinical_split_view.h"
#include "widgets/clinical/patient_avatar.h"
#include "widgets/clinical/professional_bill_view.h"
#include "widgets/clinical/signature_pad.h"
#include "theme/patient_hues.h"
#include "runtime/clock.h"
#include <QApplication>
#include <QMouseEvent>
#include <cmath>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimeZone>
#include <QVBoxLayout>

namespace {

// Follows the Latin text and digits in each type sample, so that a mismatch in size, weight or
// baseline between the two scripts shows on one line.
const QString kHindi = QStringLiteral("डॉ. प्रिया शर्मा — क्षेत्रीय स्वास्थ्य केंद्र");

// A strip of every palette colour, so a changed value shows at a glance.
class PaletteStrip : public QWidget {
public:
    // The height is the sum of what paintEvent() draws: 36 for the swatches, a gap of 4 and 16 for
    // the gradient. Change them together.
    explicit PaletteStrip(QWidget* parent = nullptr) : QWidget(parent) { setFixedHeight(56); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const ClinicalColors c = ClinicalColors::of(this);
        // The field list macro applies the helper macro to each palette field, and the helper
        // keeps only the name. A colour added to that list therefore appears here, in declared
        // order, without an edit. The helper is undefined again straight after use so that it does
        // not leak into the rest of the file.
        const QList<QColor> colors = {
#define HALVYRA_GALLERY_COLOR(name, dark, light, progress) c.name,
            HALVYRA_CLINICAL_COLOR_FIELDS(HALVYRA_GALLERY_COLOR)
#undef HALVYRA_GALLERY_COLOR
        };
        QPainter p(this);
        // The width is divided as a fraction, so swatches rarely start on a whole pixel: 42
        // colours over 980 pixels give 23.33 each. The extra pixel of width lets each swatch run
        // under the next one and closes the thin seams that rounding would leave.
        const double w = static_cast<double>(width()) / colors.size();
        for (qsizetype i = 0; i < colors.size(); ++i)
            p.fillRect(QRectF(i * w, 0, w + 1, 36), colors[i]);
        // The gradient is asked for with the same rectangle that is filled, so the strip shows its
        // full run from end to end.
        p.fillRect(QRectF(0, 40, width(), 16), ClinicalPrism::signature(this, QRectF(0, 40, width(), 16)));
    }
};

// Takes a function from theme to style instead of a finished style, so the look is worked out from
// the theme the label is given and not fixed when the sample is built. The label belongs to
// `parent`, or to whoever places it when there is none.
ClinicalTextLabel* label(const QString& text, ClinicalTextLabel::StyleResolver style, QWidget* parent = nullptr)
{
    return new ClinicalTextLabel(text, std::move(style), parent);
}

// Shows each slot of the text theme in its own style, followed by samples for comparing figures
// and mixed scripts. The sizes in the names are plain text and are not read from the theme, so
// they need an edit when a slot changes size.
QWidget* typographySection()
{
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    struct Slot {
        const char* name;
        // A pointer to a member names the slot without reading it. The value is fetched later from
        // whichever theme the label passes in, so one table serves both palettes.
        TextStyle TextTheme::*slot;
    };
    const Slot slots[] = {
        {"Display large 64", &TextTheme::displayLarge}, {"Display medium 44", &TextTheme::displayMedium},
        {"Display small 24", &TextTheme::displaySmall}, {"Headline large 24", &TextTheme::headlineLarge},
        {"Headline medium 20", &TextTheme::headlineMedium}, {"Headline small 16", &TextTheme::headlineSmall},
        {"Title large 20", &TextTheme::titleLarge}, {"Title medium 16", &TextTheme::titleMedium},
        {"Title small 15", &TextTheme::titleSmall}, {"Body large 15", &TextTheme::bodyLarge},
        {"Body medium 15", &TextTheme::bodyMedium}, {"Body small 13.5", &TextTheme::bodySmall},
        {"Label large 15", &TextTheme::labelLarge}, {"Label medium 12.5", &TextTheme::labelMedium},
        {"Label small 12", &TextTheme::labelSmall},
    };
    for (const Slot& s : slots) {
        // Copied out of the loop variable because the label keeps the lambda after this function
        // has returned, when `slots` and `s` no longer exist.
        auto member = s.slot;
        const QString text = QString::fromLatin1(s.name) + QStringLiteral(" 0123456789 ") + kHindi;
        auto* l = label(text, [member](const AppTheme& t) { return t.textTheme.*member; }, box);
        col->addWidget(l);
    }
    // Figures in a column: tabular figures keep the digits under one another.
    for (const QString& figure : {QStringLiteral("120 rows · 43%"), QStringLiteral("75% · 1,111.10"), QStringLiteral("888 rows · 11%")}) {
        col->addWidget(label(figure, [](const AppTheme& t) { return t.textTheme.displayMedium; }, box));
    }
    // This label and the next use the same title style and the same figures, and differ only in
    // tabular(). With tabular digits 111.11 and 888.88 take the same width; with proportional ones
    // the narrow 1s may pull the first figure in.
    auto* tab = label(QStringLiteral("Tabular 111.11 / 888.88 / 1,234.50"), [](const AppTheme& t) {
        return AppTypography::tabular(t.textTheme.titleMedium);
    }, box);
    col->addWidget(tab);
    auto* plain = label(QStringLiteral("Proportional 111.11 / 888.88 / 1,234.50"), [](const AppTheme& t) { return t.textTheme.titleMedium; }, box);
    col->addWidget(plain);
    col->addWidget(new ClinicalScriptText(QStringLiteral("Dr. ") + QStringLiteral("राजेश कुमार") + QStringLiteral(" (MBBS) · metadata caption"),
                                          ClinicalTextRole::metadata, box));
    col->addWidget(new ClinicalScriptText(QStringLiteral("Script text: Patient ") + QStringLiteral("सुनीता देवी") +
                                              QStringLiteral(" has a follow-up on 12/03/2026 at 10:30."),
                                          ClinicalTextRole::body, box));
    return box;
}

// Puts widgets in a row that wraps, with the same spacing between items and between lines. The
// returned host has no parent, so the caller has to place it; the host then owns the widgets
// passed in.
QWidget* wrapOf(const QList<QWidget*>& widgets, int spacing = 12)
{
    auto* host = new QWidget();
    auto* wrap = new ClinicalWrapLayout(host, spacing, spacing);
    for (QWidget* w : widgets) {
        // Each widget is made a child of the host before it enters the layout, so ownership does
        // not depend on the layout doing it.
        w->setParent(host);
        wrap->addWidget(w);
    }
    return host;
}

QWidget* buttonsSection()
{
    // The samples that should look enabled get this empty handler. The last three buttons are made
    // without one, and that is what the section's text presents as disabled.
    const auto noop = [] {};
    auto* save = new ClinicalButton(QStringLiteral("Save profile"), ClinicalButtonVariant::primary, noop);
    auto* busy = new ClinicalButton(QStringLiteral("Save profile"), ClinicalButtonVariant::primary, noop);
    busy->setBusy(true);
    auto* secondary = new ClinicalButton(QStringLiteral("Change date"), ClinicalButtonVariant::secondary, noop);
    secondary->setIcon(ClinicalIcon::calendarMonth);
    auto* quiet = new ClinicalButton(QStringLiteral("Reset date"), ClinicalButtonVariant::quiet, noop);
    quiet->setIcon(ClinicalIcon::restart);
    auto* destructive = new ClinicalButton(QStringLiteral("Delete bill"), ClinicalButtonVariant::destructive, noop);
    auto* disabledPrimary = new ClinicalButton(QStringLiteral("Send"), ClinicalButtonVariant::primary);
    auto* disabledDestructive = new ClinicalButton(QStringLiteral("Remove"), ClinicalButtonVariant::destructive);
    auto* disabledSecondary = new ClinicalButton(QStringLiteral("Export"), ClinicalButtonVariant::secondary);
    return wrapOf({save, busy, secondary, quiet, destructive, disabledPrimary, disabledDestructive, disabledSecondary});
}

QWidget* chipsSection()
{
    QList<QWidget*> chips;
    chips << new ClinicalStatusChip(QStringLiteral("Draft"), ClinicalStatusTone::neutral);
    chips << new ClinicalStatusChip(QStringLiteral("Paid"), ClinicalStatusTone::success);
    chips << new ClinicalStatusChip(QStringLiteral("Due today"), ClinicalStatusTone::warning);
    chips << new ClinicalStatusChip(QStringLiteral("Allergy"), ClinicalStatusTone::danger);
    chips << new ClinicalStatusChip(QStringLiteral("Linked"), ClinicalStatusTone::info);
    // The one chip that mixes scripts, to show whether Devanagari fits the height of a chip next
    // to the Latin ones.
    chips << new ClinicalStatusChip(QStringLiteral("Recall ") + QStringLiteral("पुनः"), ClinicalStatusTone::recall);
    return wrapOf(chips, 8);
}

QWidget* cardsSection()
{
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    // The texts are plain ASCII because they go through fromLatin1(); Hindi here would come out
    // garbled and has to be written with QStringLiteral as elsewhere.
    const struct {
        ClinicalCardTone tone;
        const char* text;
    } tones[] = {
        {ClinicalCardTone::neutral, "Neutral card: the surface with its hairline border and facet."},
        {ClinicalCardTone::success, "Backup finished and verified."},
        {ClinicalCardTone::warning, "Two appointments overlap at 11:00."},
        {ClinicalCardTone::danger, "This patient is allergic to penicillin."},
        {ClinicalCardTone::info, "Sync resumes when the clinic network is back."},
    };
    for (const auto& t : tones) {
        auto* card = new ClinicalCard(label(QString::fromLatin1(t.text), [](const AppTheme& th) { return th.textTheme.bodyMedium; }));
        card->setTone(t.tone);
        col->addWidget(card);
    }
    auto* selected = new ClinicalCard(label(QStringLiteral("Selected, tappable card (prism rim at rest)"),
                                            [](const AppTheme& th) { return th.textTheme.bodyMedium; }));
    // An empty tap handler is enough to get the tappable look. The two tappable cards also get a
    // semantic label, which names the action for assistive technology; the tone cards above have
    // neither.
    selected->setOnTap([] {});
    selected->setSemanticLabel(QStringLiteral("Selected, tappable card"));
    selected->setSelected(true);
    col->addWidget(selected);
    auto* tappable = new ClinicalCard(label(QStringLiteral("Tappable card"), [](const AppTheme& th) { return th.textTheme.bodyMedium; }));
    tappable->setOnTap([] {});
    tappable->setSemanticLabel(QStringLiteral("Tappable card"));
    col->addWidget(tappable);
    return box;
}

QWidget* progressSection()
{
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(16);
    // Shows three forms of the same widget: without a value it is indeterminate, with a fraction
    // from 0 to 1 it is determinate, and setInline() gives the compact form. The value 0.426 is
    // deliberately not a whole percentage, so the sample also covers a figure that needs rounding.
    auto* indeterminate = new ClinicalProgress(QStringLiteral("Loading patients"));
    auto* determinate = new ClinicalProgress(QStringLiteral("Importing CSV"), 0.426);
    determinate->setDetail(QStringLiteral("120 rows"));
    auto* inlineForm = new ClinicalProgress(QStringLiteral("Syncing"), 0.75);
    inlineForm->setInline(true);
    col->addWidget(indeterminate);
    col->addWidget(determinate);
    // The alignment keeps the inline form at its natural width; without it the column would
    // stretch it like the two bars above.
    col->addWidget(inlineForm, 0, Qt::AlignLeft);
    return box;
}

// Stacks one view of each kind used here, from one with a message and two actions down to ones
// with only a title, so the spacing can be compared when parts are left out. None of them is given
// a bounded height, as they share one scrolling column.
QWidget* statesSection()
{
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("No patients yet"));
    empty->setMessage(QStringLiteral("Register the first patient to start the queue."));
    empty->setPrimaryAction(new ClinicalButton(QStringLiteral("Register patient"), ClinicalButtonVariant::primary, [] {}));
    empty->setBoundedHeight(false);
    auto* error = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Could not load the queue"));
    error->setMessage(QStringLiteral("Check the clinic network and try again."));
    error->setPrimaryAction(new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary, [] {}));
    error->setSecondaryAction(new ClinicalButton(QStringLiteral("Details"), ClinicalButtonVariant::secondary, [] {}));
    error->setBoundedHeight(false);
    auto* blocking = new ClinicalStateView(ClinicalStateKind::blockingError, QStringLiteral("Database key lost"));
    blocking->setBoundedHeight(false);
    auto* loading = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Opening the records"));
    loading->setBoundedHeight(false);
    col->addWidget(empty);
    col->addWidget(error);
    col->addWidget(blocking);
    col->addWidget(loading);
    return box;
}

// Builds the text field variants and reports through `focusable` which one the caller may focus.
// The list is written to without a check, so it must not be null; buildSurface() makes sure of
// that.
QWidget* fieldsSection(QList<ClinicalTextField*>* focusable)
{
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(16);
    auto* name = new ClinicalTextField(QStringLiteral("Patient name"));
    name->setText(QStringLiteral("Sunita ") + QStringLiteral("देवी"));
    name->setHelpText(QStringLiteral("As on the Aadhaar card; Hindi is fine."));
    auto* focused = new ClinicalTextField(QStringLiteral("Chief complaint (focused)"));
    focused->setHintText(QStringLiteral("What brings the patient in"));
    // The validator accepts any input, so the error on this field comes only from setErrorText()
    // below. That keeps the error look in place whatever the validator would say about the five
    // digits.
    auto* error = ClinicalTextField::phone(QStringLiteral("Phone"), [](const QString&) { return std::optional<QString>(); });
    error->setText(QStringLiteral("98765"));
    error->setErrorText(QStringLiteral("Enter 10 digits."));
    auto* date = ClinicalTextField::date(QStringLiteral("Date of birth"), [] {}, QStringLiteral("DD/MM/YYYY"));
    auto* search = ClinicalTextField::search(QStringLiteral("Search patients"), QStringLiteral("Name, phone or ID"));
    auto* multi = ClinicalTextField::multiline(QStringLiteral("Advice / notes"), 6, 3);
    multi->setText(QStringLiteral("Rest for two days.\nParacetamol 500 mg if fever."));
    auto* secret = new ClinicalTextField(QStringLiteral("Backup passphrase"));
    secret->setObscureText(true);
    secret->setText(QStringLiteral("correct horse"));
    for (ClinicalTextField* f : {name, focused, error, date, search, multi, secret})
        col->addWidget(f);
    // Focus is not set here, because a widget can take it only once it is in an active window. The
    // field is handed out instead, and it looks as its title says only after the caller has
    // focused it.
    focusable->append(focused);
    return box;
}

QWidget* choicesSection()
{
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(16);
    // Each choice starts with its id, then the label, an optional detail and an icon. setValue()
    // below is given the id, "female", and not the label "Female".
    const QList<ClinicalChoice> genders = {
        {QStringLiteral("female"), QStringLiteral("Female"), QStringLiteral("Shown on prescriptions"), ClinicalIcon::none},
        {QStringLiteral("male"), QStringLiteral("Male"), QString(), ClinicalIcon::none},
        {QStringLiteral("other"), QStringLiteral("Other"), QString(), ClinicalIcon::none},
    };
    auto* dropdown = new ClinicalChoiceField(QStringLiteral("Gender"), genders, ClinicalChoicePresentation::dropdown);
    dropdown->setValue(QVariant(QStringLiteral("female")));
    auto* segmented = new ClinicalChoiceField(QStringLiteral("Payment mode"), {
        {QStringLiteral("cash"), QStringLiteral("Cash"), QString(), ClinicalIcon::none},
        {QStringLiteral("upi"), QStringLiteral("UPI"), QString(), ClinicalIcon::none},
        {QStringLiteral("card"), QStringLiteral("Card"), QString(), ClinicalIcon::none},
    }, ClinicalChoicePresentation::segmented);
    segmented->setValue(QVariant(QStringLiteral("upi")));
    segmented->setHelpText(QStringLiteral("Printed on the bill."));
    auto* chips = new ClinicalChoiceField(QStringLiteral("Bill status"), {
        {QStringLiteral("draft"), QStringLiteral("Draft"), QString(), ClinicalIcon::editNote},
        {QStringLiteral("paid"), QStringLiteral("Paid"), QString(), ClinicalIcon::checkCircleOutline},
        {QStringLiteral("due"), QStringLiteral("Due"), QString(), ClinicalIcon::none},
    }, ClinicalChoicePresentation::chips);
    chips->setValue(QVariant(QStringLiteral("paid")));
    auto* dateControl = new ClinicalDateControl(QStringLiteral("Appointment date"), QStringLiteral("Mon, 16 Mar 2026"),
                                                QStringLiteral("Select appointment date"), [] {}, QStringLiteral("Change date"));
    dateControl->setDetail(QStringLiteral("Reminders go out the evening before."));
    dateControl->setOnReset([] {});
    // The loop's braced list needs one element type, and these are pointers to different classes,
    // so each is cast to QWidget* first.
    for (QWidget* w : {static_cast<QWidget*>(dropdown), static_cast<QWidget*>(segmented), static_cast<QWidget*>(chips),
                       static_cast<QWidget*>(dateControl)})
        col->addWidget(w);
    return box;
}


// Stacks widgets from top to bottom without outer margins. Adding them to the layout of `box`
// makes them its children, so the caller only has to place the returned widget.
QWidget* column(const QList<QWidget*>& widgets, int spacing = 12)
{
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(spacing);
    for (QWidget* w : widgets)
        col->addWidget(w);
    return box;
}

// Shows one avatar for each colour family, followed by the brand mark in two sizes. The families
// are found by trying chart numbers, so the section does not rely on how an id is mapped to a
// family.
QWidget* huesSection()
{
    QList<QWidget*> avatars;
    // One chart number per family, so all nine show.
    QStringList ids;
    // Tries P1, P2, P3 and so on and keeps an id only if its family is not in the list yet. If P1
    // and P2 share a family, P2 is skipped and P3 is tried. The search ends when all families are
    // found or after P499, so a family that no id reaches leaves one avatar fewer instead of an
    // endless loop.
    for (int n = 1; ids.size() < PatientHues::familyCount && n < 500; ++n) {
        const QString id = QStringLiteral("P%1").arg(n);
        const QString family = PatientHues::familyFor(id).name;
        bool seen = false;
        for (const QString& other : ids)
            seen = seen || PatientHues::familyFor(other).name == family;
        if (!seen)
            ids << id;
    }
    const QStringList names = {QStringLiteral("Ravi Kumar"), QStringLiteral("सुनीता देवी"), QStringLiteral("Asha"), QStringLiteral("Mohan Lal"),
                               QStringLiteral("Priya Sharma"), QStringLiteral("Imran Khan"), QStringLiteral("Lata"), QStringLiteral("Dev Patel"),
                               QStringLiteral("Kavya Rao")};
    // The index into the names wraps round, so more families than names would repeat names and not
    // read past the end: with nine names, the tenth avatar gets the first name again.
    for (qsizetype i = 0; i < ids.size(); ++i)
        avatars << new PatientAvatar({ids[i], names[i % names.size()], QString(), 26, QByteArray(), false});
    avatars << new BrandLogo(48) << new BrandLogo(72);
    return wrapOf(avatars, 12);
}

QWidget* motionSection()
{
    auto* odometer = new ClinicalOdometer(QStringLiteral("₹1,500.00"), TextStyle{}.withSize(32).withWeight(700));
    auto* morph = new ClinicalSentMorph(QStringLiteral("Open WhatsApp"), [] {}, ClinicalIcon::chat);
    auto* sent = new ClinicalSentMorph(QStringLiteral("Send message"), [] {}, ClinicalIcon::send);
    // Fired at once, without a click, so that the requested state stands next to the idle one
    // above.
    sent->fire();
    auto* page = new QWidget();
    page->setFixedHeight(120);
    // The sync action starts no work and returns an empty future; the sample is only there for the
    // look of the pull cue.
    auto* pull = new ClinicalPullToSync(page, [] { return QFuture<void>(); });
    pull->setFixedHeight(120);
    pull->overscroll(-400); // armed: the sync symbol on the prism circle
    return column({wrapOf({odometer, morph, sent}, 12), pull});
}

QWidget* allergySection()
{
    using A = ClinicalAllergyAvailability;
    // The banners stand in the order of the section's description. The second and third both have
    // no allergies and differ only in the first flag, which separates "none known" from "not
    // recorded". The last two pass an empty record, because their availability says there is
    // nothing to read yet.
    return column({new ClinicalAllergyBanner(ClinicalAllergyRecord({QStringLiteral("Penicillin"), QStringLiteral("सल्फ़ा")}, false, true), A::ready),
                   new ClinicalAllergyBanner(ClinicalAllergyRecord({}, true, true), A::ready),
                   new ClinicalAllergyBanner(ClinicalAllergyRecord({}, false, true), A::ready),
                   new ClinicalAllergyBanner(ClinicalAllergyRecord(), A::unavailable),
                   new ClinicalAllergyBanner(ClinicalAllergyRecord(), A::loading)});
}

// Fills the pad by sending it mouse events, so the sample goes through the same input path as a
// real signature and not through a shortcut that sets a picture. The callback ignores what is
// captured.
QWidget* signatureSection()
{
    auto* pad = new SignaturePad([](const CapturedSignature&) {}, 200);
    // A signature drawn as a mouse would: one stroke and a dot.
    const auto send = [pad](QEvent::Type type, QPointF at) {
        // The same point serves as local and global position, since the pad is not on a screen
        // yet. For a release the set of held buttons is empty, because the button is already up
        // when the event is delivered.
        QMouseEvent e(type, at, at, Qt::LeftButton, type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        // sendEvent() delivers the event before it returns, so the event can live on the stack and
        // the strokes arrive in order. Posting it would need a heap object and would leave the pad
        // empty for now.
        QCoreApplication::sendEvent(pad, &e);
    };
    send(QEvent::MouseButtonPress, QPointF(40, 130));
    // x moves right by 6 a step, from 46 to 280, while y swings round 130. The swing is 50 high
    // for steps whose last digit is 0 to 4 and 30 for the others, which makes the line uneven like
    // handwriting. Step 1 lands near (46, 117.6) and step 6 near (76, 100.1).
    for (int i = 1; i <= 40; ++i)
        send(QEvent::MouseMove, QPointF(40 + i * 6, 130 - 50 * std::sin(i / 4.0) * (i % 10 < 5 ? 1 : 0.6)));
    send(QEvent::MouseButtonRelease, QPointF(280, 120));
    // A press and a release at one point, without a move between them, make the dot: the case of a
    // stroke that has no length.
    send(QEvent::MouseButtonPress, QPointF(300, 150));
    send(QEvent::MouseButtonRelease, QPointF(300, 150));
    return pad;
}

QWidget* splitSection()
{
    const auto pane = [](const QString& text) {
        auto* card = new ClinicalCard(label(text, [](const AppTheme& t) { return t.textTheme.bodyMedium; }));
        return card;
    };
    // The two texts at the end name the panes, while the cards passed first are their contents.
    auto* split = new ClinicalSplitView(pane(QStringLiteral("Side pane: list, modes, identity")), pane(QStringLiteral("Main pane")),
                                        QStringLiteral("Side pane"), QStringLiteral("Main pane"));
    split->setFixedHeight(120);
    return split;
}

// Makes 10,000 rows to show that the table copes with far more than fit on screen. The data is
// computed from the row index with no randomness, so two builds give the same table.
QWidget* tableSection()
{
    QList<ClinicalDataRow> rows;
    const char* outcomes[] = {"valid", "duplicate", "invalid"};
    for (int i = 0; i < 10000; ++i) {
        // Traced for the first rows: i = 0 gives id "csv-preview-2-valid", row 2, "Patient 1",
        // mobile 9876510000 and fee 500.00; i = 1 gives row 3, the Hindi name, "duplicate" and
        // 537.00. The number in the id keeps the ids unique, as the outcomes repeat every three
        // rows. Fees stay between 500 and 1399, and mobiles keep ten digits up to the last row.
        ClinicalDataRow r{QStringLiteral("csv-preview-%1-%2").arg(i + 2).arg(QString::fromLatin1(outcomes[i % 3])),
                          {QString::number(i + 2), i % 4 == 1 ? QStringLiteral("सुनीता देवी") : QStringLiteral("Patient %1").arg(i + 1),
                           QStringLiteral("98765%1").arg(10000 + i), QString::number(500 + (i * 37) % 900) + QStringLiteral(".00"),
                           QString::fromLatin1(outcomes[i % 3])},
                          {}};
        // Index remainder 2 is the "invalid" outcome, so only those rows get actions. Keep this in
        // step with the order of `outcomes`. The actions carry null handlers.
        if (i % 3 == 2)
            r.actions = {{QStringLiteral("Fix"), nullptr}, {QStringLiteral("Skip"), nullptr}};
        rows.append(r);
    }
    auto* table = new ClinicalDataTable({{QStringLiteral("Row"), true}, {QStringLiteral("Name"), false}, {QStringLiteral("Mobile"), false},
                                         {QStringLiteral("Fee"), true}, {QStringLiteral("Outcome"), false}},
                                        rows, QStringLiteral("Sample rows by outcome"));
    // Comes to 434 pixels, a small part of what the rows need, so the table has to scroll inside
    // itself.
    table->setFixedHeight(48 * 9 + 2);
    auto* card = new ClinicalCard(table);
    // Without padding the table reaches the card's edge, and the card serves as its frame.
    card->setPadding(QMargins(0, 0, 0, 0));
    return card;
}

// Pairs a full card with a sparse one for both kinds of queue card where the difference matters:
// the first appointment has all its lines and handlers, the second only what is needed to open the
// patient.
QWidget* queueSection()
{
    ClinicalAppointmentQueueCard::Options a;
    a.patientId = QStringLiteral("P1");
    a.patientName = QStringLiteral("Ravi Kumar");
    a.scheduleLine = QStringLiteral("Today, 10:30 · Follow-up");
    a.contactLine = QStringLiteral("+91 98765 43210");
    a.followUpLine = QStringLiteral("Next visit: Mon, 16 Mar 2026");
    a.notes = QStringLiteral("Bring the last X-ray. ") + QStringLiteral("खाली पेट आएँ।");
    a.statusLabel = QStringLiteral("Reminder due");
    a.statusTone = ClinicalStatusTone::warning;
    a.onSend = [] {};
    a.onCopy = [] {};
    a.openSemanticLabel = QStringLiteral("Open Ravi Kumar");
    a.onOpenPatient = [] {};
    a.onVisitNote = [] {};
    a.onRecordOutcome = [] {};
    // The contact, follow-up and notes lines and the send, copy, visit and outcome handlers stay
    // unset here, which shows how the card closes up when they are absent.
    ClinicalAppointmentQueueCard::Options plain;
    plain.patientId = QStringLiteral("P7");
    plain.patientName = QStringLiteral("सुनीता देवी");
    plain.scheduleLine = QStringLiteral("Today, 11:00");
    plain.statusLabel = QStringLiteral("Scheduled");
    plain.openSemanticLabel = QStringLiteral("Open Sunita Devi");
    plain.onOpenPatient = [] {};
    ClinicalPatientQueueCard::Options p;
    p.patientId = QStringLiteral("P12");
    p.patientName = QStringLiteral("Asha Verma");
    p.detailLine = QStringLiteral("Birthday today · turns 42");
    p.contactLine = QStringLiteral("+91 91234 56789");
    p.attemptCount = 2;
    p.sendLabel = QStringLiteral("Send birthday wish");
    p.sendSemanticLabel = QStringLiteral("Send birthday wish to Asha Verma");
    p.copySemanticLabel = QStringLiteral("Copy message for Asha Verma");
    p.openSemanticLabel = QStringLiteral("Open Asha Verma");
    // One empty handler is assigned from right to left through all four, which works because the
    // fields accept each other's type.
    p.onSend = p.onCopy = p.onOpenPatient = p.onDismiss = [] {};
    // A copy of the finished options, so the changes below do not reach the first card. Fields
    // that are not set again keep the values of `p`.
    auto busy = p;
    busy.patientId = QStringLiteral("P13");
    busy.patientName = QStringLiteral("Mohan Lal");
    busy.attemptCount = 0;
    busy.sending = true;
    return column({new ClinicalAppointmentQueueCard(a), new ClinicalAppointmentQueueCard(plain), new ClinicalPatientQueueCard(p),
                   new ClinicalPatientQueueCard(busy)});
}

// Fills each part of the messaging page with sample data: modes on offer, patients in the queue,
// the template editor and its preview. The handlers are empty, so choosing a mode or saving
// changes nothing behind the page.
QWidget* workspace()
{
    ClinicalMessagingWorkspace::Options o;
    o.modes = {{QStringLiteral("Reminder"), QStringLiteral("Appointment reminders"), QStringLiteral("Patients with a visit tomorrow"), ClinicalIcon::calendarToday, 0},
               {QStringLiteral("recall-all"), QStringLiteral("Recall queue"), QStringLiteral("Patients due for a follow-up visit"), ClinicalIcon::eventRepeat, 3},
               {QStringLiteral("Birthday"), QStringLiteral("Birthday wishes"), QStringLiteral("Patients with a birthday today"), ClinicalIcon::chat, 0}};
    // Has to be the id of one of the modes above; the editor title further down is written to
    // match it.
    o.selectedModeId = QStringLiteral("recall-all");
    o.patients = {{QStringLiteral("P1"), QStringLiteral("Ravi Kumar"), QStringLiteral("+91 98765 43210"), QStringLiteral("Last visit 01/02/2026"),
                   QStringLiteral("Due"), ClinicalStatusTone::recall},
                  {QStringLiteral("P2"), QStringLiteral("सुनीता देवी"), QString(), QStringLiteral("Last visit 12/01/2026"), QStringLiteral("Attempts 2"),
                   ClinicalStatusTone::success},
                  {QStringLiteral("P3"), QStringLiteral("Asha Verma"), QStringLiteral("+91 91234 56789"), QString(), QStringLiteral("Ready"), ClinicalStatusTone::info}};
    o.editorTitle = QStringLiteral("Recall queue template");
    o.editorDescription = QStringLiteral("Edit the selected language without changing patient data or queue rules.");
    o.templateText = QStringLiteral("Namaste {{patient_name}}, your follow-up visit at {{clinic_name}} is due.");
    // Written by hand and not produced from the template above, so a change to the template text
    // needs the same change here. It is the template with "Ravi Kumar" and "Shanti Clinic" put in
    // for the two placeholders.
    o.previewText = QStringLiteral("Namaste Ravi Kumar, your follow-up visit at Shanti Clinic is due.");
    o.statusLabel = QStringLiteral("Template saved");
    o.statusTone = ClinicalStatusTone::success;
    o.onSaveTemplate = o.onPreview = o.onCopy = o.onSendTest = o.onRefresh = o.onClearQueue = [] {};
    o.onOpenWhatsApp = o.onAppointmentOptions = o.onRemovePatient = [](const ClinicalMessagePatient&) {};
    o.onModeSelected = [](const QString&) {};
    return new ClinicalMessagingWorkspace(o);
}

// Gives the sample bill the same moment on each build, so the page does not change from day to
// day. 06:30 UTC is noon in India (UTC+5:30), so the calendar day is the same in both zones.
class FixedClock final : public Clock {
public:
    Instant now() const override { return Instant::fromUtc(2026, 3, 16, 6, 30); }
};

// Makes a bill from a draft through Bill::create() and shows it with a sample clinic profile.
// Names and one service are in Hindi to try both scripts in the printed layout.
QWidget* billView()
{
    Bill::Draft d;
    d.patientName = QStringLiteral("सुनीता देवी");
    d.patientAge = QStringLiteral("34");
    d.patientGender = QStringLiteral("Female");
    d.patientPhone = QStringLiteral("+919876543210");
    d.consultingDoctor = QStringLiteral("Dr. Priya Sharma");
    d.paymentMode = QStringLiteral("UPI");
    // Set by hand and equal to the sum of the services below: 500 + 250.5 + 1000 = 1750.5. Change
    // both together, or the sample bill will not add up.
    d.amount = 1750.5;
    d.services = {{QStringLiteral("Consultation"), 500.0}, {QStringLiteral("परामर्श शुल्क"), 250.5}, {QStringLiteral("Dressing"), 1000.0}};
    auto* view = new ProfessionalBillView(Bill::create(d, FixedClock()));
    view->setProfile(DoctorProfile()
                         .with(DoctorProfile::Field::clinicName, QStringLiteral("Shanti Clinic"))
                         .with(DoctorProfile::Field::clinicFullAddress, QStringLiteral("12 MG Road, Pune 411001"))
                         .with(DoctorProfile::Field::clinicPhone, QStringLiteral("+91 20 1234 5678")));
    view->setMinimumHeight(1300);
    return view;
}

// Wraps a section's content with its title and description. `trailing` is optional: null leaves
// the section without a widget beside its title.
ClinicalSection* section(const QString& title, const QString& description, QWidget* child, QWidget* trailing = nullptr)
{
    auto* s = new ClinicalSection(title, child);
    s->setDescription(description);
    if (trailing)
        s->setTrailing(trailing);
    return s;
}

} // namespace

// Returns a new page without a parent, so the caller has to place or delete it. `dark` affects
// only the header's wording and accent; the rest of the colours come from the theme that applies
// where the page is placed. `focusable` may be null, and gets a field only for Surface::page.
QWidget* ComponentGalleryScreen::buildSurface(Surface surface, bool dark, QList<ClinicalTextField*>* focusable)
{
    // Stands in when the caller passes no list, so fieldsSection() can append without a check. It
    // lasts as long as this call, which is as long as it is used.
    QList<ClinicalTextField*> ignored;
    if (!focusable)
        focusable = &ignored;
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(32);
    const bool full = surface == Surface::page;
    if (surface == Surface::composites) {
        col->addWidget(section(QStringLiteral("Patient hues"), QStringLiteral("The nine families, initials on their colours, and the brand mark."), huesSection()));
        col->addWidget(section(QStringLiteral("Motion"), QStringLiteral("Odometer, sent morph (idle and requested) and the armed pull cue."), motionSection()));
        col->addWidget(section(QStringLiteral("Split view"), QString(), splitSection()));
        col->addWidget(section(QStringLiteral("Allergy banner"), QStringLiteral("Known, none known, not recorded, unavailable, loading."), allergySection()));
        col->addWidget(section(QStringLiteral("Signature pad"), QStringLiteral("Sign here"), signatureSection()));
    } else if (surface == Surface::table) {
        col->addWidget(section(QStringLiteral("Data table"), QStringLiteral("10,000 sample rows, painted as they scroll into view."), tableSection()));
    } else if (surface == Surface::queue) {
        col->addWidget(section(QStringLiteral("Queue cards"), QStringLiteral("Appointment and patient queue cards."), queueSection()));
    } else if (full) {
        col->addWidget(section(QStringLiteral("Palette and prism"), QStringLiteral("All 42 colours in declared order, then the signature gradient."), new PaletteStrip()));
        col->addWidget(section(QStringLiteral("Type scale"), QStringLiteral("Manrope with Noto Sans Devanagari for Hindi."), typographySection()));
        col->addWidget(section(QStringLiteral("Buttons"), QStringLiteral("Primary, busy, secondary, quiet, destructive; then disabled."), buttonsSection(),
                               new ClinicalButton(QStringLiteral("Trailing action"), ClinicalButtonVariant::quiet, [] {})));
        col->addWidget(section(QStringLiteral("Status chips"), QString(), chipsSection()));
        col->addWidget(section(QStringLiteral("Cards"), QStringLiteral("The five tones, selected and tappable."), cardsSection()));
        col->addWidget(section(QStringLiteral("Progress"), QString(), progressSection()));
        col->addWidget(section(QStringLiteral("State views"), QString(), statesSection()));
        col->addWidget(section(QStringLiteral("Text fields"), QString(), fieldsSection(focusable)));
        col->addWidget(section(QStringLiteral("Choices and date"), QString(), choicesSection()));
    } else {
        // Also reached by the bill and the workspace, whose `body` is dropped again below together
        // with what is added here.
        col->addWidget(section(QStringLiteral("Today's queue"), QStringLiteral("Patients waiting at the front desk."), cardsSection()));
    }
    if (surface == Surface::bill || surface == Surface::workspace) {
        // These fill the route themselves, as their screens place them.
        delete body;
        // Returned without the scaffold, so these two have no gallery header and no Cancel and
        // Save actions.
        return surface == Surface::bill ? billView() : workspace();
    }
    auto* scaffold = new ClinicalScaffold(body);
    auto* header = new ClinicalPageHeader(QStringLiteral("Component gallery"));
    header->setEyebrow(QStringLiteral("DESIGN SYSTEM"));
    header->setSubtitle(QStringLiteral("Every component in the ") + (dark ? QStringLiteral("Indigo Night") : QStringLiteral("Porcelain Dawn")) +
                        QStringLiteral(" palette."));
    header->setStatus(wrapOf({new ClinicalStatusChip(QStringLiteral("Synced"), ClinicalStatusTone::success),
                              new ClinicalStatusChip(QStringLiteral("Offline ") + QStringLiteral("ऑफ़लाइन"), ClinicalStatusTone::warning)}, 8));
    header->setActions({new ClinicalButton(QStringLiteral("Export"), ClinicalButtonVariant::secondary, [] {}),
                        new ClinicalButton(QStringLiteral("New bill"), ClinicalButtonVariant::primary, [] {})});
    // The accent is read from a fixed palette because the header is not under a themed parent yet.
    // It does not follow a later theme change, which is one reason setDark() has to build the page
    // again.
    header->setAccentColor((dark ? ClinicalColors::dark() : ClinicalColors::light()).accent);
    scaffold->setHeader(header);
    scaffold->setMaxContentWidth(980);
    scaffold->setActions({new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary, [] {}),
                          new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary, [] {})});
    scaffold->setScrollable(true);
    return scaffold;
}

namespace {

struct SurfaceChoice {
    ComponentGalleryScreen::Surface surface;
    const char* id;
    const char* label;
};

// Links a surface to the id that the chooser hands back and the label it shows. The ids must
// differ from each other, since the handler finds the surface by id, and a surface without an
// entry cannot be chosen on screen.
const SurfaceChoice kSurfaces[] = {
    {ComponentGalleryScreen::Surface::page, "page", "Components"},
    {ComponentGalleryScreen::Surface::composites, "composites", "Composites"},
    {ComponentGalleryScreen::Surface::table, "table", "Data table"},
    {ComponentGalleryScreen::Surface::queue, "queue", "Queue cards"},
    {ComponentGalleryScreen::Surface::bill, "bill", "Bill"},
    {ComponentGalleryScreen::Surface::workspace, "workspace", "Messaging workspace"},
};

} // namespace

// Sets up the theme first, then the control bar, then the layout, and builds the first page last,
// because rebuild() adds the page to that layout.
ComponentGalleryScreen::ComponentGalleryScreen(bool dark, QWidget* parent) : QWidget(parent), _dark(dark)
{
    setObjectName(QStringLiteral("component-gallery"));
    // The gallery's own theme, so that either palette can be looked at whatever the device's.
    _scope = new AppThemeScope(this, 0, false);
    _scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());

    QList<ClinicalChoice> surfaces;
    for (const SurfaceChoice& c : kSurfaces)
        surfaces.append({QString::fromLatin1(c.id), QString::fromLatin1(c.label), QString(), ClinicalIcon::none});
    auto* surfaceField = new ClinicalChoiceField(QStringLiteral("Gallery page"), surfaces, ClinicalChoicePresentation::chips);
    surfaceField->setObjectName(QStringLiteral("gallery-surface"));
    // Has to name the surface that rebuild() shows first, or the chooser and the page disagree
    // until the first click.
    surfaceField->setValue(QVariant(QStringLiteral("page")));
    surfaceField->setOnChanged([this, surfaceField](std::optional<QVariant> value) {
        // An empty value means nothing is chosen; it is ignored, so the page and the chooser stay
        // as they are.
        if (!value)
            return;
        for (const SurfaceChoice& c : kSurfaces) {
            if (value->toString() == QLatin1String(c.id)) {
                // The handler writes the value back to the field itself, and only for an id in the
                // table, so an unknown id changes neither the chooser nor the page.
                surfaceField->setValue(value);
                showSurface(c.surface);
            }
        }
    });
    auto* paletteField = new ClinicalChoiceField(QStringLiteral("Palette"), {
        {QStringLiteral("light"), QStringLiteral("Porcelain Dawn"), QString(), ClinicalIcon::none},
        {QStringLiteral("dark"), QStringLiteral("Indigo Night"), QString(), ClinicalIcon::none},
    }, ClinicalChoicePresentation::segmented);
    paletteField->setObjectName(QStringLiteral("gallery-palette"));
    paletteField->setValue(QVariant(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    paletteField->setOnChanged([this, paletteField](std::optional<QVariant> value) {
        if (!value)
            return;
        paletteField->setValue(value);
        // Anything other than "dark" counts as light, which fits the two ids offered above.
        setDark(value->toString() == QLatin1String("dark"));
    });
    auto* modal = wrapOf({new ClinicalButton(QStringLiteral("Show dialog"), ClinicalButtonVariant::secondary, [this] { showDialogSample(this); }),
                          new ClinicalButton(QStringLiteral("Show action sheet"), ClinicalButtonVariant::secondary, [this] { showSheetSample(this); }),
                          new ClinicalButton(QStringLiteral("Show snackbar"), ClinicalButtonVariant::secondary, [this] { showSnackbarSample(this); })},
                         8);
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("gallery-controls"));
    auto* barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(16, 12, 16, 8);
    barLayout->setSpacing(8);
    barLayout->addWidget(surfaceField);
    barLayout->addWidget(paletteField);
    barLayout->addWidget(modal);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The bar goes in without a stretch and stays at its own height; rebuild() adds the page below
    // it with stretch 1, so the page takes the rest.
    layout->addWidget(bar);
    rebuild();
}

// Does nothing for the surface already shown, so a second click on the same chip does not wipe
// what was typed into the samples.
void ComponentGalleryScreen::showSurface(Surface surface)
{
    if (surface == _surface)
        return;
    _surface = surface;
    rebuild();
}

void ComponentGalleryScreen::setDark(bool dark)
{
    if (dark == _dark)
        return;
    _dark = dark;
    // The theme is switched before rebuild(), so the new page is created under the new palette and
    // its header accent, taken from `_dark`, agrees with it.
    _scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    rebuild();
}

// Replaces the page under the control bar. The controls that lead here sit in the bar and not in
// the page, so deleting the page does not delete the control whose handler is still running.
void ComponentGalleryScreen::rebuild()
{
    // Deleted at once and not with deleteLater(): Qt takes a deleted widget out of its layout, so
    // the old and the new page never share the space.
    delete _surfaceWidget;
    _surfaceWidget = buildSurface(_surface, _dark);
    // The cast relies on the constructor having installed a QVBoxLayout; another kind of layout
    // there would make it invalid.
    static_cast<QVBoxLayout*>(layout())->addWidget(_surfaceWidget, 1);
}

// Shows the destructive kind of dialog with a text field as its content, so that title, message,
// content and both buttons appear together. The buttons' handlers are empty, so no answer is acted
// on.
void ComponentGalleryScreen::showDialogSample(QWidget* context)
{
    auto* content = new ClinicalTextField(QStringLiteral("Reason"));
    content->setText(QStringLiteral("Patient asked to cancel"));
    showClinicalDialog(context, QStringLiteral("Cancel the appointment?"), ClinicalDialogKind::destructive,
                       {new ClinicalButton(QStringLiteral("Keep"), ClinicalButtonVariant::secondary, [] {}),
                        new ClinicalButton(QStringLiteral("Cancel appointment"), ClinicalButtonVariant::destructive, [] {})},
                       QStringLiteral("The patient will get a message that the visit on 16/03/2026 is cancelled."), content);
}

// The entries cover a plain item, one with a detail line and one in the danger tone. Each needs
// its own id to be told apart; the choice itself is not used here.
void ComponentGalleryScreen::showSheetSample(QWidget* context)
{
    showClinicalActionSheet(context, QStringLiteral("Create next appointment"), QStringLiteral("Choose when the patient should come back."),
                            {{QStringLiteral("1"), QStringLiteral("In 1 month"), QString(), ClinicalIcon::calendarToday, ClinicalStatusTone::info},
                             {QStringLiteral("2"), QStringLiteral("In 2 months"), QString(), ClinicalIcon::calendarToday, ClinicalStatusTone::info},
                             {QStringLiteral("3"), QStringLiteral("In 3 months"), QString(), ClinicalIcon::calendarToday, ClinicalStatusTone::info},
                             {QStringLiteral("custom"), QStringLiteral("Choose a date"), QStringLiteral("Enter a specific future date"),
                              ClinicalIcon::calendarMonth, ClinicalStatusTone::neutral},
                             {QStringLiteral("delete"), QStringLiteral("Remove the recall"), QString(), ClinicalIcon::errorOutline,
                              ClinicalStatusTone::danger}});
}

// The name is in Hindi to show mixed scripts in the message, and the "Review" action does nothing.
void ComponentGalleryScreen::showSnackbarSample(QWidget* context)
{
    ClinicalSnackbar::show(context, QStringLiteral("Bill saved for ") + QStringLiteral("सुनीता देवी"), ClinicalStatusTone::success,
                           QStringLiteral("Review"), 4000, [] {});
}
