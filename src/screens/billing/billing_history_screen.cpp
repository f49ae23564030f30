/*
 * Shows one patient's bills as a column of cards and keeps them current. load() fetches the rows
 * through the given reader and refreshAdmin() asks whether statuses may be edited; both answer
 * later, store the result in the page's fields and call rebuild(). rebuild() draws the whole body
 * anew from _loading, _error, _bills and _editing, so a changed field shows only once it has run.
 * A card's status chip goes through changeStatus(), which alters the held row only after the
 * service reports the change as made. Bill events on the bus run load() again, and a change of
 * administrator standing runs refreshAdmin().
 */
#include "screens/billing/billing_history_screen.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "screens/billing/billing_screen_host.h"
#include "screens/billing/billing_screen_parts.h"
#include "services/app_event_bus.h"
#include "services/billing/billing_service.h"
#include "utils/clinic_date_utils.h"
#include "utils/rupee_format.h"
#include "widgets/clinical/clinical_adaptive_row.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_semantic_action.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

// Gives an empty string for a number, null or any other non-string value, so callers test for
// empty to pick a fallback or leave the part out.
QString textOf(const JsonValue& v) { return v.isString() ? v.toString() : QString(); }

}  // namespace

BillingHistoryScreen::BillingHistoryScreen(BillingService& service, BillingScreenHost host, Load loadBills,
                                           QString patientNumber, QString patientName, bool admin, QWidget* parent)
    : QWidget(parent), _service(service), _host(std::move(host)), _load(std::move(loadBills)), _number(std::move(patientNumber)),
      _name(std::move(patientName)), _admin(admin)
{
    setObjectName(QStringLiteral("billing-history"));
    _body = new QWidget;
    _bodyLayout = new QVBoxLayout(_body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _bodyLayout->setSpacing(12);
    auto* page = new ClinicalScaffold(_body, this);
    _header = new ClinicalPageHeader(QStringLiteral("Billing history"));
    _header->setEyebrow(QStringLiteral("PATIENT BILLING"));
    if (_admin) {
        auto* chip = new ClinicalStatusChip(QStringLiteral("Status editing enabled"), ClinicalStatusTone::info);
        chip->setObjectName(QStringLiteral("billing-history-admin-chip"));
        _header->setStatus(chip);
    }
    page->setHeader(_header);
    page->setMaxContentWidth(760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);

    // With no bus the page still loads and can be retried, but it does not follow changes made
    // elsewhere.
    if (AppEventBus* bus = _host.eventBus()) {
        _standing = bus->on(BillingScreenHost::adminChangedEvent(), [this](const JsonObject&) { refreshAdmin(); }, this);
        _events = bus->onAny({QStringLiteral("bill_added"), QStringLiteral("bill_updated")}, [this](const AppEvent&) { load(); },
                             this);
    }
    refreshAdmin();
    // _loading starts as true, so this draws the loading view that stays until load() answers.
    rebuild();
    load();
}

BillingHistoryScreen::~BillingHistoryScreen()
{
    // Ended before the members go, so that no bus event starts a load or a check on a page being
    // destroyed.
    _events.cancel();
    _standing.cancel();
}

QString BillingHistoryScreen::titleOf(const JsonObject& bill)
{
    // Trimmed before the test, so a description of spaces alone counts as missing.
    const QString d = TextUtils::trim(textOf(bill.value(QStringLiteral("description"))));
    return d.isEmpty() ? QStringLiteral("Consultation") : d;
}

QString BillingHistoryScreen::dateOf(const JsonObject& bill)
{
    const auto parsed = ClinicDateUtils::parseIso8601(textOf(bill.value(QStringLiteral("date"))));
    if (!parsed || !parsed->isValid())
        return QStringLiteral("Date unavailable");
    // The day is taken after conversion to local time, because the two can differ: 20:00 UTC on 1
    // May is 01:30 on 2 May at UTC+5:30, and the card then reads "02 May".
    return BillingScreenParts::dayText(parsed->toLocal().date());
}

void BillingHistoryScreen::refreshAdmin()
{
    // Numbers each check so that only the latest one counts. If the standing changes while check 1
    // is still running, _check becomes 2 and the late answer to 1 is dropped instead of
    // overwriting the newer one.
    const int check = ++_check;
    _editing = false;
    // A page opened without administrator standing stays read-only: the host is not asked, even
    // when the bus reports a change of standing.
    if (!_admin) {
        rebuild();
        return;
    }
    // The work gets its own copy of the call and so touches no member of the page. A host that
    // connects no isAdmin counts as no.
    auto isAdmin = _host.isAdmin;
    UiTask::run(
        this, [isAdmin] { return isAdmin && isAdmin(); },
        [this, check](UiTask::Outcome<bool> outcome) {
            if (check != _check)
                return;
            // A check that failed has no usable answer and leaves editing off.
            _editing = outcome.ok() && outcome.value.value_or(false);
            rebuild();
        });
}

// Reads the list in the background; what is on screen stays until the answer arrives, also on a
// retry. After a failure _bills keeps the rows of the last successful read, while _error makes
// rebuild() show the error view in their place. A page without a reader gets an empty list, not an
// error.
void BillingHistoryScreen::load()
{
    auto read = _load;
    const QString number = _number;
    UiTask::run(
        this, [read, number] { return read ? read(number) : QList<JsonObject>{}; },
        [this](UiTask::Outcome<QList<JsonObject>> outcome) {
            _loading = false;
            if (outcome.ok()) {
                _bills = *outcome.value;
                _error.reset();
            } else {
                // Only the type name of the failure goes into the log and the message, not the
                // failure's own text.
                const QString type = HalvyraError::typeNameOf(outcome.failure);
                HV_DEBUG("[Billing] ", QStringLiteral("Billing history load failed: ") + type);
                _error = QStringLiteral("Billing history could not be loaded (") + type + QStringLiteral(").");
            }
            rebuild();
        });
}

void BillingHistoryScreen::changeStatus(int index, const QString& newStatus)
{
    // An index outside the list ends here without a message and without statusChangeFinished.
    if (index < 0 || index >= _bills.size())
        return;
    const JsonValue& idValue = _bills[index].value(QStringLiteral("id"));
    const QString id = idValue.isNull() ? QString() : textOf(idValue);
    BillingService* service = &_service;
    UiTask::run(
        this, [service, id, newStatus] { return service->updateBillStatus(id, newStatus); },
        [this, id, newStatus](UiTask::Outcome<BillStatusChange> outcome) {
            // A task that ended without a value is handled as a default BillStatusChange.
            const BillStatusChange change = outcome.value.value_or(BillStatusChange{});
            if (change.changed) {
                // The row is looked up by id and not by index, because a reload may have replaced
                // or reordered _bills while the change was running.
                for (auto& b : _bills)
                    if (textOf(b.value(QStringLiteral("id"))) == id)
                        b.insert(QStringLiteral("status"), newStatus);
                rebuild();
            } else {
                // The service's reason only selects the longer wording; its content is not shown.
                const QString message = change.reason
                    ? QStringLiteral("This bill was not marked as ") + newStatus
                          + QStringLiteral(" because the change was not confirmed. The record is unchanged.")
                    : QStringLiteral("This bill was not marked as ") + newStatus + QStringLiteral(". The record is unchanged.");
                ClinicalSnackbar::show(this, message, ClinicalStatusTone::danger);
            }
            // Sent after success and failure alike, once the list or the snackbar has been
            // updated.
            Q_EMIT statusChangeFinished(change.changed);
        });
}

void BillingHistoryScreen::rebuild()
{
    // The focused widget is about to be replaced, so its object name is noted before the body is
    // cleared. Names such as "bill-status-2" are given again to the new cards, which lets the
    // focus return to the same position.
    const QWidget* focused = focusWidget();
    const QString focusName = focused && _body->isAncestorOf(focused) ? focused->objectName() : QString();
    _header->setSubtitle(_name + QStringLiteral(" · ") + QString::number(_bills.size())
                          + (_bills.size() == 1 ? QStringLiteral(" bill") : QStringLiteral(" bills")));
    BillingScreenParts::clearLayout(_bodyLayout);
    auto state = [this](ClinicalStateKind kind, const QString& title, const QString& message) {
        auto* v = new ClinicalStateView(kind, title);
        v->setObjectName(QStringLiteral("billing-history-state"));
        v->setMessage(message);
        _bodyLayout->addWidget(v);
        return v;
    };
    // The order decides what shows: loading hides everything else, and an error hides rows that
    // are still held, although the subtitle goes on counting them.
    if (_loading) {
        state(ClinicalStateKind::loading, QStringLiteral("Loading billing history"), QString());
    } else if (_error) {
        auto* v = state(ClinicalStateKind::recoverableError, QStringLiteral("Billing history unavailable"), *_error);
        auto* retry = new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary);
        retry->setIcon(ClinicalIcon::refresh);
        retry->setObjectName(QStringLiteral("billing-history-retry"));
        retry->setOnPressed([this] { load(); });
        v->setPrimaryAction(retry);
    } else if (_bills.isEmpty()) {
        state(ClinicalStateKind::empty, QStringLiteral("No bills yet"), QStringLiteral("Receipts generated for this patient will appear here."));
    } else {
        for (int i = 0; i < _bills.size(); ++i)
            _bodyLayout->addWidget(buildCard(i));
    }
    // Keeps the cards at the top of a tall page. Clearing the layout removed the previous stretch,
    // so there is one at a time.
    _bodyLayout->addStretch(1);
    // The old widgets have already been taken out of _body, so the search can only meet the new
    // ones. If the new body has no widget of that name, the focus is not set.
    if (!focusName.isEmpty())
        if (auto* again = _body->findChild<QWidget*>(focusName))
            again->setFocus();
    Q_EMIT contentRebuilt();
}

// Builds the card for _bills[index]. The index is also kept in the chip's action and in the object
// names, so it holds only for the list as it is now; rebuild() makes new cards after each change
// of the list.
QWidget* BillingHistoryScreen::buildCard(int index)
{
    const JsonObject& bill = _bills[index];
    auto* detailBox = new QWidget;
    auto* details = new QVBoxLayout(detailBox);
    details->setContentsMargins(0, 0, 0, 0);
    auto* title = new ClinicalScriptText(titleOf(bill), ClinicalTextRole::heading);
    details->addWidget(title);
    const QString invoice = textOf(bill.value(QStringLiteral("invoiceNo")));
    if (!invoice.isEmpty())
        details->addWidget(BillingScreenParts::label(invoice, BillingScreenParts::Text::muted));
    auto* chips = new QHBoxLayout;
    auto* date = new ClinicalStatusChip(dateOf(bill));
    date->setIcon(ClinicalIcon::calendarToday);
    chips->addWidget(date);
    const QString mode = textOf(bill.value(QStringLiteral("paymentMode")));
    chips->addWidget(BillingScreenParts::paymentModeChip(mode));
    chips->addStretch(1);
    details->addLayout(chips);

    // Amount and status in a column right of the details on a card of 560 or more (its
    // padding taken off), else under them, at the left.
    auto* sideBox = new QWidget;
    auto* side = new QVBoxLayout(sideBox);
    side->setContentsMargins(0, 0, 0, 0);
    auto* amount = BillingScreenParts::label(RupeeFormat::text(BillingScreenParts::number(bill.value(QStringLiteral("amount")))),
                                             BillingScreenParts::Text::amount);
    amount->setWrap(false);
    side->addWidget(amount, 0, Qt::AlignRight);
    QString status = textOf(bill.value(QStringLiteral("status")));
    // A bill without a status is shown as Pending, and its chip therefore offers Paid.
    if (status.isEmpty())
        status = QStringLiteral("Pending");
    const bool paid = BillingScreenParts::isPaidStatus(status);
    // Every status but "Paid" leads to "Paid"; only a paid bill goes back to "Pending".
    const QString other = paid ? QStringLiteral("Pending") : QStringLiteral("Paid");
    auto* chip = new ClinicalStatusChip(status, BillingScreenParts::statusTone(status));
    if (_editing) {
        chip->setIcon(ClinicalIcon::sync);
        auto* action = new ClinicalSemanticAction(QStringLiteral("Change ") + status + QStringLiteral(" bill to ") + other, chip,
                                                  [this, index, other] { changeStatus(index, other); });
        // The action takes the name that the plain chip has on a read-only page, so the status is
        // found under one name in both cases.
        action->setObjectName(QStringLiteral("bill-status-%1").arg(index));
        side->addWidget(action, 0, Qt::AlignRight);
    } else {
        chip->setObjectName(QStringLiteral("bill-status-%1").arg(index));
        side->addWidget(chip, 0, Qt::AlignRight);
    }
    // The row measures itself without the card's padding, so a card 560 wide switches at 560 - 32
    // = 528.
    auto* inner = new ClinicalAdaptiveRow(detailBox, sideBox, 560 - 32);
    inner->setObjectName(QStringLiteral("bill-history-row-%1").arg(index));
    inner->setTrailAlignment(Qt::AlignRight | Qt::AlignTop, Qt::AlignLeft);
    // Beside the details the column's parts line up at the right; under them, at the left.
    const auto alignSide = [side](bool beside) {
        for (int i = 0; i < side->count(); ++i)
            side->setAlignment(side->itemAt(i)->widget(), beside ? Qt::AlignRight : Qt::AlignLeft);
    };
    // The signal reports later changes of form, so the starting form has to be applied by hand.
    alignSide(inner->isSideBySide());
    connect(inner, &ClinicalAdaptiveRow::formChanged, sideBox, alignSide);
    auto* card = new ClinicalCard(inner);
    card->setObjectName(QStringLiteral("bill-history-card-%1").arg(index));
    return card;
}
