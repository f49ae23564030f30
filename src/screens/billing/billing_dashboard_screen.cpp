/*
 * Shows one day's bills by visit type, with payment totals, to an administrator. checkAccess()
 * decides what may be seen and opens two feeds for the selected day, one for the summary and one
 * for the bills. Their callbacks only store what arrived and call rebuild(), which makes the whole
 * body again from the stored state. Changing the date reopens the feeds, while changing the tab
 * only filters the bills already held. An administrator or user change starts the access check
 * afresh.
 */
#include "screens/billing/billing_dashboard_screen.h"

#include "screens/billing/billing_reconciliation_figures.h"
#include "screens/billing/billing_screen_host.h"
#include "screens/billing/billing_screen_parts.h"
#include "services/app_event_bus.h"
#include "services/billing/billing_day_feed.h"
#include "services/billing/billing_service.h"
#include "utils/rupee_format.h"
#include "widgets/clinical/clinical_adaptive_row.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_segment_button.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"
#include "runtime/ui_task.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

// A tab's place in this table is also its button id and the value of _tab. The limit of 2 in
// setCurrentTab() and the loop over three tabs in buildBills() must change along with the table.
struct TabSpec {
    const char* label;
    ClinicalIcon icon;
    const char* unseenKey;
    BillType type;
};
const TabSpec kTabs[] = {
    {"New", ClinicalIcon::personAdd, "newUnseen", BillType::newPatient},
    {"Returning", ClinicalIcon::person, "oldUnseen", BillType::oldPatient},
    {"Free", ClinicalIcon::volunteerActivism, "freeUnseen", BillType::freePatient},
};

}  // namespace

BillingDashboardScreen::BillingDashboardScreen(BillingService& service, BillingScreenHost host, QWidget* parent)
    : QWidget(parent), _service(service), _host(std::move(host)), _date(QDate::currentDate())
{
    setObjectName(QStringLiteral("billing-dashboard"));
    _body = new QWidget;
    _bodyLayout = new QVBoxLayout(_body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _bodyLayout->setSpacing(12);
    _page = new ClinicalScaffold(_body, this);
    _header = new ClinicalPageHeader(QStringLiteral("Billing"));
    _page->setHeader(_header);
    _page->setMaxContentWidth(1360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_page);

    // Without an event bus, access is checked just once, by the call below. That call comes last
    // because it rebuilds at once and needs the header and body layout to exist.
    if (AppEventBus* bus = _host.eventBus())
        _standing = bus->onAny({BillingScreenHost::adminChangedEvent(), BillingScreenHost::userChangedEvent()},
                               [this](const AppEvent&) { checkAccess(); }, this);
    checkAccess();
}

BillingDashboardScreen::~BillingDashboardScreen()
{
    // The subscription ends first, so that no event can start a new access check while the feeds
    // are being closed.
    _standing.cancel();
    closeFeeds();
}

void BillingDashboardScreen::checkAccess()
{
    // Numbers the checks so that a late answer can be recognised. If check 5 is still running when
    // an event starts check 6, the answer to 5 is dropped and only that of 6 counts.
    const int check = ++_check;
    // Access is withdrawn before the question is asked: the feeds close and the rebuild replaces
    // any bills on display with "Checking access" until the new answer is in.
    _admin = false;
    _totals = false;
    _checking = true;
    closeFeeds();
    rebuild();
    const BillingScreenHost host = _host;
    UiTask::run(
        this,
        [host] {
            // The pair holds administrator first, totals second. The second is asked only after a
            // yes to the first, and a callback that is not set counts as no.
            std::pair<bool, bool> answer{false, false};
            try {
                answer.first = host.isAdmin && host.isAdmin();
                answer.second = answer.first && host.canViewFinancialTotals && host.canViewFinancialTotals();
            } catch (...) {
                // An exception from either question denies both, even if the first had already
                // answered yes.
                answer = {false, false};
            }
            return answer;
        },
        [this, check, host](UiTask::Outcome<std::pair<bool, bool>> outcome) {
            if (check != _check)
                return;
            const auto answer = outcome.value.value_or(std::pair<bool, bool>{false, false});
            _admin = answer.first;
            _totals = answer.second;
            _checking = false;
            // Noted once per check that grants the totals, not on each rebuild. It runs as a task
            // of its own and its result is not waited for, so the page opens meanwhile.
            if (_totals && host.recordAccess) {
                auto record = host.recordAccess;
                UiTask::run(this, [record] { record(QStringLiteral("view_financial_totals")); }, [](UiTask::Outcome<void>) {});
            }
            // Opened before the rebuild because openFeeds() clears the stored bills and totals;
            // the body then starts from the loading state.
            if (_admin)
                openFeeds();
            rebuild();
        });
}

// An invalid date changes nothing. While access is being checked the day is only stored, and the
// check opens the feeds for it when the answer is yes.
void BillingDashboardScreen::setSelectedDate(QDate day)
{
    if (!day.isValid())
        return;
    _date = day;
    if (_dateButton)
        _dateButton->setLabel(BillingScreenParts::dayText(day));
    if (_admin && !_checking)
        openFeeds();
    rebuild();
}

void BillingDashboardScreen::setCurrentTab(int tab)
{
    // Out-of-range values are pulled to the nearest tab, so 7 becomes 2 and -1 becomes 0. This
    // keeps _tab a valid index into kTabs.
    _tab = std::clamp(tab, 0, 2);
    rebuild();
}

// Can be called again when nothing is open, since deleting a null pointer does nothing. The
// callbacks are stored in the feeds, so they go with them and an earlier day's feed cannot write
// into the new day's state.
void BillingDashboardScreen::closeFeeds()
{
    delete _summaryFeed;
    delete _billFeed;
    _summaryFeed = nullptr;
    _billFeed = nullptr;
}

void BillingDashboardScreen::openFeeds()
{
    closeFeeds();
    // The previous day's data is dropped so that it is never shown under the new date. An unset
    // _bills means still loading, whereas an empty list means the day has no bills.
    _summary = JsonObject{};
    _bills.reset();
    _billsFailed = false;
    _summaryFeed = _service.watchDailySummary(_date, this);
    _summaryFeed->onSummary = [this](const JsonObject& s) {
        _summary = s;
        rebuild();
    };
    _billFeed = _service.watchBillsForDay(_date, this);
    _billFeed->onBills = [this](const std::vector<Bill>& bills) {
        _bills = bills;
        // Bills arriving after an error clear the failure, so the page recovers without being
        // reopened.
        _billsFailed = false;
        rebuild();
    };
    _billFeed->onError = [this](const QString&) {
        _billsFailed = true;
        rebuild();
    };
}

// Runs after every change of access, date, tab or feed data. Nothing in the body is updated in
// place, so no pointer to a body widget should be kept from one call to the next.
void BillingDashboardScreen::rebuild()
{
    // Keep the keyboard where it was: the focused widget's object name is restored after.
    const QWidget* focused = focusWidget();
    // Read before the layout is cleared, while the focused widget is still there. Names such as
    // "billing-tab-1" come out the same in each rebuild, which lets the successor be found; a
    // widget without a name does not get focus back.
    const QString focusName = focused && _body->isAncestorOf(focused) ? focused->objectName() : QString();
    BillingScreenParts::clearLayout(_bodyLayout);
    // The header is redone only when the administrator state flips, not each time a feed delivers.
    // In between, setSelectedDate() keeps the date button's label current.
    if (_headerAdmin != _admin) {
        _headerAdmin = _admin;
        if (_admin) {
            _header->setTitle(QStringLiteral("Billing dashboard"));
            _header->setSubtitle(QStringLiteral("Review daily receipts by visit type and reconcile payment totals."));
            _header->setEyebrow(QStringLiteral("BILLING"));
            // The header owns its parts and makes them again: a new date button each time.
            _dateButton = new ClinicalButton(BillingScreenParts::dayText(_date), ClinicalButtonVariant::secondary);
            _dateButton->setIcon(ClinicalIcon::calendarToday);
            _dateButton->setAccessibleName(QStringLiteral("Select billing date"));
            _dateButton->setObjectName(QStringLiteral("billing-date"));
            _dateButton->setOnPressed([this] {
                BillingScreenParts::pickDate(this, _date, QDate(2020, 1, 1), QDate(2100, 1, 1), [this](QDate day) { setSelectedDate(day); });
            });
            _header->setActions({_dateButton.data()});
        } else {
            _header->setTitle(QStringLiteral("Billing"));
            _header->setSubtitle(QString());
            _header->setEyebrow(QString());
            _header->setActions({});
        }
    }
    if (!_admin) {
        auto* state = _checking ? new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Checking access"))
                                : new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Administrator access required"));
        state->setObjectName(QStringLiteral("billing-access-state"));
        state->setMessage(QStringLiteral("Open the billing dashboard on an administrator device."));
        _bodyLayout->addWidget(state);
        _bodyLayout->addStretch(1);
        Q_EMIT contentRebuilt();
        return;
    }
    _bodyLayout->addWidget(buildBills());
    _bodyLayout->addStretch(1);
    if (!focusName.isEmpty())
        if (auto* again = _body->findChild<QWidget*>(focusName))
            again->setFocus();
    Q_EMIT contentRebuilt();
}

QWidget* BillingDashboardScreen::buildBills()
{
    auto state = [](ClinicalStateKind kind, const QString& title, const QString& message) {
        auto* v = new ClinicalStateView(kind, title);
        v->setObjectName(QStringLiteral("billing-state"));
        v->setMessage(message);
        return v;
    };
    // The order matters: a failure is tested before the bills, because an error leaves an earlier
    // list in place and that list would otherwise still be shown.
    if (_billsFailed)
        return state(ClinicalStateKind::recoverableError, QStringLiteral("Billing data unavailable"),
                     QStringLiteral("Billing data could not be loaded."));
    if (!_bills)
        return state(ClinicalStateKind::loading, QStringLiteral("Loading billing data"),
                     QStringLiteral("Preparing receipts and daily totals."));
    if (_bills->empty())
        return state(ClinicalStateKind::empty, QStringLiteral("No bills for this date"),
                     QStringLiteral("Saved bills will appear here as they are created."));

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* tabs = new QWidget;
    // The tabs and their counts wrap onto a second line where the card is too narrow.
    auto* tabRow = new ClinicalWrapLayout(tabs, 8, 8);
    auto* group = new QButtonGroup(tabs);
    for (int i = 0; i < 3; ++i) {
        const auto position = i == 0 ? ClinicalSegmentButton::Position::first
                                     : i == 2 ? ClinicalSegmentButton::Position::last : ClinicalSegmentButton::Position::middle;
        auto* button = new ClinicalSegmentButton(QString::fromLatin1(kTabs[i].label), kTabs[i].icon, position);
        button->setObjectName(QStringLiteral("billing-tab-%1").arg(i));
        button->setCheckable(true);
        button->setChecked(i == _tab);
        button->setMinimumHeight(56);
        group->addButton(button, i);
        tabRow->addWidget(button);
        // The unseen counts come from the summary feed and not from the bill list, so a chip can
        // appear or change independently of the cards below.
        const qint64 unseen = BillingScreenParts::integer(_summary.value(QString::fromLatin1(kTabs[i].unseenKey)));
        if (unseen > 0) {
            auto* chip = new ClinicalStatusChip(QString::number(unseen) + QStringLiteral(" new"), ClinicalStatusTone::info);
            chip->setObjectName(QStringLiteral("billing-unseen-%1").arg(i));
            tabRow->addWidget(chip);
        }
    }
    connect(group, &QButtonGroup::idClicked, this, [this](int id) {
        _tab = id;
        // Queued because the rebuild replaces the very button whose click is still being
        // delivered. The new tab is stored at once, so a rebuild that comes in between already
        // uses it.
        QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    });
    column->addWidget(new ClinicalCard(tabs));

    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("billing-tab-view"));
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(8);
    int shown = 0;
    // Only bills of the selected tab's type get a card. With five bills on the day, three new and
    // two returning, tab 1 shows two cards and tab 2 shows the empty state.
    for (const Bill& b : *_bills)
        if (b.type() == kTabs[_tab].type) {
            listLayout->addWidget(buildBillCard(b));
            ++shown;
        }
    // The day does have bills here, only none of this type, so the text suggests another type as
    // well as another date.
    if (shown == 0) {
        auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("No bills in this category"));
        empty->setMessage(QStringLiteral("Choose another visit type or date."));
        listLayout->addWidget(empty);
    }
    column->addWidget(list);
    column->addWidget(buildReconciliation());
    return content;
}

QWidget* BillingDashboardScreen::buildBillCard(const Bill& bill)
{
    auto* detailBox = new QWidget;
    auto* details = new QVBoxLayout(detailBox);
    details->setContentsMargins(0, 0, 0, 0);
    details->addWidget(BillingScreenParts::label(bill.patientName(), BillingScreenParts::Text::title, !bill.isSeen()));
    details->addWidget(BillingScreenParts::label(bill.invoiceNo(), BillingScreenParts::Text::muted));
    auto* chips = new QHBoxLayout;
    chips->addWidget(new ClinicalStatusChip(bill.status(), BillingScreenParts::statusTone(bill.status())));
    chips->addWidget(BillingScreenParts::paymentModeChip(bill.paymentMode()));
    chips->addStretch(1);
    details->addLayout(chips);
    // The amount stands right of the details on a card of 560 or more (its padding taken
    // off), else under them.
    auto* amount = BillingScreenParts::label(RupeeFormat::text(bill.amount()), BillingScreenParts::Text::amount);
    amount->setWrap(false);
    // The row sits inside the card's padding, so its own breaking width is 528: the card's 560
    // less 32.
    auto* inner = new ClinicalAdaptiveRow(detailBox, amount, 560 - 32);
    inner->setObjectName(QStringLiteral("bill-card-row-") + bill.id());
    inner->setTrailAlignment(Qt::AlignRight | Qt::AlignVCenter, Qt::AlignLeft);
    auto* card = new ClinicalCard(inner);
    card->setObjectName(QStringLiteral("bill-card-") + bill.id());
    card->setSemanticLabel(QStringLiteral("Open bill for ") + bill.patientName());
    // The bill is captured by value, since the next delivery from the feed replaces the list that
    // this reference points into.
    card->setOnTap([this, bill] { openBill(bill); });
    return card;
}

// Without the right to see totals, a notice takes the place of the figures while the bill cards
// stay visible.
QWidget* BillingDashboardScreen::buildReconciliation()
{
    if (!_totals) {
        auto* hidden = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("The totals are not shown for this role"));
        hidden->setObjectName(QStringLiteral("billing-totals-hidden"));
        hidden->setMessage(QStringLiteral("Individual bills are still here. The cash, UPI and total for the day are for a doctor to see."));
        return hidden;
    }
    const std::pair<const char*, const char*> keys[] = {
        {"Cash", "cashAmount"}, {"UPI", "upiAmount"}, {"Pending", "pendingAmount"}, {"Collected", "totalAmount"}};
    QList<BillingReconciliationFigures::Figure> figures;
    // The four amounts are read from the summary as they are; "Collected" is its own stored value
    // and is not added up here. Only that last figure, at index 3, has its flag set.
    for (int i = 0; i < 4; ++i)
        figures.append({QString::fromLatin1(keys[i].first), QString::fromLatin1(keys[i].second),
                        RupeeFormat::text(BillingScreenParts::number(_summary.value(QString::fromLatin1(keys[i].second)))), i == 3});
    auto* grid = new BillingReconciliationFigures(figures);
    auto* card = new ClinicalCard(grid);
    card->setObjectName(QStringLiteral("billing-reconciliation"));
    card->setTitle(QStringLiteral("Daily reconciliation"));
    card->setTone(ClinicalCardTone::info);
    return card;
}

// Marks the bill as seen first and opens the patient when that task ends. The outcome is not
// looked at, so the patient opens even if the marking failed.
void BillingDashboardScreen::openBill(const Bill& bill)
{
    // A pointer to the service is captured so that the work does not go through this widget.
    BillingService* service = &_service;
    UiTask::run(
        this, [service, bill] { service->markAsSeen(bill); },
        [this, bill](UiTask::Outcome<void>) {
            const BillingScreenHost& host = _host;
            if (host.openPatient)
                host.openPatient(this, bill.patientId());
        });
}
