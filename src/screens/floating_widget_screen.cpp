/*
 * Shows pending recalls and birthday wishes in a small window and leads back to the full app. The
 * constructor draws once and starts loadPending(), whose outcome updates the total, the shown rows
 * and the loading and failed flags. rebuild() then throws the old content away and draws
 * everything from those fields, so a change becomes visible only when the fields are set first and
 * rebuild() follows. Showing the screen switches the window to widget mode; restoreApp() and the
 * destructor both switch it back.
 */
#include "screens/floating_widget_screen.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "screens/shell_widgets.h"
#include "services/home/home_visit_figures.h"
#include "theme/clinical_colors.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

// A null source is replaced by an empty one, so loadPending() can call it without a test.
FloatingWidgetScreen::FloatingWidgetScreen(std::shared_ptr<HomeVisitFigures> figures, QWidget* parent)
    : QWidget(parent), _figures(figures ? std::move(figures) : std::make_shared<EmptyHomeVisitFigures>())
{
    setObjectName(QStringLiteral("floating-widget-screen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    rebuild();
    loadPending();
}

// Covers the screen being closed by something other than restoreApp(), which would otherwise leave
// the window in widget mode. After restoreApp() this is a second call.
FloatingWidgetScreen::~FloatingWidgetScreen() { _windowMode.enterAppMode(this); }

QString FloatingWidgetScreen::nameOf(const JsonObject& row)
{
    // The first key with a usable text wins. With "name" null or empty and "patient_name" holding
    // the integer 42, the result is "42"; with neither usable, the fixed fallback is returned.
    for (const char* key : {"name", "patient_name"}) {
        const JsonValue* value = row.find(QString::fromLatin1(key));
        if (!value || value->isNull())
            continue;
        const QString text = value->isString() ? *value->stringPtr()
                             : value->isInteger() ? QString::number(value->toInteger())
                                                  : value->toString();
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("Unknown patient");
}

QString FloatingWidgetScreen::chipText() const
{
    // Loading and failure are tested before the numbers, as the total says nothing in either
    // state. A total of 12 with 5 rows kept reads "12 pending, showing first 5".
    if (_loading)
        return QStringLiteral("Checking reminders");
    if (_failed)
        return QStringLiteral("Reminders unavailable");
    if (isTruncated())
        return QString::number(_total) + QStringLiteral(" pending, showing first ") + QString::number(_shown.size());
    return QString::number(_total) + QStringLiteral(" pending");
}

void FloatingWidgetScreen::loadPending()
{
    // The task holds its own shared pointer, so the source survives even if the screen is
    // destroyed while the read is running.
    auto figures = _figures;
    UiTask::run(
        this, [figures] { return figures->pendingWidgetRecalls(); },
        [this](UiTask::Outcome<QList<JsonObject>> outcome) {
            if (outcome.ok()) {
                // The total is taken from the full list before it is cut to kShown rows, so the
                // chip can report more than the list displays.
                _total = int(outcome.value->size());
                _shown = outcome.value->mid(0, kShown);
                _failed = false;
            } else {
                HV_DEBUG("FloatingWidget: ", QStringLiteral("pending recalls load failed (")
                                                 + HalvyraError::typeNameOf(outcome.failure) + QStringLiteral(")."));
                // Rows from an earlier load are dropped, so that old reminders are not kept beside
                // an error.
                _total = 0;
                _shown.clear();
                _failed = true;
            }
            // Cleared before rebuild(), which would otherwise draw the loading view again.
            // loaded() goes out last, so its listeners find the new content in place.
            _loading = false;
            rebuild();
            Q_EMIT loaded();
        });
}

void FloatingWidgetScreen::restoreApp()
{
    // The window mode is restored before the route is popped, because popping may bring the end of
    // this screen.
    _windowMode.enterAppMode(this);
    if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
        nav->popRouteOf(this, std::nullopt);
}

void FloatingWidgetScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Done on each show and not in the constructor, where the screen need not be inside its window
    // yet.
    _windowMode.enterWidgetMode(this);
}

void FloatingWidgetScreen::rebuild()
{
    // rebuild() can be called from the "Try again" button, which sits inside the content being
    // replaced. Deleting that at once would destroy the button while its handler is still running,
    // so it is hidden now and deleted from the event loop.
    if (_content) {
        layout()->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    ClinicalStatusTone tone = ClinicalStatusTone::success;
    ClinicalIcon icon = ClinicalIcon::checkCircleOutline;
    // Failure is tested first: a failed load also leaves the total at 0, which on its own would
    // show the green tick.
    if (_failed) {
        tone = ClinicalStatusTone::danger;
        icon = ClinicalIcon::errorOutline;
    } else if (_total > 0) {
        tone = ClinicalStatusTone::warning;
        icon = ClinicalIcon::hourglass;
    }
    auto* chip = new ClinicalStatusChip(chipText(), tone);
    chip->setObjectName(QStringLiteral("floating-widget-chip"));
    chip->setIcon(icon);
    auto* back = new ClinicalIconButton(ClinicalIcon::openInNew, QStringLiteral("Return to full app"), [this] { restoreApp(); });
    auto* bell = new ClinicalIconView(ClinicalIcon::eventRepeat, 22, [](const ClinicalColors& c) { return c.ink; });
    auto* titleRow = ShellWidgets::row({bell, ShellWidgets::text(QStringLiteral("Pending recalls"), ShellWidgets::Role::title)}, 8);
    auto* topBar = new QWidget;
    auto* barLayout = new QHBoxLayout(topBar);
    barLayout->setContentsMargins(12, 12, 12, 8);
    barLayout->addWidget(ShellWidgets::column({titleRow, ShellWidgets::row({chip})}, 6), 1);
    barLayout->addWidget(back, 0, Qt::AlignTop);
    auto* divider = new ClinicalDivider;

    // The order of the branches matters: a failed load leaves _shown empty too, so testing for
    // emptiness earlier would report "All caught up" after an error.
    QWidget* body = nullptr;
    if (_loading) {
        body = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Checking reminders"));
    } else if (_failed) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Reminders could not be read"));
        view->setMessage(QStringLiteral("This is not the same as having none due."));
        auto* retry = new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary, [this] {
            // The flags change before rebuild(), so the loading view replaces this button at once
            // and it cannot be pressed again while the new read runs.
            _loading = true;
            _failed = false;
            rebuild();
            loadPending();
        });
        retry->setIcon(ClinicalIcon::refresh);
        view->setPrimaryAction(retry);
        body = view;
    } else if (_shown.isEmpty()) {
        auto* view = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("All caught up"));
        view->setMessage(QStringLiteral("No birthday wishes or recall reminders are waiting."));
        body = view;
    } else {
        QList<QWidget*> rows;
        for (const JsonObject& row : _shown) {
            // Only the exact text "Birthday" selects the birthday wording and icon; other types
            // are shown as an overdue recall.
            const bool birthday = row.value(QStringLiteral("widget_type")).toString() == QLatin1String("Birthday");
            const QString name = nameOf(row);
            auto* nameText = ShellWidgets::text(name, ShellWidgets::Role::label);
            nameText->setMaxLines(2);
            auto* line = ShellWidgets::text(birthday ? QStringLiteral("Birthday wish due") : QStringLiteral("Recall overdue"),
                                            ShellWidgets::Role::small);
            // The name serves the button's label only; pressing it does the same as the button in
            // the top bar.
            auto* open = new ClinicalIconButton(ClinicalIcon::openInNew, QStringLiteral("Open ") + name + QStringLiteral(" in the full app"),
                                                [this] { restoreApp(); });
            auto* inner = new QWidget;
            auto* innerLayout = new QHBoxLayout(inner);
            innerLayout->setContentsMargins(0, 0, 0, 0);
            innerLayout->addWidget(new ClinicalIconView(birthday ? ClinicalIcon::calendarToday : ClinicalIcon::eventRepeat, 22,
                                                        [](const ClinicalColors& c) { return c.ink; }));
            innerLayout->addWidget(ShellWidgets::column({nameText, line}, 2), 1);
            innerLayout->addWidget(open);
            auto* card = new ClinicalCard(inner);
            card->setObjectName(QStringLiteral("floating-widget-row"));
            rows.append(card);
        }
        auto* list = ShellWidgets::column(rows, 8);
        list->layout()->setContentsMargins(12, 12, 12, 12);
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(list);
        // The rows sit on the window's own ground, in either palette.
        scroll->viewport()->setAutoFillBackground(false);
        // No Tab stop of its own: Tab moves through the rows' buttons, which scroll into view.
        scroll->setFocusPolicy(Qt::NoFocus);
        // Has to come after setWidget(), which turns automatic background filling on for the
        // widget it is given.
        list->setAutoFillBackground(false);
        body = scroll;
    }
    // The scrolling list already has these margins on its inner layout, where they scroll with the
    // rows; only the state views need them here.
    if (qobject_cast<ClinicalStateView*>(body))
        body->setContentsMargins(12, 12, 12, 12);
    _content = ShellWidgets::column({topBar, divider, body}, 0);
    // Index 2 is the body, after the top bar and the divider; the stretch gives it all the spare
    // height. The cast relies on column() building a QVBoxLayout.
    static_cast<QVBoxLayout*>(_content->layout())->setStretch(2, 1);
    layout()->addWidget(_content);
}
