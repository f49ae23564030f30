/*
 * Builds one bill from a patient record: the user edits the details, service lines, mode and
 * status, and a running total follows the amounts. The doctor's profile supplies the visit fees,
 * at first and again when it changes, and a fee typed by hand is left alone. Saving goes from
 * field checks through a draft to the billing service in a background task. A stored bill then
 * passes through an optional celebration to a dialog that leads back or on to the print preview.
 * The saving flag keeps a second save from starting while one is running.
 */
#include "screens/billing/billing_form_screen.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/number_text.h"
#include "runtime/text_utils.h"
#include "screens/billing/adaptive_form_scroll.h"
#include "screens/billing/bill_preview_page.h"
#include "screens/billing/billing_screen_host.h"
#include "screens/billing/billing_screen_parts.h"
#include "screens/billing/payment_celebration.h"
#include "services/app_event_bus.h"
#include "services/billing/billing_service.h"
#include "utils/clinic_form_utils.h"
#include "utils/rupee_format.h"
#include "utils/value_text.h"
#include "theme/app_motion.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_adaptive_row.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_dropdown.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_odometer.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Text of a patient field whatever its stored type: null gives an empty text, a string comes back
// as it is, and a number or other value goes through ValueText. A chart number held as a number
// therefore still counts as present in generateBill.
QString textOf(const JsonObject& row, const char* key)
{
    const JsonValue& v = row.value(QString::fromLatin1(key));
    if (v.isNull())
        return QString();
    return v.isString() ? v.toString() : ValueText::of(v);
}

// The fallback is used when the text does not parse as a number. A fee that parses is kept even
// when it is 0, so a profile can make a visit type free of charge.
double feeOf(const QString& text, double fallback)
{
    return ValueText::parseReal(TextUtils::trim(text)).value_or(fallback);
}

// Text that does not parse counts as 0, which lets the total be worked out while a field is blank
// or half typed.
double amountText(const QString& text) { return ValueText::parseReal(TextUtils::trim(text)).value_or(0.0); }

// The visit types, labelled with the fees they charge now.
QList<ClinicalChoice> typeChoices(const BillingFormScreen& form)
{
    return {
        {int(BillType::newPatient), QStringLiteral("New patient (") + RupeeFormat::text(form.defaultAmount(BillType::newPatient)) + u')', QString(), ClinicalIcon::none},
        {int(BillType::oldPatient), QStringLiteral("Returning patient (") + RupeeFormat::text(form.defaultAmount(BillType::oldPatient)) + u')', QString(), ClinicalIcon::none},
        {int(BillType::freePatient), QStringLiteral("Free consultation (") + RupeeFormat::text(0) + u')', QString(), ClinicalIcon::none},
    };
}

}  // namespace

// Writes a fee chosen by the form, not by the user. The flag is raised around setText so that the
// amount field's change handler does not mark the line as edited by hand, which would stop later
// fee updates from reaching it.
void BillingFormScreen::Line::setAmount(double value)
{
    setting = true;
    // As staff type a fee: 300, 250.5 (no trailing ".0").
    const double whole = std::trunc(value);
    // A value equal to its truncated form is written as an integer: 300.0 becomes 300, while 250.5
    // truncates to 250, differs, and keeps its fraction. The 1e15 bound keeps the conversion to a
    // 64-bit integer well inside its range.
    amount->setText(whole == value && std::abs(value) < 1e15 ? NumberText::integerText(std::int64_t(whole))
                                                             : NumberText::realText(value));
    setting = false;
}

// Builds the whole page first and fills it afterwards. The first service line comes after the
// layouts and the total exist, because adding a line rebuilds the cards and refreshes that total.
// The profile is asked for last, so its result finds the doctor field and the first line in place.
BillingFormScreen::BillingFormScreen(BillingService& service, BillingScreenHost host, JsonObject patient, QWidget* parent)
    : QWidget(parent), _service(service), _host(std::move(host)), _patient(std::move(patient))
{
    setObjectName(QStringLiteral("billing-form"));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    // Patient and bill.
    auto* patientBox = new QWidget;
    auto* patientLayout = new QVBoxLayout(patientBox);
    patientLayout->setContentsMargins(0, 0, 0, 0);
    _typeField = new ClinicalChoiceField(QStringLiteral("Patient type"), typeChoices(*this), ClinicalChoicePresentation::dropdown);
    _typeField->setObjectName(QStringLiteral("bill-type"));
    refreshTypeChoices();
    _typeField->setOnChanged([this](std::optional<QVariant> v) {
        // A cleared or invalid choice leaves the visit type as it was. The cast is sound because
        // typeChoices stores each BillType as its int value.
        if (v && v->isValid())
            setVisitType(BillType(v->toInt()));
    });
    patientLayout->addWidget(_typeField);
    _statusField = new ClinicalChoiceField(QStringLiteral("Bill status"),
                                           {{QStringLiteral("Pending"), QStringLiteral("Pending"), QString(), ClinicalIcon::hourglass},
                                            {QStringLiteral("Paid"), QStringLiteral("Paid"), QString(), ClinicalIcon::check}},
                                           ClinicalChoicePresentation::chips);
    _statusField->setValue(QVariant(_status));
    _statusField->setOnChanged([this](std::optional<QVariant> v) {
        if (v)
            setStatus(v->toString());
    });
    patientLayout->addWidget(_statusField);
    _name = new ClinicalTextField(QStringLiteral("Patient name"));
    _name->setObjectName(QStringLiteral("bill-patient-name"));
    _name->setValidator([](const QString& t) { return ClinicFormUtils::validateRequiredTrimmed(t); });
    _phone = ClinicalTextField::phone(QStringLiteral("Phone number"), [](const QString& t) { return ClinicFormUtils::validatePhone(t); });
    _phone->setObjectName(QStringLiteral("bill-phone"));
    _doctor = new ClinicalTextField(QStringLiteral("Consulting doctor"));
    _doctor->setObjectName(QStringLiteral("bill-doctor"));
    _referredBy = new ClinicalTextField(QStringLiteral("Referred by"));
    _referredBy->setObjectName(QStringLiteral("bill-referred-by"));
    // Name and phone carry validators and can hold back a save; doctor and referrer have none and
    // may stay blank.
    for (auto* f : {_name, _phone, _doctor, _referredBy})
        patientLayout->addWidget(f);
    auto* patientSection = new ClinicalSection(QStringLiteral("Patient and bill"), new ClinicalCard(patientBox));
    patientSection->setDescription(QStringLiteral("Required fields are validated inline before anything is saved."));
    column->addWidget(patientSection);

    // Services.
    auto* servicesBox = new QWidget;
    auto* servicesLayout = new QVBoxLayout(servicesBox);
    servicesLayout->setContentsMargins(0, 0, 0, 0);
    _linesBox = new QWidget;
    _linesLayout = new QVBoxLayout(_linesBox);
    _linesLayout->setContentsMargins(0, 0, 0, 0);
    servicesLayout->addWidget(_linesBox);
    _total = new ClinicalOdometer(RupeeFormat::text(0));
    _total->setObjectName(QStringLiteral("bill-total"));
    // Label and figure share a row on a card of 360 or more (its padding taken off) while
    // text is scaled below 1.5; else the figure stands under the label.
    auto* totalRow = new ClinicalAdaptiveRow(BillingScreenParts::label(QStringLiteral("Total"), BillingScreenParts::Text::title), _total,
                                             360 - 32);
    totalRow->setObjectName(QStringLiteral("bill-total-row"));
    totalRow->setTrailAlignment(Qt::AlignRight | Qt::AlignVCenter, Qt::AlignLeft);
    totalRow->setStackWhen([](const QWidget* w) { return AppTheme::textScaleFactor(w) >= 1.5; });
    _totalCard = new ClinicalCard(totalRow);
    _totalCard->setObjectName(QStringLiteral("bill-total-card"));
    _totalCard->setTitle(QStringLiteral("Bill total"));
    servicesLayout->addWidget(_totalCard);
    auto* add = new ClinicalButton(QStringLiteral("Add service"), ClinicalButtonVariant::secondary);
    add->setObjectName(QStringLiteral("bill-add-service"));
    // A line added by hand starts with no name and an amount of 0, and unlike the first line it
    // takes no fee from the profile when added.
    add->setOnPressed([this] { addLine(QString(), 0); });
    auto* servicesSection = new ClinicalSection(QStringLiteral("Services"), servicesBox);
    servicesSection->setDescription(QStringLiteral("Add each service separately so the receipt remains clear."));
    servicesSection->setTrailing(add);
    column->addWidget(servicesSection);

    // Payment.
    _modeField = new ClinicalChoiceField(QStringLiteral("Payment mode"),
                                         {{QStringLiteral("Cash"), QStringLiteral("Cash"), QString(), ClinicalIcon::payments},
                                          {QStringLiteral("UPI"), QStringLiteral("UPI"), QString(), ClinicalIcon::qrCode}},
                                         ClinicalChoicePresentation::segmented);
    _modeField->setValue(QVariant(_mode));
    // The field already shows the new choice here, so the handler stores it directly;
    // setPaymentMode is the way in for code that must change the field as well.
    _modeField->setOnChanged([this](std::optional<QVariant> v) {
        if (v)
            _mode = v->toString();
    });
    auto* paymentSection = new ClinicalSection(QStringLiteral("Payment"), new ClinicalCard(_modeField));
    paymentSection->setDescription(QStringLiteral("Select how this bill will be settled."));
    column->addWidget(paymentSection);

    _save = new ClinicalButton(QStringLiteral("Save bill"), ClinicalButtonVariant::primary);
    _save->setObjectName(QStringLiteral("bill-save"));
    _save->setIcon(ClinicalIcon::save);
    _save->setBusyLabel(QStringLiteral("Saving bill"));
    _save->setOnPressed([this] { generateBill(); });
    column->addStretch(1);

    // The form scrolls under a fixed header; in compact mode the whole page scrolls as one.
    _formScroll = new AdaptiveFormScroll(body, _compact);
    _page = new ClinicalScaffold(_formScroll, this);
    _header = new ClinicalPageHeader(QStringLiteral("Create bill"));
    _header->setSubtitle(QStringLiteral("Review patient details, services, payment, and status before saving."));
    _header->setEyebrow(QStringLiteral("BILLING"));
    _statusChip = new ClinicalStatusChip(_status, BillingScreenParts::statusTone(_status));
    _header->setStatus(_statusChip);
    _page->setHeader(_header);
    _page->setMaxContentWidth(760);
    _page->setScrollable(_compact);
    _page->setActions({_save});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_page);

    // Name, phone and referrer are copied into editable fields, and the bill takes them from
    // there. Age, gender, address and chart number stay in the patient record and are read from it
    // when saving.
    _name->setText(textOf(_patient, "patient_name"));
    _phone->setText(textOf(_patient, "mobile_number"));
    _referredBy->setText(textOf(_patient, "referred_by"));
    // Starts with the returning-patient fee, 500 until a profile has been read; applyProfile
    // replaces the amount later if nobody has typed in it.
    addLine(QStringLiteral("Consultation"), defaultAmount(BillType::oldPatient));
    readProfile();
    if (AppEventBus* bus = _host.eventBus())
        _settings = bus->on(
            QStringLiteral("shared_setting_updated"),
            [this](const JsonObject& payload) {
                // Other shared settings are announced under the same event name, so the key is
                // checked before the profile is read again.
                if (payload.value(QStringLiteral("key")).toString() == u"doctor_profile")
                    readProfile();
            },
            this);
}

// Both conditions must hold: a 599-wide window at scale 1.5 is compact, while 600 at the same
// scale, or 599 at 1.4, is not.
bool BillingFormScreen::compactModeFor(int windowWidth, double textScale)
{
    return windowWidth < 600 && textScale >= 1.5;
}

// Called on show, resize and font change, so it returns early unless the mode has really flipped;
// otherwise each resize step would lay the page out again.
void BillingFormScreen::updateLayoutMode()
{
    const bool compact = compactModeFor(window()->width(), AppTheme::textScaleFactor(this));
    if (compact == _compact)
        return;
    _compact = compact;
    // The page is laid out again around the same fields: the one being typed in keeps the focus.
    QPointer<QWidget> focused = QApplication::focusWidget();
    // Focus is noted before the switch, and only if it lies inside this form, so that a field
    // elsewhere in the application is not given focus back by this page. The QPointer covers a
    // widget that disappears during the switch.
    if (focused && !isAncestorOf(focused))
        focused = nullptr;
    // The inner scroll area and the page change together, since they take turns at scrolling: the
    // form area in normal mode, the page in compact mode.
    _formScroll->setCompact(compact);
    _page->setScrollable(compact);
    if (focused)
        focused->setFocus(Qt::OtherFocusReason);
}

void BillingFormScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateLayoutMode();
}

void BillingFormScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateLayoutMode();
}

void BillingFormScreen::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A changed text scale reaches the page as a font change.
    if (event->type() == QEvent::FontChange)
        updateLayoutMode();
}

// The subscription is cancelled before the lines are freed, so a late settings event cannot start
// a profile read on a form that is being taken down. The Line records are plain objects owned by
// this list, not by Qt's parent tree.
BillingFormScreen::~BillingFormScreen()
{
    _settings.cancel();
    qDeleteAll(_lines);
}

// Fee for a visit type, taken from the profile if there is one. With no profile, or with a fee
// text that does not parse, a returning patient costs 500 and a new one 800; a profile fee of 650
// replaces either. Free visits ignore the profile.
double BillingFormScreen::defaultAmount(BillType type) const
{
    switch (type) {
    case BillType::freePatient:
        return 0;
    case BillType::oldPatient:
        return _profile ? feeOf(_profile->value(DoctorProfile::Field::defaultOldPatientFee), 500) : 500;
    case BillType::newPatient:
        return _profile ? feeOf(_profile->value(DoctorProfile::Field::defaultNewPatientFee), 800) : 800;
    }
    return 0;
}

void BillingFormScreen::refreshTypeChoices()
{
    // The labels follow the fees; the values and their order stay.
    if (_typeField->dropdown())
        _typeField->dropdown()->setChoices(typeChoices(*this));
    // The selection is set again after the list is replaced, so the field shows the current type
    // with its new label.
    _typeField->setValue(QVariant(int(_type)));
}

// Reads the profile through the host's callback, which is copied into the task so that the work
// step does not touch the form. Without a callback, or when the read fails, the form keeps the
// profile and fees it already has.
void BillingFormScreen::readProfile()
{
    auto read = _host.doctorProfile;
    if (!read)
        return;
    UiTask::run(this, [read] { return read(); },
                [this](UiTask::Outcome<DoctorProfile> outcome) {
                    if (outcome.ok())
                        applyProfile(*outcome.value);
                });
}

// Takes in a newly read profile without overwriting the user's work: the doctor's name is filled
// in only while that field is empty, and the first line's fee changes only if it was not typed by
// hand. With a returning patient chosen and a profile fee of 450, an untouched 500 becomes 450.
void BillingFormScreen::applyProfile(const DoctorProfile& profile)
{
    _profile = profile;
    if (!profile.doctorName().isEmpty() && _doctor->text().isEmpty())
        _doctor->setText(profile.doctorName());
    if (!_lines.isEmpty() && !_lines.first()->editedByHand)
        _lines.first()->setAmount(defaultAmount(_type));
    refreshTypeChoices();
    refreshTotal();
}

// Moves the visit fee onto the first line when the type changes; further lines are left alone.
// Without a profile, switching to a new patient turns an untouched 500 into 800, while an amount
// typed as 300 stays 300.
void BillingFormScreen::setVisitType(BillType type)
{
    _type = type;
    if (!_lines.isEmpty() && !_lines.first()->editedByHand)
        _lines.first()->setAmount(defaultAmount(type));
    _typeField->setValue(QVariant(int(type)));
    refreshTotal();
}

// Status is shown in two places, the choice field and the header chip, so changes go through here
// to keep both in step with the value that is saved.
void BillingFormScreen::setStatus(const QString& status)
{
    _status = status;
    _statusField->setValue(QVariant(status));
    _statusChip->setLabel(status);
    _statusChip->setTone(BillingScreenParts::statusTone(status));
}

void BillingFormScreen::setPaymentMode(const QString& mode)
{
    _mode = mode;
    _modeField->setValue(QVariant(mode));
}

void BillingFormScreen::addLine(const QString& name, double amount)
{
    auto* line = new Line;
    line->name = new ClinicalTextField(QStringLiteral("Service / purpose"));
    line->name->setValidator([](const QString& t) { return ClinicFormUtils::validateRequiredTrimmed(t); });
    line->amount = new ClinicalTextField(QStringLiteral("Amount"));
    line->amount->setKeyboardType(ClinicalKeyboardType::number);
    line->amount->setValidator([](const QString& t) { return ClinicFormUtils::validateFee(t); });
    // Texts are set before the change handlers are attached, so filling in the starting values
    // does not call back into the form before the line has joined the list.
    line->name->setText(name);
    line->setAmount(amount);
    line->name->setOnChanged([this](const QString&) { refreshTotal(); });
    // The handler keeps a bare pointer to the line, so the record must live as long as its amount
    // field can still report changes.
    line->amount->setOnChanged([this, line](const QString&) {
        if (!line->setting)
            line->editedByHand = true;
        refreshTotal();
    });
    _lines.append(line);
    rebuildLines();
    line->name->setFocus();
}

void BillingFormScreen::removeLine(int index)
{
    // The last line cannot be removed, which means a bill has at least one service. An index
    // outside the list is ignored.
    if (_lines.size() <= 1 || index < 0 || index >= _lines.size())
        return;
    // The line leaves the list before the rebuild, so rebuildLines does not rescue its fields from
    // the old card and they go away with it.
    Line* line = _lines.takeAt(index);
    line->name->deleteLater();
    line->amount->deleteLater();
    delete line;
    rebuildLines();
}

// Makes a fresh card for each line after an add or a remove, so titles, object names and the index
// held by each remove button match the list again.
void BillingFormScreen::rebuildLines()
{
    // The line fields live on; only their cards are made again.
    while (QLayoutItem* item = _linesLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Qt deletes children along with their parent, so the fields of lines still in use are
            // detached from the old card first. Without this, their text would be lost and the
            // Line records would point at deleted widgets.
            for (Line* l : _lines) {
                if (l->name->parentWidget() && w->isAncestorOf(l->name))
                    l->name->setParent(nullptr);
                if (l->amount->parentWidget() && w->isAncestorOf(l->amount))
                    l->amount->setParent(nullptr);
            }
            w->hide();
            w->setParent(nullptr);
            // Deletion is deferred because the rebuild may have been started by the remove button
            // inside this very card, whose click handler is still running. Deleting the layout
            // item below does not delete the widget.
            w->deleteLater();
        }
        delete item;
    }
    for (int i = 0; i < _lines.size(); ++i) {
        Line* line = _lines[i];
        auto* box = new QWidget;
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        // Name and amount side by side (three parts to two) from 560 of the card's content
        // width, else the amount under the name.
        auto* fields = new ClinicalAdaptiveRow(line->name, line->amount, 560);
        fields->setObjectName(QStringLiteral("bill-service-fields-%1").arg(i));
        fields->setStretch(3, 2);
        fields->setTrailAlignment({}, {});
        row->addWidget(fields, 1);
        // A single line gets no remove button, in keeping with the check in removeLine.
        if (_lines.size() > 1) {
            auto* remove = new ClinicalIconButton(ClinicalIcon::close, QStringLiteral("Remove service %1").arg(i + 1),
                                                  [this, i] { removeLine(i); });
            row->addWidget(remove);
        }
        line->name->setObjectName(QStringLiteral("bill-service-name-%1").arg(i));
        line->amount->setObjectName(QStringLiteral("bill-service-amount-%1").arg(i));
        auto* card = new ClinicalCard(box);
        card->setTitle(QStringLiteral("Service %1").arg(i + 1));
        _linesLayout->addWidget(card);
    }
    refreshTotal();
}

// Adds up the amounts as they stand in the fields, so the figure is never stored separately: 300,
// a blank and 250.5 give 550.5.
double BillingFormScreen::total() const
{
    double sum = 0;
    for (const Line* l : _lines)
        sum += amountText(l->amount->text());
    return sum;
}

void BillingFormScreen::refreshTotal() { _total->setValue(RupeeFormat::text(total())); }

// Gathers the lines as name and amount pairs, adding up lines with the same trimmed name at the
// place where it first appears. Consultation 300, X-ray 200 and Consultation 100 become
// Consultation 400 and X-ray 200. The comparison is exact, so names that differ in case stay
// apart.
Bill::Services BillingFormScreen::collectServices() const
{
    Bill::Services out;
    for (const Line* l : _lines) {
        const QString name = TextUtils::trim(l->name->text());
        const double amount = amountText(l->amount->text());
        bool merged = false;
        for (auto& [n, a] : out)
            if (n == name) {
                a += amount;
                merged = true;
                break;
            }
        if (!merged)
            out.append({name, amount});
    }
    return out;
}

// Checks the form, builds a draft and stores the bill in a task. The checks come before the saving
// flag is raised, so their early returns leave the Save button usable.
void BillingFormScreen::generateBill()
{
    if (_saving)
        return;
    if (!ClinicalTextField::validateAll(this)) {
        ClinicalSnackbar::show(this, QStringLiteral("Some required bill details are missing or invalid."), ClinicalStatusTone::danger);
        return;
    }
    // A bill is filed under the patient's chart number; without one it would mix patients.
    const QString chart = TextUtils::trim(textOf(_patient, "patient_number"));
    if (chart.isEmpty()) {
        ClinicalSnackbar::show(this, QStringLiteral("This patient has no chart number yet. The bill was not saved."),
                                         ClinicalStatusTone::danger);
        return;
    }
    _saving = true;
    _save->setBusy(true);

    Bill::Draft d;
    d.services = collectServices();
    QStringList names;
    // Amount and description come from the merged services, so they agree with the list on the
    // bill: Consultation 400 and X-ray 200 give 600 and the text "Consultation, X-ray".
    for (const auto& [name, amount] : d.services) {
        d.amount += amount;
        names.append(name);
    }
    d.description = names.join(QStringLiteral(", "));
    d.patientId = chart;
    d.patientName = TextUtils::trim(_name->text());
    d.patientPhone = TextUtils::trim(_phone->text());
    d.patientAge = textOf(_patient, "age");
    d.patientGender = textOf(_patient, "gender");
    d.patientAddress = textOf(_patient, "address");
    d.type = _type;
    d.paymentMode = _mode;
    d.status = _status;
    d.consultingDoctor = TextUtils::trim(_doctor->text());
    d.referredBy = TextUtils::trim(_referredBy->text());
    auto setting = _host.setting;
    BillingService* service = &_service;
    UiTask::run(
        this,
        [service, d, setting]() mutable {
            // A missing callback, an absent setting and an empty name all end in "Unknown Device",
            // so the creator is not left blank.
            const std::optional<QString> device = setting ? setting(QStringLiteral("device_name")) : std::nullopt;
            d.createdBy = device && !device->isEmpty() ? *device : QStringLiteral("Unknown Device");
            Bill bill = Bill::create(d);
            service->saveBill(bill);
            return bill;
        },
        [this](UiTask::Outcome<Bill> outcome) {
            // The flag and the busy state are cleared before the outcome is looked at, so a failed
            // save leaves the form as typed and ready for another try.
            _saving = false;
            _save->setBusy(false);
            if (!outcome.ok()) {
                HV_DEBUG("[Billing] ", QStringLiteral("Error saving bill: ") + HalvyraError::typeNameOf(outcome.failure));
                ClinicalSnackbar::show(this, QStringLiteral("Could not save the bill. Please try again."), ClinicalStatusTone::danger);
                Q_EMIT saveFailed();
                return;
            }
            celebrate(*outcome.value);
        });
}

void BillingFormScreen::celebrate(const Bill& bill)
{
    // A paid bill gets its short celebration over the total before the dialog, unless the
    // system asks for no animations; the page takes input again meanwhile.
    if (!BillingService::isPaid(bill.status()) || AppMotion::isReduced(this) || !_totalCard) {
        finishSave(bill);
        return;
    }
    _celebrating = true;
    auto* celebration = new PaymentCelebration(_totalCard);
    _celebration = celebration;
    // The bill is captured by value because the reference passed in does not outlive this call,
    // while the animation ends later. The connection is made before start so that the finished
    // signal is not missed.
    connect(celebration, &PaymentCelebration::finished, this, [this, celebration, bill] {
        _celebrating = false;
        celebration->hide();
        // The celebration is the sender of the signal being handled, so it is deleted later, not
        // on the spot.
        celebration->deleteLater();
        finishSave(bill);
    });
    celebration->start();
}

// Announces the stored bill, then asks whether to go on to the preview. The signal goes out before
// the dialog opens, so listeners learn of the bill whatever the user picks.
void BillingFormScreen::finishSave(const Bill& bill)
{
    Q_EMIT billSaved(bill.id());
    auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::quiet);
    auto* preview = new ClinicalButton(QStringLiteral("Open print preview"), ClinicalButtonVariant::primary);
    preview->setIcon(ClinicalIcon::print);
    close->setObjectName(QStringLiteral("bill-saved-close"));
    preview->setObjectName(QStringLiteral("bill-saved-preview"));
    // Each button closes the dialog's route with its own answer: false for Close, true for the
    // preview.
    close->setOnPressed([close] {
        if (auto* nav = ClinicalNavigator::of(close))
            nav->popRouteOf(close, QVariant(false));
    });
    preview->setOnPressed([preview] {
        if (auto* nav = ClinicalNavigator::of(preview))
            nav->popRouteOf(preview, QVariant(true));
    });
    // The form may be gone by the time the dialog closes, so the callback holds it weakly and has
    // its own copies of the bill and the profile callback.
    QPointer<BillingFormScreen> self(this);
    showClinicalDialog(this, QStringLiteral("Bill saved"), ClinicalDialogKind::confirmation, {close, preview},
                       QStringLiteral("The bill is safely stored. You can close this form or continue to the print preview."), nullptr,
                       [self, bill, profile = _host.doctorProfile](std::optional<QVariant> result) {
                           if (!self)
                               return;
                           ClinicalNavigator* nav = ClinicalNavigator::of(self);
                           // A dialog dismissed without an answer has no result and is treated
                           // like Close.
                           const bool openPreview = result && result->toBool();
                           if (!openPreview)
                               ClinicalSnackbar::show(self, QStringLiteral("Bill saved"), ClinicalStatusTone::success);
                           if (!nav)
                               return;
                           // The preview takes this page's place: back from it returns below the form.
                           QMetaObject::invokeMethod(nav, [nav, self, bill, openPreview, profile] {
                               if (self)
                                   nav->popRouteOf(self, std::nullopt);
                               if (openPreview)
                                   nav->push(new BillPreviewPage(bill, profile));
                           }, Qt::QueuedConnection);
                       });
}
