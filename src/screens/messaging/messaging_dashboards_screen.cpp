/*
 * Shows the menu as a grid of cards made from one fixed list. The constructor turns each entry of
 * tiles() into a card, and Grid places the cards by the width it is given. Grid has no card list
 * of its own: it reads _cards and writes _columns on the screen that owns it, so the cards must
 * exist before the first arrange. A tap on a card or its button ends in open(), which asks the
 * caller's builder for a widget and pushes it on the navigator.
 */
#include "screens/messaging/messaging_dashboards_screen.h"

#include "screens/shell_widgets.h"
#include "theme/clinical_colors.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace {

constexpr int kGap = 16;
// Vertical distance between tiles in the one-column form; the wider forms use kGap both ways.
constexpr int kColumnGap = 12;

// The keys repeat the ids in tiles(); an id without an entry here gets the chat icon, so a new
// tile needs a line in both places.
ClinicalIcon iconFor(const QString& id)
{
    static const QHash<QString, ClinicalIcon> icons{
        {QStringLiteral("hub"), ClinicalIcon::chat},
        {QStringLiteral("recall"), ClinicalIcon::eventRepeat},
        {QStringLiteral("booking_qr"), ClinicalIcon::phone},
        {QStringLiteral("recall_rules"), ClinicalIcon::hourglass},
        {QStringLiteral("review_referral"), ClinicalIcon::taskAlt},
        {QStringLiteral("birthdays"), ClinicalIcon::calendarToday},
        {QStringLiteral("reminders"), ClinicalIcon::calendarMonth},
        {QStringLiteral("follow_ups"), ClinicalIcon::editNote},
        {QStringLiteral("service_recovery"), ClinicalIcon::warningAmber},
        {QStringLiteral("five_star"), ClinicalIcon::checkCircleOutline},
        {QStringLiteral("reschedule"), ClinicalIcon::restart},
    };
    return icons.value(id, ClinicalIcon::chat);
}

// The tile's icon in a circular badge.
class Badge : public QWidget {
public:
    explicit Badge(ClinicalIcon icon)
    {
        setFixedSize(44, 44);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new ClinicalIconView(icon, 22, [](const ClinicalColors& c) { return c.accentInk; }), 0, Qt::AlignCenter);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Looked up at each paint instead of being stored, so a repaint picks up the colours then
        // in force.
        QColor ground = ClinicalColors::of(this).accentSoft;
        p.setPen(Qt::NoPen);
        p.setBrush(ground);
        // The inset of one pixel keeps the smoothed edge inside the widget: a circle of 42 in a
        // square of 44.
        p.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }
};

}  // namespace

// The tiles' grid: columns by its own width, tile height from the width in the grid forms.
class MessagingDashboardsScreen::Grid : public QWidget {
public:
    explicit Grid(MessagingDashboardsScreen* owner) : _owner(owner) { _layout = new QGridLayout(this); }

    // Works in two steps: the cards are placed anew only when the number of columns changes, while
    // their heights are set again for each new width.
    void arrange(int width)
    {
        const int columns = MessagingDashboardsScreen::columnsFor(width);
        // Setting card heights can resize the grid again at the same width; this return ends that
        // round without further work.
        if (columns == _owner->_columns && width == _width)
            return;
        _width = width;
        if (columns != _owner->_columns) {
            _owner->_columns = columns;
            for (ClinicalCard* card : _owner->_cards)
                _layout->removeWidget(card);
            // A column keeps its stretch even when empty, so all three, the most columnsFor
            // answers, are cleared first. Otherwise going from three columns to one would leave
            // two empty ones taking up width.
            for (int c = 0; c < 3; ++c)
                _layout->setColumnStretch(c, 0);
            _layout->setContentsMargins(0, 0, 0, 0);
            _layout->setHorizontalSpacing(kGap);
            _layout->setVerticalSpacing(columns == 1 ? kColumnGap : kGap);
            // Fills row by row in list order: with three columns, card 7 lands in row 2, column 1,
            // counted from 0.
            for (int i = 0; i < _owner->_cards.size(); ++i)
                _layout->addWidget(_owner->_cards[i], i / columns, i % columns);
            for (int c = 0; c < columns; ++c)
                _layout->setColumnStretch(c, 1);
        }
        const double ratio = columns == 3 ? 1.05 : 1.15;
        // The gaps come off before the division: at 1,100 with three columns, (1,100 - 32) / 3 =
        // 356, and 356 / 1.05 gives a height of 339.
        const int tileWidth = (width - (columns - 1) * kGap) / std::max(1, columns);
        for (ClinicalCard* card : _owner->_cards) {
            if (columns == 1) {
                // setFixedHeight in the grid forms sets both limits, so both are released here to
                // let a card take the height of its text.
                card->setMinimumHeight(0);
                card->setMaximumHeight(QWIDGETSIZE_MAX);
            } else {
                card->setFixedHeight(std::max(160, int(tileWidth / ratio)));
            }
        }
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // Uses the grid's own width, which the page's margins and width cap can make smaller than
        // the screen's.
        arrange(event->size().width());
    }

private:
    MessagingDashboardsScreen* _owner;
    QGridLayout* _layout;
    // Width of the last arrange; -1 equals no real width, so the first call is never taken for a
    // repeat.
    int _width = -1;
};

// The order here is the order on screen. The id chooses the icon and names the card, and in this
// file opensWhatsApp changes only the button's text and icon.
const QList<MessagingDashboardsScreen::Tile>& MessagingDashboardsScreen::tiles()
{
    static const QList<Tile> list{
        {QStringLiteral("hub"), QStringLiteral("Messaging hub"), QStringLiteral("Edit templates, review queues, and test messages."), false},
        {QStringLiteral("recall"), QStringLiteral("Patient recall"), QStringLiteral("Reconnect with patients who are due for a visit."), true},
        {QStringLiteral("booking_qr"), QStringLiteral("Requests by WhatsApp"),
         QStringLiteral("A poster patients scan to ask for an appointment."), false},
        {QStringLiteral("recall_rules"), QStringLiteral("Who is due"), QStringLiteral("Worked out from visits, conditions and no-shows."), false},
        {QStringLiteral("review_referral"), QStringLiteral("Review & referral"),
         QStringLiteral("Open approved WhatsApp messages for 5-star patients."), true},
        {QStringLiteral("birthdays"), QStringLiteral("Birthdays"), QStringLiteral("Send personal wishes to patients celebrating today."), false},
        {QStringLiteral("reminders"), QStringLiteral("Appointment reminders"),
         QStringLiteral("Review upcoming visits and open messages one by one."), false},
        {QStringLiteral("follow_ups"), QStringLiteral("Today's follow-ups"), QStringLiteral("Continue care with patients seen today."), false},
        {QStringLiteral("service_recovery"), QStringLiteral("Something went wrong"),
         QStringLiteral("Patients who rated a visit poorly, asked privately."), false},
        {QStringLiteral("five_star"), QStringLiteral("5-star patients"), QStringLiteral("Invite trusted patients to review or refer."), false},
        {QStringLiteral("reschedule"), QStringLiteral("Reschedule notices"), QStringLiteral("Notify affected patients with clear next steps."), false},
    };
    return list;
}

// Each limit belongs to the wider form: 1,040 gives three columns and 1,039 two, 680 gives two and
// 679 one. The answer is at least 1, which arrange relies on when it divides by it.
int MessagingDashboardsScreen::columnsFor(int width)
{
    if (width >= 1040)
        return 3;
    if (width >= 680)
        return 2;
    return 1;
}

MessagingDashboardsScreen::MessagingDashboardsScreen(BuildTarget build, QWidget* parent)
    : QWidget(parent), _build(std::move(build))
{
    setObjectName(QStringLiteral("messaging-dashboards"));
    _grid = new Grid(this);
    for (const Tile& tile : tiles()) {
        auto* title = ShellWidgets::text(tile.title, ShellWidgets::Role::label);
        title->setWrap(true);
        auto* description = ShellWidgets::text(tile.description, ShellWidgets::Role::muted);
        description->setWrap(true);
        description->setMaxLines(3);
        description->setOverflow(ClinicalTextLabel::Overflow::ellipsis);
        // The lambda holds its own copy of the tile, as does the card's tap handler below, so
        // neither depends on the loop variable.
        auto* button = new ClinicalButton(tile.opensWhatsApp ? QStringLiteral("Open WhatsApp") : QStringLiteral("Open workflow"),
                                          ClinicalButtonVariant::secondary, [this, tile] { open(tile); });
        button->setIcon(tile.opensWhatsApp ? ClinicalIcon::chat : ClinicalIcon::chevronRight);
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        column->addWidget(new Badge(iconFor(tile.id)), 0, Qt::AlignLeft);
        column->addWidget(title);
        column->addWidget(description);
        // Takes up the spare height, so buttons line up along a row whatever the length of the
        // descriptions.
        column->addStretch(1);
        column->addWidget(button, 0, Qt::AlignLeft);
        auto* card = new ClinicalCard(content);
        card->setExpandChild(true);  // the button at the foot of the tile
        card->setObjectName(QStringLiteral("messaging-tile-") + tile.id);
        card->setSemanticLabel(tile.title + QStringLiteral(". ") + tile.description);
        card->setOnTap([this, tile] { open(tile); });
        _cards.append(card);
    }
    // The cards have no parent until a layout takes them. Width 0 puts them in one column at once,
    // and the first real resize then chooses the form.
    _grid->arrange(0);

    auto* page = new ClinicalScaffold(_grid);
    auto* header = new ClinicalPageHeader(QStringLiteral("Messages"));
    header->setEyebrow(QStringLiteral("COMMUNICATIONS"));
    header->setSubtitle(QStringLiteral("Choose a supported workflow, confirm the message, then contact each patient safely."));
    page->setHeader(header);
    // Has to stay at 1,040 or more, or the grid could not become wide enough for three columns.
    page->setMaxContentWidth(1180);
    page->setShowBackControl(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
}

void MessagingDashboardsScreen::resizeEvent(QResizeEvent* event)
{
    // Nothing is arranged here, since Grid reacts to its own resize.
    QWidget::resizeEvent(event);
}

void MessagingDashboardsScreen::open(const Tile& tile)
{
    ClinicalNavigator* nav = ClinicalNavigator::of(this);
    // Checked before the builder runs, so no screen is created that nobody would take over.
    if (!nav || !_build)
        return;
    // When the builder answers null nothing is pushed and the menu stays in front.
    if (QWidget* target = _build(tile))
        nav->push(target);
}
