/*
 * Shows one patient's lab results, outstanding orders and the clinic-wide list of awaited results,
 * and lets staff enter results, record or cancel orders and edit the list of suggested tests.
 * reload() reads everything in one background task and hands it back to the screen in one step;
 * rebuild() then discards the page's content and makes it again from those members. Every change
 * runs as its own task against the store and ends in another reload(), so the page shows what the
 * store returns and not what was typed. A raised _busy makes rebuild() create the action buttons
 * disabled, which is why it must be set before rebuild() is called. Callbacks reach the screen
 * through a QPointer, because it may be closed while a dialog or task is still open.
 */
#include "screens/labs/lab_results_screen.h"

#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/labs/lab_results.h"
#include "services/labs/lab_store.h"
#include "utils/clinic_date_time.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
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
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>

#include <memory>

namespace {

// Caps the clinic-wide list: with 35 pending orders, the first 20 that pending() returns are
// shown. It also bounds the patient name lookups made in one load.
constexpr int kAwaitingShown = 20;
const QString kNotRead = QStringLiteral("The results could not be read. Try again.");
const QString kNotSaved = QStringLiteral("That was not saved. Try again.");

// Turns the text of a range field into an optional bound. Blank or whitespace-only text means that
// the report gave no bound, which must stay distinct from a bound of 0, so it returns nullopt
// before any parsing.
std::optional<double> boundFrom(const QString& text)
{
    const QString trimmed = TextUtils::trim(text);
    if (trimmed.isEmpty())
        return std::nullopt;
    return ValueText::parseReal(trimmed);
}

// The value is text and is joined as it stands, so an entry such as "<0.01" survives unchanged.
// "5.4" with unit "mmol/L" gives "5.4 mmol/L"; without a unit no trailing space is left.
QString valueWithUnit(const LabResult& r) { return r.unit.isEmpty() ? r.value : r.value + u' ' + r.unit; }

// Wires a dialog's two actions to close it with false and true.
void answerWith(ClinicalDialog* dialog, ClinicalButton* no, ClinicalButton* yes)
{
    // The handlers need the dialog to find its route, so they can be wired only after it has been
    // shown. With no dialog there is nothing to close and the buttons stay unwired.
    if (!dialog)
        return;
    no->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
    yes->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
}

}  // namespace

// The panel starts as the shipped list so that the entry pad has chips even before, or without, a
// successful load. _results is still unset here, which is what makes the first rebuild() show the
// progress view.
LabResultsScreen::LabResultsScreen(QString patientNumber, QString patientName, std::shared_ptr<LabStore> store,
                                   QWidget* parent)
    : QWidget(parent), _number(std::move(patientNumber)), _name(std::move(patientName)),
      _store(std::move(store)), _panel(LabStore::shippedPanel())
{
    setObjectName(QStringLiteral("lab-results-screen"));
    auto* holder = new QWidget;
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    auto* header = new ClinicalPageHeader(QStringLiteral("Results"));
    header->setEyebrow(QStringLiteral("Patient"));
    header->setSubtitle(_name);
    page->setHeader(header);
    page->setMaxContentWidth(800);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // Comes before reload() so that the page has its loading view while the first read runs. _body
    // must already exist, since rebuild() adds to it.
    rebuild();
    reload();
}

QStringList LabResultsScreen::awaitingLines() const
{
    QStringList lines;
    // Read once, so that all lines count their days from the same moment.
    const Instant now = _store->now();
    for (const auto& [order, name] : _awaiting)
        lines.append(order.analyte + QStringLiteral(" \u2014 ") + name + QStringLiteral(" \u00b7 ")
                     + QString::number(order.daysOutstanding(now)) + QStringLiteral(" days"));
    return lines;
}

// Reads the whole page afresh. The work lambda gets copies of the store pointer, number and name
// and never touches the screen, so closing the screen during the read leaves it with valid data;
// the shared pointer keeps the store alive until it ends.
void LabResultsScreen::reload()
{
    auto store = _store;
    const QString number = _number;
    const QString name = _name;
    QPointer<LabResultsScreen> self(this);
    UiTask::run(
        this,
        [store, number, name] {
            Loaded loaded;
            loaded.results = store->resultsFor(number);
            loaded.orders = store->ordersFor(number);
            loaded.panel = store->panel();
            const QList<LabOrder> pending = store->pending();
            for (qsizetype i = 0; i < pending.size() && i < kAwaitingShown; ++i) {
                const LabOrder& order = pending.at(i);
                // This patient's name is already known, so the store is asked only for the names
                // of other patients.
                loaded.awaiting.append({order, order.patientId == number ? name : store->patientNameFor(order.patientId)});
            }
            return loaded;
        },
        [self](UiTask::Outcome<Loaded> outcome) {
            if (!self)
                return;
            // Counts each finished load, failed ones included. loaded() is likewise emitted on
            // both paths, after rebuild(), so a listener finds the new widgets in place.
            ++self->_loads;
            // Must be cleared before either rebuild() below, or the buttons would be created
            // disabled again.
            self->_busy = false;
            if (!outcome.ok()) {
                self->_failed = true;
                // A failed refresh keeps the earlier results on the page and reports the error in
                // a snackbar. When nothing has ever been loaded there is no page to keep, and
                // rebuild() shows the full error view with its own Retry.
                if (self->_results)
                    ClinicalSnackbar::show(self, kNotRead, ClinicalStatusTone::danger, QStringLiteral("Retry"), 4000,
                                           [self] {
                                               if (self)
                                                   self->reload();
                                           });
                self->rebuild();
                Q_EMIT self->loaded();
                return;
            }
            self->_failed = false;
            self->_results = outcome.value->results;
            self->_orders = outcome.value->orders;
            self->_panel = outcome.value->panel;
            self->_awaiting = outcome.value->awaiting;
            self->rebuild();
            Q_EMIT self->loaded();
        });
}

// Uses the clinic's calendar date for the moment and a fixed English locale, so month names don't
// follow the computer's language. The fifth of March reads "05 Mar" and the year.
QString LabResultsScreen::dayText(Instant moment) const
{
    return QLocale(QLocale::English).toString(ClinicDateTime::fromInstant(moment).date(), QStringLiteral("dd MMM yyyy"));
}

// Makes the content anew from the members, in one of three states: failed first load, loading, or
// the full page. Nothing typed is lost by this, because entry fields live in dialogs and not in
// this content.
void LabResultsScreen::rebuild()
{
    if (_content) {
        _body->removeWidget(_content);
        _content->hide();
        // Deletion is deferred because rebuild() can be called from a button inside this content,
        // as Retry does below; deleting at once would destroy the button while its handler is
        // running. The old content is hidden first, so it doesn't show beside the new one until
        // the event loop removes it.
        _content->deleteLater();
    }
    // An unset _results means that no load has succeeded yet. A patient without results has a set
    // but empty list and goes on to the full page.
    if (!_results) {
        if (_failed) {
            auto* state = new ClinicalStateView(ClinicalStateKind::recoverableError, kNotRead);
            auto* retry = new ClinicalButton(QStringLiteral("Retry"), ClinicalButtonVariant::primary, [this] {
                // Cleared before rebuild() so that the page changes to the progress view while the
                // new read runs; left set, the error view would be built again.
                _failed = false;
                rebuild();
                reload();
            });
            retry->setObjectName(QStringLiteral("lab-retry"));
            state->setPrimaryAction(retry);
            state->setObjectName(QStringLiteral("lab-load-failed"));
            _content = state;
        } else {
            _content = new ClinicalProgress(QStringLiteral("Loading"));
        }
        _body->addWidget(_content, 0, Qt::AlignCenter);
        return;
    }
    QList<QWidget*> sections;

    const QList<LabResult> abnormal = LabResults::outOfRange(*_results);
    // The section is left out altogether when no value is out of range, unlike the outstanding and
    // all-results sections, which are always present because they carry the entry buttons.
    if (!abnormal.isEmpty()) {
        QList<QWidget*> cards;
        for (const LabResult& r : abnormal)
            cards.append(resultCard(r));
        auto* section = new ClinicalSection(QStringLiteral("Outside the range now"), ShellWidgets::column(cards, 12));
        section->setDescription(QStringLiteral("The latest value of each test only. Something that was abnormal in 2021 and "
                                               "normal since is not here."));
        section->setObjectName(QStringLiteral("lab-out-of-range"));
        sections.append(section);
    }

    QList<QWidget*> orderCards;
    // The patient's orders may include ones that are no longer outstanding, so they are filtered
    // here. _awaiting comes from a separate query and isn't used for this section.
    for (const LabOrder& order : _orders)
        if (order.isOutstanding())
            orderCards.append(orderCard(order));
    // Must be taken before the button row is appended to the same list. After that the list is
    // never empty, and the description could no longer say that nothing is waiting.
    const bool anyOutstanding = !orderCards.isEmpty();
    auto* record = new ClinicalButton(QStringLiteral("Record something ordered"), ClinicalButtonVariant::secondary,
                                      [this] { recordOrder(); });
    record->setObjectName(QStringLiteral("lab-record-order"));
    record->setEnabled(!_busy);
    orderCards.append(ShellWidgets::row({record}));
    auto* outstanding = new ClinicalSection(QStringLiteral("Still outstanding"), ShellWidgets::column(orderCards, 12));
    outstanding->setDescription(anyOutstanding ? QStringLiteral("Ordered, and no result entered yet.")
                                               : QStringLiteral("Nothing is waiting to come back."));
    outstanding->setObjectName(QStringLiteral("lab-outstanding"));
    sections.append(outstanding);

    QList<QWidget*> trendCards;
    const QList<LabTrend> trends = LabResults::trends(*_results);
    // The empty view goes into the same list as the trend cards, so the entry buttons follow it
    // and the first result can be entered from here.
    if (trends.isEmpty()) {
        auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("No results yet"));
        empty->setMessage(QStringLiteral("Enter what a report says and it is kept with this patient, with its range."));
        empty->setObjectName(QStringLiteral("lab-no-results"));
        trendCards.append(empty);
    }
    for (const LabTrend& trend : trends)
        trendCards.append(trendCard(trend));
    auto* enter = new ClinicalButton(QStringLiteral("Enter a result"), ClinicalButtonVariant::primary, [this] { enterResult(); });
    enter->setObjectName(QStringLiteral("lab-enter-result"));
    enter->setEnabled(!_busy);
    auto* pad = new ClinicalButton(QStringLiteral("Edit the entry pad"), ClinicalButtonVariant::quiet, [this] { editPanel(); });
    pad->setObjectName(QStringLiteral("lab-edit-pad"));
    pad->setEnabled(!_busy);
    trendCards.append(ShellWidgets::row({enter, pad}));
    auto* all = new ClinicalSection(QStringLiteral("All results"), ShellWidgets::column(trendCards, 12));
    all->setDescription(QStringLiteral("Newest first, grouped by test. A single measurement is shown as a value, never as a "
                                       "direction."));
    all->setObjectName(QStringLiteral("lab-all-results"));
    sections.append(all);

    if (!_awaiting.isEmpty()) {
        QList<QWidget*> lines;
        for (const QString& line : awaitingLines()) {
            auto* label = ShellWidgets::text(line, ShellWidgets::Role::small);
            label->setObjectName(QStringLiteral("lab-awaiting-line"));
            lines.append(label);
        }
        auto* awaiting = new ClinicalSection(QStringLiteral("Awaiting results across the clinic"), ShellWidgets::column(lines, 6));
        awaiting->setDescription(QStringLiteral("Every outstanding order, oldest first. A report that never arrives is silent "
                                                "\u2014 this list is where it stops being silent."));
        awaiting->setObjectName(QStringLiteral("lab-awaiting"));
        sections.append(awaiting);
    }
    _content = ShellWidgets::column(sections, 16);
    _body->addWidget(_content);
}

// Card for one out-of-range result. The chip has the warning tone without a check, because
// rebuild() passes only what outOfRange() returned. The chip's text is the flag alone when the
// result has no range label, otherwise the flag, a dot and the range.
QWidget* LabResultsScreen::resultCard(const LabResult& r)
{
    const QString range = r.rangeLabel();
    const QString flag = LabResult::flagLabel(r.flag());
    auto* chip = new ClinicalStatusChip(range.isEmpty() ? flag : flag + QStringLiteral(" \u00b7 ") + range,
                                        ClinicalStatusTone::warning);
    chip->setObjectName(QStringLiteral("lab-result-flag"));
    auto* value = ShellWidgets::text(valueWithUnit(r), ShellWidgets::Role::body);
    value->setObjectName(QStringLiteral("lab-result-value"));
    auto* card = new ClinicalCard(ShellWidgets::column({ShellWidgets::text(r.analyte, ShellWidgets::Role::label), value,
                                                        ShellWidgets::row({chip})},
                                                       6));
    card->setObjectName(QStringLiteral("lab-result-card"));
    card->setProperty("analyte", r.analyte);
    return card;
}

QWidget* LabResultsScreen::orderCard(const LabOrder& order)
{
    QString line = QStringLiteral("Ordered ") + dayText(order.orderedOn);
    const qint64 days = order.daysOutstanding(_store->now());
    // An order made less than a day ago shows only its date; from one full day on, the age is
    // added, as in "12 days ago".
    if (days >= 1)
        line += QStringLiteral(" \u00b7 ") + QString::number(days) + QStringLiteral(" days ago");
    auto* when = ShellWidgets::text(line, ShellWidgets::Role::small);
    when->setObjectName(QStringLiteral("lab-order-when"));
    auto* cancel = new ClinicalButton(QStringLiteral("No longer expected"), ClinicalButtonVariant::quiet);
    cancel->setObjectName(QStringLiteral("lab-order-cancel"));
    cancel->setAccessibleName(QStringLiteral("No longer expected: ") + order.analyte);
    cancel->setEnabled(!_busy);
    QPointer<LabResultsScreen> self(this);
    // The order is captured by value, since a reload replaces _orders and deletes this card while
    // the task may still need it. _busy is tested again at the press, because the enabled state
    // was fixed when the card was built.
    cancel->setOnPressed([self, order] {
        if (!self || self->_busy)
            return;
        auto store = self->_store;
        UiTask::run(self.data(), [store, order] { return store->cancel(order); }, [self](UiTask::Outcome<bool> outcome) {
            if (!self)
                return;
            if (!outcome.ok())
                ClinicalSnackbar::show(self, kNotSaved, ClinicalStatusTone::danger);
            // Runs after a failure too, so the card reflects what the store holds and not what the
            // press intended.
            self->reload();
        });
    });
    auto* card = new ClinicalCard(ShellWidgets::column(
        {ShellWidgets::text(order.analyte, ShellWidgets::Role::label), when, ShellWidgets::row({cancel})}, 6));
    card->setObjectName(QStringLiteral("lab-order-card"));
    card->setProperty("analyte", order.analyte);
    return card;
}

// Card with all the measurements of one test, each on its own line, with a chip directly beneath
// those flagged low or high. Other flags add no chip, so a result without a usable range carries
// no warning.
QWidget* LabResultsScreen::trendCard(const LabTrend& trend)
{
    QList<QWidget*> lines{ShellWidgets::text(trend.analyte, ShellWidgets::Role::label)};
    // Walks from the last index to the first because the page promises newest first; it relies on
    // trend.results running from oldest to newest. Three results are shown in the order 2, 1, 0.
    for (qsizetype i = trend.results.size() - 1; i >= 0; --i) {
        const LabResult& r = trend.results.at(i);
        QString text = valueWithUnit(r) + QStringLiteral(" \u00b7 ") + dayText(r.reportedOn);
        const QString range = r.rangeLabel();
        if (!range.isEmpty())
            text += QStringLiteral(" \u00b7 range ") + range;
        auto* line = ShellWidgets::text(text, ShellWidgets::Role::body);
        line->setObjectName(QStringLiteral("lab-trend-line"));
        lines.append(line);
        const LabFlag flag = r.flag();
        if (flag == LabFlag::low || flag == LabFlag::high) {
            auto* chip = new ClinicalStatusChip(LabResult::flagLabel(flag), ClinicalStatusTone::warning);
            chip->setObjectName(QStringLiteral("lab-trend-flag"));
            lines.append(ShellWidgets::row({chip}));
        }
    }
    if (!trend.isPlottable()) {
        // Tells two cases apart: several results of which too few are numeric, for example
        // "Positive" and "Negative", and a single measurement, which has no direction whatever its
        // value.
        auto* note = ShellWidgets::text(trend.results.size() > 1 ? QStringLiteral("Not enough numeric values to show a direction.")
                                                                 : QStringLiteral("One measurement so far."),
                                        ShellWidgets::Role::small);
        note->setObjectName(QStringLiteral("lab-trend-note"));
        lines.append(note);
    }
    auto* card = new ClinicalCard(ShellWidgets::column(lines, 6));
    card->setObjectName(QStringLiteral("lab-trend-card"));
    card->setProperty("analyte", trend.analyte);
    return card;
}

// Builds the row of test suggestions from the current _panel and ties it to the given field in
// both directions.
QWidget* LabResultsScreen::padChips(ClinicalTextField* field)
{
    // Each chip puts its test into the field; the chip shown chosen is the one whose test the
    // field holds, so a second chip picked, or a name typed, leaves no earlier chip chosen.
    auto chips = std::make_shared<QList<QPointer<ClinicalChoiceChip>>>();
    QPointer<ClinicalTextField> target(field);
    // Holds the list through a shared pointer because it is still empty here: the chips are
    // appended below, and later calls must see them. The comparison ignores outer spaces and case,
    // so typing " tsh " chooses a chip named "TSH". The list holds QPointers, so a chip already
    // deleted is skipped.
    const auto follow = [chips](const QString& text) {
        const QString typed = TextUtils::trim(text);
        for (const QPointer<ClinicalChoiceChip>& chip : std::as_const(*chips))
            if (chip)
                chip->setChecked(chip->text().compare(typed, Qt::CaseInsensitive) == 0);
    };
    QList<QWidget*> widgets;
    for (const QString& name : _panel) {
        auto* chip = new ClinicalChoiceChip(name, ClinicalIcon::none);
        chip->setObjectName(QStringLiteral("lab-pad-chip"));
        chip->setAccessibleName(name);
        connect(chip, &QAbstractButton::clicked, chip, [target, name, follow] {
            if (target)
                target->setText(name);
            // Called directly as well, so the chips are set right even if the field's text didn't
            // change. A checkable button toggles itself before clicked is sent, so pressing the
            // chosen chip again would otherwise leave it unchosen although the field still holds
            // its name.
            follow(name);
        });
        chips->append(chip);
        widgets.append(chip);
    }
    field->setOnChanged(follow);
    return ClinicalWrapLayout::hostOf(widgets, 8, 8);
}

// Opens the entry form and saves what was typed once it closes with Save. The value goes to the
// store as text, while the two range bounds go as optional numbers.
void LabResultsScreen::enterResult()
{
    if (_busy)
        return;
    auto* test = new ClinicalTextField(QStringLiteral("Test"));
    test->setObjectName(QStringLiteral("lab-entry-test"));
    QPointer<ClinicalTextField> testField(test);
    QWidget* chips = padChips(test);
    auto* value = new ClinicalTextField(QStringLiteral("Value"));
    value->setObjectName(QStringLiteral("lab-entry-value"));
    auto* unit = new ClinicalTextField(QStringLiteral("Unit (optional)"));
    unit->setObjectName(QStringLiteral("lab-entry-unit"));
    auto* low = new ClinicalTextField(QStringLiteral("Range low (optional)"));
    low->setObjectName(QStringLiteral("lab-entry-low"));
    low->setKeyboardType(ClinicalKeyboardType::number);
    auto* high = new ClinicalTextField(QStringLiteral("Range high (optional)"));
    high->setObjectName(QStringLiteral("lab-entry-high"));
    high->setKeyboardType(ClinicalKeyboardType::number);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("lab-entry-save"));
    QPointer<ClinicalTextField> valueField(value), unitField(unit), lowField(low), highField(high);
    QPointer<LabResultsScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Enter a result"), ClinicalDialogKind::form, {cancel, save},
        QStringLiteral("Type the value exactly as the report prints it. \"<0.01\" and \"Positive\" are results too and are kept "
                       "as written."),
        ShellWidgets::column({test, chips, value, unit, low, high}, 12),
        [self, testField, valueField, unitField, lowField, highField](std::optional<QVariant> answer) {
            const QString analyte = testField ? testField->text() : QString();
            const QString typed = valueField ? valueField->text() : QString();
            const QString units = unitField ? unitField->text() : QString();
            const std::optional<double> refLow = boundFrom(lowField ? lowField->text() : QString());
            const std::optional<double> refHigh = boundFrom(highField ? highField->text() : QString());
            // No answer means that the dialog was closed without either button, and false means
            // Cancel; neither saves anything.
            if (!answer || !answer->toBool() || !self)
                return;
            // Raised before rebuild(), so the page's buttons are disabled during the save and a
            // second entry can't be started meanwhile.
            self->_busy = true;
            self->rebuild();
            auto store = self->_store;
            const QString number = self->_number;
            UiTask::run(
                self.data(),
                [store, analyte, number, typed, units, refLow, refHigh] {
                    // Only whether a result came back is passed on: an empty return means that the
                    // store declined the entry, which the callback reports differently from a task
                    // that failed.
                    return store->saveResult(analyte, number, typed, units, refLow, refHigh).has_value();
                },
                [self](UiTask::Outcome<bool> outcome) {
                    if (!self)
                        return;
                    self->_busy = false;
                    if (!outcome.ok()) {
                        ClinicalSnackbar::show(self, kNotSaved, ClinicalStatusTone::danger);
                        // Needed although no data changed: the buttons were built disabled, and
                        // only new ones pick up the cleared _busy.
                        self->rebuild();
                        return;
                    }
                    if (!*outcome.value) {
                        ClinicalSnackbar::show(self, QStringLiteral("That was not saved. A result needs a test and a value."),
                                               ClinicalStatusTone::danger);
                        self->rebuild();
                        return;
                    }
                    // No rebuild() is needed on success, as the reload makes one when it finishes.
                    // Until then the page keeps the disabled buttons built before the save.
                    self->reload();
                });
        });
    answerWith(dialog, cancel, save);
    if (dialog) {
        // Enter in any field saves, as the Save button does.
        QPointer<ClinicalButton> saveButton(save);
        // Pressing Enter goes through the button's own activate(), so it takes the same path as a
        // click and the dialog closes with true. The guard covers a button deleted before its
        // field.
        for (ClinicalTextField* field : {test, value, unit, low, high})
            field->setOnSubmitted([saveButton](const QString&) {
                if (saveButton)
                    saveButton->activate();
            });
        test->setFocus();
    }
}

// Records a test as ordered for this patient. It follows the same steps as entering a result but
// doesn't raise _busy, so the page stays usable while the order is stored.
void LabResultsScreen::recordOrder()
{
    auto* test = new ClinicalTextField(QStringLiteral("Test"));
    test->setObjectName(QStringLiteral("lab-order-test"));
    QPointer<ClinicalTextField> testField(test);
    QWidget* chips = padChips(test);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Record it"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("lab-order-save"));
    QPointer<LabResultsScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Record what you have ordered"), ClinicalDialogKind::form, {cancel, save},
        QStringLiteral("It stays on the outstanding list until a result for it is entered. Nothing chases anybody "
                       "automatically."),
        ShellWidgets::column({test, chips}, 12), [self, testField](std::optional<QVariant> answer) {
            const QString analyte = testField ? testField->text() : QString();
            if (!answer || !answer->toBool() || !self)
                return;
            auto store = self->_store;
            const QString number = self->_number;
            UiTask::run(self.data(), [store, analyte, number] { return store->order(analyte, number).has_value(); },
                        [self](UiTask::Outcome<bool> outcome) {
                            if (!self)
                                return;
                            if (!outcome.ok())
                                ClinicalSnackbar::show(self, kNotSaved, ClinicalStatusTone::danger);
                            // Brings the new order into both the patient's outstanding section
                            // and, if it falls within the cap, the clinic-wide list.
                            self->reload();
                        });
        });
    answerWith(dialog, cancel, save);
    if (dialog) {
        QPointer<ClinicalButton> saveButton(save);
        test->setOnSubmitted([saveButton](const QString&) {
            if (saveButton)
                saveButton->activate();
        });
        test->setFocus();
    }
}

// Edits the suggestions offered by padChips() as plain text, one name per line. The field is
// filled from _panel, so saving without changes writes the same names in the same order.
void LabResultsScreen::editPanel()
{
    auto* tests = ClinicalTextField::multiline(QStringLiteral("Tests"), 16, 6);
    tests->setObjectName(QStringLiteral("lab-pad-tests"));
    tests->setText(_panel.join(u'\n'));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("lab-pad-save"));
    QPointer<ClinicalTextField> field(tests);
    QPointer<LabResultsScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Edit the entry pad"), ClinicalDialogKind::form, {cancel, save},
        QStringLiteral("One test per line, in the order you want the buttons. Clearing the list brings the shipped one back."),
        tests, [self, field](std::optional<QVariant> answer) {
            QStringList names;
            for (const QString& line : (field ? field->text() : QString()).split(u'\n')) {
                const QString trimmed = TextUtils::trim(line);
                // Blank lines are dropped, so "TSH", an empty line and " HbA1c " give the two
                // names "TSH" and "HbA1c". A cleared field gives an empty list, which is still
                // passed to savePanel(), since that is how the user asks for the shipped list.
                if (!trimmed.isEmpty())
                    names.append(trimmed);
            }
            if (!answer || !answer->toBool() || !self)
                return;
            auto store = self->_store;
            UiTask::run(self.data(), [store, names] { store->savePanel(names); }, [self](UiTask::Outcome<void> outcome) {
                if (!self)
                    return;
                if (!outcome.ok())
                    ClinicalSnackbar::show(self, kNotSaved, ClinicalStatusTone::danger);
                // Reads the panel back into _panel, so the next dialog that is opened offers the
                // stored list.
                self->reload();
            });
        });
    answerWith(dialog, cancel, save);
    if (dialog)
        tests->setFocus();
}
