/*
 * Shows the stock as last read from the store and takes two kinds of write, a new item and a
 * delivery. The content is not patched but rebuilt whole from `_standings` and `_busy`. A write
 * goes from a button to a dialog, from the dialog's result to a save method, and on success to
 * `load`, so the figures shown come from the store and not from what was typed. `_busy` admits one
 * write at a time and is cleared before the outcome is reported.
 */
#include "screens/stock/stock_screen.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/stock/stock_store.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_fitted_scroll_area.h"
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

#include <QCalendarWidget>
#include <QLocale>
#include <QVBoxLayout>
#include <mutex>

namespace {

// Both write callbacks prefer this text to their other messages whenever the store reports that it
// is read-only.
const QString kReadOnly = QStringLiteral("The inventory projection is active. This legacy store-room screen is read-only.");
// The `LL` makes the whole product 64-bit; 86,400,000,000 microseconds would not fit a 32-bit int.
constexpr std::int64_t kDayMicros = 24LL * 3600 * 1000000;

// The integer of a trimmed field, 0 when it does not read as one.
qint64 wholeNumber(const QString& text)
{
    // " 12 " gives 12, while a blank field gives 0. Callers therefore cannot tell blank from a
    // typed zero: a blank reorder level is saved as 0 and a blank quantity is reported as less
    // than one.
    return ValueText::parseInteger(TextUtils::trim(text)).value_or(0);
}

// The default for `Options::pickDate`. It returns at once; `picked` runs later, when the dialog
// closes with a date, and is not called on Cancel.
void calendarPicker(QWidget* context, QDate initial, QDate first, QDate last, std::function<void(QDate)> picked)
{
    auto* calendar = new QCalendarWidget;
    calendar->setObjectName(QStringLiteral("stock-expiry-picker"));
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(initial);
    calendar->setGridVisible(false);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    auto* choose = new ClinicalButton(QStringLiteral("Select"), ClinicalButtonVariant::primary);
    cancel->setOnPressed([cancel] {
        if (auto* nav = ClinicalNavigator::of(cancel))
            nav->popRouteOf(cancel, std::nullopt);
    });
    choose->setOnPressed([choose, calendar] {
        if (auto* nav = ClinicalNavigator::of(choose))
            nav->popRouteOf(choose, QVariant(calendar->selectedDate()));
    });
    // Double-clicking a day or pressing Enter on it acts as Select, through the button's own
    // handler.
    QObject::connect(calendar, &QCalendarWidget::activated, choose, [choose] { choose->click(); });
    showClinicalDialog(context, QStringLiteral("Expiry"), ClinicalDialogKind::form, {cancel, choose}, QString(), calendar,
                       [picked](std::optional<QVariant> result) {
                           // Cancel pops without a value, so the result is tested before the date
                           // is taken out of it.
                           if (result && result->canConvert<QDate>() && result->toDate().isValid())
                               picked(result->toDate());
                       });
    calendar->setFocus();
}

}  // namespace

StockScreen::StockScreen(Options options, QWidget* parent) : QWidget(parent), _o(std::move(options))
{
    // Checked before any child widget is created; the methods below use the store without testing
    // it again.
    if (!_o.store)
        throw ArgumentError(QStringLiteral("store"), QStringLiteral("The store room screen needs its store."));
    // The system clock is handed out by reference and not owned here, so the shared pointer gets a
    // deleter that does nothing.
    if (!_o.clock)
        _o.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    if (!_o.pickDate)
        _o.pickDate = calendarPicker;
    setObjectName(QStringLiteral("stock-screen"));
    auto* holder = new QWidget;
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    auto* header = new ClinicalPageHeader(QStringLiteral("What is on the shelf"));
    header->setEyebrow(QStringLiteral("Store room"));
    header->setSubtitle(QStringLiteral("Items, deliveries and what is left of them. The count comes from the dispensing "
                                       "record, so it is right on every device."));
    page->setHeader(header);
    page->setMaxContentWidth(760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // Runs before the first read so that the page starts with the progress indicator; `_standings`
    // is still unset here.
    rebuild();
    load();
}

// Converts to local time first, so the day shown is the one on the clinic's calendar and not the
// day in another zone.
QString StockScreen::shownDate(const ClinicDateTime& date)
{
    return QLocale().toString(date.toLocal().date(), QStringLiteral("dd MMM yyyy"));
}

// Counts only what `usable` reports, which need not be the sum of the batch lines. 12 with the
// unit "tablet" reads "12 tablets left", and without a unit "12 left".
QString StockScreen::quantityText(const ItemStanding& standing)
{
    QString text = QString::number(standing.usable());
    if (!standing.item.unit.isEmpty())
        text += u' ' + standing.item.unit + u's';
    return text + QStringLiteral(" left");
}

QString StockScreen::batchLine(const BatchStanding& standing)
{
    QStringList parts;
    if (!standing.batch.batchNo.isEmpty())
        parts.append(QStringLiteral("Batch ") + standing.batch.batchNo);
    // The one part that is always present, so the line is never empty. Batch B7 with 40 of 100
    // remaining and no expiry reads "Batch B7 · 40 of 100 left".
    parts.append(QString::number(standing.remaining) + QStringLiteral(" of ")
                 + QString::number(standing.batch.quantityReceived) + QStringLiteral(" left"));
    if (standing.batch.expiry)
        parts.append(QStringLiteral("expires ") + shownDate(*standing.batch.expiry));
    return parts.join(QStringLiteral(" · "));
}

// Called by the constructor and after each successful write. The task holds its own reference to
// the store, so the read does not depend on the screen's members.
void StockScreen::load()
{
    const std::shared_ptr<StockStore> store = _o.store;
    // A count rather than a flag, because a second read can start before the first has returned.
    ++_loads;
    UiTask::run(
        this, [store] { return store->overview(); },
        [this](UiTask::Outcome<QList<ItemStanding>> outcome) {
            --_loads;
            // A failed read keeps what the page shows (the progress indicator on the first).
            if (outcome.ok()) {
                _standings = *outcome.value;
                rebuild();
            }
            // Sent after a failed read too, and after the rebuild on success, so a listener finds
            // the new cards already in place.
            Q_EMIT loaded();
        });
}

// Rebuilds because the buttons take their enabled state and handlers from `_busy` when they are
// made; changing the flag alone would leave them as they were.
void StockScreen::setBusy(bool busy)
{
    _busy = busy;
    rebuild();
}

// Replaces everything below the header from the current state. Pointers to cards or buttons taken
// before a call must not be kept, since those widgets are on their way to deletion.
void StockScreen::rebuild()
{
    if (_content) {
        // The old content lives until the event loop deletes it, so it has to leave the layout and
        // be hidden first or it would show beside the new one.
        _body->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    // An unset value means that no read has succeeded yet; an empty list is a successful read with
    // no items and gets the empty state further down.
    if (!_standings) {
        _content = new ClinicalProgress(QStringLiteral("Loading"));
        _body->addWidget(_content);
        return;
    }
    QList<QWidget*> parts;
    // Asked afresh at every rebuild, so the notice appears or goes away at the next rebuild and
    // not at the moment the diagnostic changes.
    if (StockStore::migrationDiagnostic()) {
        auto* paused = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Inventory migration paused"));
        paused->setObjectName(QStringLiteral("stock-migration-paused"));
        paused->setMessage(QStringLiteral("The compatible Stock view remains active while the inventory ledger source data "
                                          "is reviewed. No stock was silently cut over."));
        paused->setBoundedHeight(false);
        parts.append(paused);
    }
    QList<QWidget*> attention;
    // These cards are extra ones. A widget can sit in only one place, so an item needing attention
    // gets a second card in the full list: five items with two needing attention make seven cards.
    for (const ItemStanding& standing : *_standings)
        if (standing.needsAttention())
            attention.append(itemCard(standing));
    if (!attention.isEmpty()) {
        auto* section = new ClinicalSection(QStringLiteral("Needs attention"), ShellWidgets::column(attention, 12));
        section->setObjectName(QStringLiteral("stock-needs-attention"));
        section->setDescription(QStringLiteral("Running low, dating out within two months, or expired and still on the shelf."));
        parts.append(section);
    }
    QWidget* everything = nullptr;
    if (_standings->isEmpty()) {
        auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Nothing in the store room yet"));
        empty->setObjectName(QStringLiteral("stock-empty"));
        empty->setMessage(QStringLiteral("Add the items you keep — medicines, consumables, vaccines — and record deliveries "
                                         "against them."));
        empty->setIcon(ClinicalIcon::inboxOutline);
        empty->setBoundedHeight(false);
        everything = empty;
    } else {
        QList<QWidget*> cards;
        for (const ItemStanding& standing : *_standings)
            cards.append(itemCard(standing));
        auto* list = new ClinicalFittedScrollArea;
        list->setObjectName(QStringLiteral("stock-everything-list"));
        list->setWidget(ShellWidgets::column(cards, 12));
        list->setWidgetResizable(true);
        list->setFrameShape(QFrame::NoFrame);
        // A longer list scrolls within this height, so the add button beneath it is not pushed
        // further down by every new item.
        list->setMaximumHeight(480);
        everything = list;
    }
    // While a write runs the button is disabled and has no handler, and `addItem` checks `_busy`
    // again for calls that arrive another way.
    auto* add = new ClinicalButton(QStringLiteral("Add an item"), ClinicalButtonVariant::secondary,
                                   _busy ? std::function<void()>() : [this] { addItem(); });
    add->setObjectName(QStringLiteral("stock-add-item"));
    add->setIcon(ClinicalIcon::add);
    add->setEnabled(!_busy);
    auto* section = new ClinicalSection(QStringLiteral("Everything"),
                                        ShellWidgets::column({everything, ShellWidgets::row({add})}, 12));
    section->setObjectName(QStringLiteral("stock-everything"));
    section->setDescription(QStringLiteral("Every active item, and the batches it holds. Dispense from a visit note, so the "
                                           "record says who took what."));
    parts.append(section);
    _content = ShellWidgets::column(parts, 16);
    _body->addWidget(_content);
}

// Builds a new card from one standing. It reads `_busy` as it is now, so a card is right only
// until the next change of that flag, which rebuilds it.
QWidget* StockScreen::itemCard(const ItemStanding& standing)
{
    const bool low = standing.isLow();
    QList<QWidget*> chips;
    auto* quantity = new ClinicalStatusChip(quantityText(standing), low ? ClinicalStatusTone::warning : ClinicalStatusTone::neutral);
    quantity->setObjectName(QStringLiteral("stock-quantity-chip"));
    chips.append(quantity);
    if (low) {
        auto* chip = new ClinicalStatusChip(QStringLiteral("Running low"), ClinicalStatusTone::warning);
        chip->setObjectName(QStringLiteral("stock-low-chip"));
        chip->setIcon(ClinicalIcon::arrowDownward);
        chips.append(chip);
    }
    // The expiry is read without a test, so this relies on `expiringWithin` returning only batches
    // that have one.
    for (const BatchStanding& batch : standing.expiringWithin()) {
        auto* chip = new ClinicalStatusChip(QStringLiteral("Expires ") + shownDate(*batch.batch.expiry),
                                            ClinicalStatusTone::warning);
        chip->setObjectName(QStringLiteral("stock-expiring-chip"));
        chip->setIcon(ClinicalIcon::hourglass);
        chips.append(chip);
    }
    // One chip for each batch, not a total: expired batches with 3 and 8 remaining give two chips,
    // one for each number.
    for (const BatchStanding& batch : standing.expiredWithStock()) {
        auto* chip = new ClinicalStatusChip(QString::number(batch.remaining) + QStringLiteral(" expired — clear the shelf"),
                                            ClinicalStatusTone::danger);
        chip->setObjectName(QStringLiteral("stock-expired-chip"));
        chip->setIcon(ClinicalIcon::errorOutline);
        chips.append(chip);
    }
    QList<QWidget*> lines{ShellWidgets::text(standing.item.name, ShellWidgets::Role::label), ShellWidgets::row(chips)};
    for (const BatchStanding& batch : standing.batches) {
        auto* line = ShellWidgets::text(batchLine(batch), ShellWidgets::Role::muted);
        line->setObjectName(QStringLiteral("stock-batch-line"));
        lines.append(line);
    }
    // The standing is captured by value because the next read replaces `_standings`, and a
    // reference into the old list would dangle while the button still exists.
    auto* receiveButton = new ClinicalButton(QStringLiteral("Receive a delivery"), ClinicalButtonVariant::secondary,
                                             _busy ? std::function<void()>() : [this, standing] { receive(standing); });
    receiveButton->setObjectName(QStringLiteral("stock-receive"));
    receiveButton->setIcon(ClinicalIcon::playlistAdd);
    receiveButton->setEnabled(!_busy);
    lines.append(ShellWidgets::row({receiveButton}));
    auto* card = new ClinicalCard(ShellWidgets::column(lines, 8));
    card->setObjectName(QStringLiteral("stock-item-card"));
    // Cards share one object name, so the item's id is what tells them apart; the two cards of an
    // item needing attention carry the same id.
    card->setProperty("itemId", standing.item.id);
    card->setSemanticLabel(standing.item.name + QStringLiteral(". ") + quantityText(standing));
    return card;
}

// Only opens the dialog; the write starts in its result callback, which does nothing unless Save
// closed it.
void StockScreen::addItem()
{
    if (_busy)
        return;
    auto* name = new ClinicalTextField(QStringLiteral("Name"));
    name->setObjectName(QStringLiteral("stock-item-name"));
    auto* unit = new ClinicalTextField(QStringLiteral("Unit"));
    unit->setObjectName(QStringLiteral("stock-item-unit"));
    unit->setHintText(QStringLiteral("tablet, vial, sachet…"));
    auto* level = new ClinicalTextField(QStringLiteral("Reorder level"));
    level->setObjectName(QStringLiteral("stock-item-reorder"));
    level->setHintText(QStringLiteral("Optional"));
    level->setKeyboardType(ClinicalKeyboardType::number);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary);
    cancel->setObjectName(QStringLiteral("stock-dialog-cancel"));
    save->setObjectName(QStringLiteral("stock-dialog-confirm"));
    // The callback runs when the dialog has closed, at which point a field or the screen itself
    // may already be destroyed. A lost text field then reads as empty and a lost level as 0.
    QPointer<ClinicalTextField> n(name), u(unit), l(level);
    QPointer<StockScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Add an item"), ClinicalDialogKind::form, {cancel, save},
        QStringLiteral("The reorder level is where the dashboard starts warning. Leave it blank for things you never want "
                       "warnings about."),
        ShellWidgets::column({name, unit, level}, 12), [self, n, u, l](std::optional<QVariant> result) {
            const qint64 reorder = l ? wholeNumber(l->text()) : 0;
            if (!self || !result || !result->toBool())
                return;
            self->saveItem(n ? n->text() : QString(), u ? u->text() : QString(), reorder);
        });
    if (!dialog)
        return;
    // Set only now because the handlers need the dialog that the call above returned. The boolean
    // they pop with becomes the callback's result, so false and no result both mean that nothing
    // is saved.
    cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
    save->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    name->setFocus();
}

// Passes the name on as typed and leaves it to the store to accept or decline it; the trimmed name
// serves only to choose the message.
void StockScreen::saveItem(const QString& name, const QString& unit, qint64 reorderLevel)
{
    // Tested again because another write may have begun while the dialog was open.
    if (_busy)
        return;
    setBusy(true);
    const std::shared_ptr<StockStore> store = _o.store;
    // The store takes the level before the unit, the reverse of this method's own order.
    UiTask::run(
        this, [store, name, unit, reorderLevel] { return store->saveItem(name, reorderLevel, unit); },
        [this, named = !TextUtils::trim(name).isEmpty()](UiTask::Outcome<std::optional<StockItem>> outcome) {
            // Comes first so that the buttons work again whichever way the write ended.
            setBusy(false);
            // There are three endings: the task failed, the store returned no item, or it returned
            // the saved one. Failure is tested first because the value is read only from a
            // successful outcome.
            if (!outcome.ok()) {
                // A write the database refused: the page stays usable and says nothing was kept.
                HV_DEBUG("Stock: ", QStringLiteral("item not saved: ") + HalvyraError::typeNameOf(outcome.failure));
                ClinicalSnackbar::show(this, StockStore::legacyReadOnly() ? kReadOnly : QStringLiteral("That was not saved. Try again."),
                                       ClinicalStatusTone::danger);
            } else if (!*outcome.value) {
                // Not the cut-over and not the name: the clinic database was not open.
                const QString why = StockStore::legacyReadOnly() ? kReadOnly
                                    : named ? QStringLiteral("That was not saved. Try again.")
                                            : QStringLiteral("That was not saved. An item needs a name.");
                ClinicalSnackbar::show(this, why, ClinicalStatusTone::danger);
            } else {
                // The screen does not insert the new item itself; it shows once this read
                // succeeds, and if the read fails the earlier list stays.
                load();
            }
            // Marks the end of the write, not of the reload: `loaded` follows separately when the
            // read started above returns.
            Q_EMIT writeFinished();
        });
}

// Follows the same path as `addItem`, with the item fixed by the card that was pressed.
void StockScreen::receive(const ItemStanding& standing)
{
    if (_busy)
        return;
    QString quantityLabel = QStringLiteral("Quantity received");
    if (!standing.item.unit.isEmpty())
        quantityLabel += QStringLiteral(" (") + standing.item.unit + QStringLiteral("s)");
    auto* quantity = new ClinicalTextField(quantityLabel);
    quantity->setObjectName(QStringLiteral("stock-receive-quantity"));
    quantity->setKeyboardType(ClinicalKeyboardType::number);
    auto* batchNo = new ClinicalTextField(QStringLiteral("Batch number"));
    batchNo->setObjectName(QStringLiteral("stock-receive-batch"));
    batchNo->setHintText(QStringLiteral("Optional"));
    // Shared by the tap handler, which fills it, and the dialog's callback, which reads it. The
    // field's text is for display only and is not parsed back; without a pick this stays unset and
    // the delivery has no expiry.
    auto picked = std::make_shared<std::optional<QDate>>();
    auto* expiry = ClinicalTextField::date(QStringLiteral("Expiry"), nullptr, QStringLiteral("Optional, but the warnings need it"));
    expiry->setObjectName(QStringLiteral("stock-receive-expiry"));
    QPointer<ClinicalTextField> e(expiry);
    QPointer<StockScreen> self(this);
    expiry->setOnTap([self, e, picked] {
        if (!self || !e)
            return;
        // Days are counted from the screen's clock. The calendar opens 365 days ahead and allows
        // from 365 days back to 3650 days ahead, so a date already past can be recorded.
        const ClinicDateTime now = ClinicDateTime::now(*self->_o.clock).toLocal();
        self->_o.pickDate(e, now.plusMicros(365 * kDayMicros).date(), now.plusMicros(-365 * kDayMicros).date(),
                          now.plusMicros(3650 * kDayMicros).date(), [e, picked](QDate day) {
                              *picked = day;
                              // The field may be gone when the picker answers, whereas the shared
                              // value above can still be written.
                              if (e)
                                  e->setText(QLocale().toString(day, QStringLiteral("dd MMM yyyy")));
                          });
    });
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* confirm = new ClinicalButton(QStringLiteral("Receive"), ClinicalButtonVariant::primary);
    cancel->setObjectName(QStringLiteral("stock-dialog-cancel"));
    confirm->setObjectName(QStringLiteral("stock-dialog-confirm"));
    QPointer<ClinicalTextField> q(quantity), b(batchNo);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Receive ") + standing.item.name, ClinicalDialogKind::form, {cancel, confirm},
        QStringLiteral("What the delivery says. The expiry drives the warnings, so copy it from the label rather than "
                       "leaving it blank."),
        ShellWidgets::column({quantity, batchNo, expiry}, 12),
        [self, q, b, picked, standing](std::optional<QVariant> result) {
            const qint64 count = q ? wholeNumber(q->text()) : 0;
            if (!self || !result || !result->toBool())
                return;
            // A quantity of 0 is passed on too; this screen does not stop it but explains the
            // refusal if the store returns no batch.
            self->saveDelivery(standing, b ? b->text() : QString(), *picked, count);
        });
    if (!dialog)
        return;
    cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
    confirm->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    quantity->setFocus();
}

void StockScreen::saveDelivery(const ItemStanding& standing, const QString& batchNo, std::optional<QDate> expiry,
                               qint64 quantity)
{
    if (_busy)
        return;
    setBusy(true);
    const std::shared_ptr<StockStore> store = _o.store;
    const QString itemId = standing.item.id;
    // Local midnight matches the local conversion in `shownDate`, so the day picked is the day
    // shown in the same time zone.
    const std::optional<ClinicDateTime> expiryTime =
        expiry ? std::optional<ClinicDateTime>(ClinicDateTime::localMidnight(*expiry)) : std::nullopt;
    // Only the item's id goes into the task, not the whole standing. The store's argument order
    // differs from this method's: batch number, expiry, item, quantity.
    UiTask::run(
        this, [store, batchNo, expiryTime, itemId, quantity] { return store->receive(batchNo, expiryTime, itemId, quantity); },
        [this, counted = quantity >= 1](UiTask::Outcome<std::optional<StockBatch>> outcome) {
            setBusy(false);
            if (!outcome.ok()) {
                HV_DEBUG("Stock: ", QStringLiteral("delivery not recorded: ") + HalvyraError::typeNameOf(outcome.failure));
                ClinicalSnackbar::show(this, StockStore::legacyReadOnly() ? kReadOnly : QStringLiteral("That was not recorded. Try again."),
                                       ClinicalStatusTone::danger);
            } else if (!*outcome.value) {
                // The read-only state outranks the quantity, since correcting the number would not
                // help then. Otherwise a quantity of 0 gets the message about at least one, and a
                // quantity of 5 the one to try again.
                const QString why = StockStore::legacyReadOnly() ? kReadOnly
                                    : counted ? QStringLiteral("That was not recorded. Try again.")
                                              : QStringLiteral("That was not recorded. The quantity has to be at least one.");
                ClinicalSnackbar::show(this, why, ClinicalStatusTone::danger);
            } else {
                // Remaining amounts and warnings are taken from a new read and not worked out here
                // from the quantity received.
                load();
            }
            Q_EMIT writeFinished();
        });
}
