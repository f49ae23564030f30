/*
 * Builds a messaging screen of three panes (modes, patient queue, template editor) from one
 * Options value. rebuild() picks an arrangement from the width, compact, stacked or side by side,
 * and makes all the panes anew; it runs on setOptions(), on setMeasuredFrom() once there is
 * content, and on a resize that changes the arrangement or pane height. User actions leave through
 * the callbacks in Options, and the caller shows their outcome by passing new Options. Only the
 * edited template text is written back into _options, so that it outlives a rebuild.
 */
#include "widgets/clinical/clinical_messaging_workspace.h"

#include "runtime/text_utils.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_sent_morph.h"
#include "widgets/clinical/clinical_split_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// Measured on the whole widget: below this width the three panes go under each other in one
// scrolling column.
constexpr int kCompactBelow = 600;
// Measured on what is left beside the mode pane, not on the whole widget.
constexpr int kSideBySideFrom = 680;
constexpr int kQueueListMinimum = 120;  // the queue list keeps this much however short the window

// Only a label with a line limit is made shrinkable; the others keep the label's own defaults.
ClinicalTextLabel* label(const QString& text, ClinicalTextLabel::StyleResolver style, std::optional<int> maxLines = std::nullopt)
{
    auto* l = new ClinicalTextLabel(text, std::move(style));
    if (maxLines) {
        l->setMaxLines(maxLines);
        l->setShrinkable(true);
    }
    return l;
}

TextStyle muted(const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); }

// The layout is installed on `host`, which then owns it and becomes the parent of each widget
// added. That is why the widgets here are made without a parent.
QVBoxLayout* column(QWidget* host, int spacing = 0)
{
    auto* col = new QVBoxLayout(host);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(spacing);
    return col;
}


ClinicalButton* button(const QString& text, ClinicalButtonVariant variant, ClinicalIcon icon, std::function<void()> action)
{
    auto* b = new ClinicalButton(text, variant, std::move(action));
    b->setIcon(icon);
    return b;
}

// Wraps `content` in a frameless, see-through scroll area that moves along one axis only. The
// scroll area takes ownership of `content`.
QScrollArea* scrollOf(QWidget* content, Qt::Orientation orientation)
{
    auto* scroll = new QScrollArea();
    scroll->setWidget(content);
    // The content is stretched to fill the viewport, so the stretches inside a pane have spare
    // room to share out.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setAttribute(Qt::WA_TranslucentBackground);
    scroll->viewport()->setAutoFillBackground(false);
    // No Tab stop of its own: Tab moves through the controls inside, which scroll into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Has to come after setWidget(), which switches the content's background fill on; otherwise it
    // would cover the card behind it.
    content->setAutoFillBackground(false);
    if (orientation == Qt::Horizontal) {
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else {
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    return scroll;
}

ClinicalCard* card(QWidget* child, int padding, ClinicalCardTone tone = ClinicalCardTone::neutral)
{
    auto* c = new ClinicalCard(child);
    c->setPadding(QMargins(padding, padding, padding, padding));
    c->setTone(tone);
    return c;
}

// The preview box: the message on the accent's soft ground inside a faint accent border.
class PreviewBox : public QWidget {
public:
    explicit PreviewBox(QWidget* child)
    {
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(12, 12, 12, 12);
        l->addWidget(child);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const ClinicalColors c = ClinicalColors::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // Inset by half a pixel, so the border, one pixel wide, falls on whole pixels and is not
        // cut off at the widget's edge.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(path, c.accentSoft);
        p.setPen(QPen(ClinicalColors::withOpacity(c.accent, 0.22), 1));
        p.drawPath(path);
    }
};

} // namespace

// All three buttons are made whether or not their callbacks are set. The card starts with no child
// and gets the finished body at the end.
ClinicalMessageToolbar::ClinicalMessageToolbar(const QString& description, std::function<void()> onPreview, std::function<void()> onCopy,
                                               std::function<void()> onSendTest, QWidget* parent)
    : ClinicalCard(nullptr, parent)
{
    setPadding(QMargins(16, 16, 16, 16));
    auto* body = new QWidget();
    auto* col = column(body);
    col->addWidget(label(QStringLiteral("Message tools"), [](const AppTheme& t) { return t.textTheme.titleMedium; }));
    col->addSpacing(4);
    col->addWidget(label(description, muted));
    col->addSpacing(16);
    col->addWidget(ClinicalWrapLayout::hostOf({button(QStringLiteral("Preview message"), ClinicalButtonVariant::secondary, ClinicalIcon::visibility, std::move(onPreview)),
                           button(QStringLiteral("Copy message"), ClinicalButtonVariant::secondary, ClinicalIcon::copy, std::move(onCopy)),
                           button(QStringLiteral("Send test"), ClinicalButtonVariant::quiet, ClinicalIcon::phone, std::move(onSendTest))}));
    setChild(body);
}

// Makes no panes yet: the arrangement depends on the width, so the first build is left to
// resizeEvent() or setOptions().
ClinicalMessagingWorkspace::ClinicalMessagingWorkspace(Options options, QWidget* parent) : QWidget(parent), _options(std::move(options))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Every pane is made again, so focus and scroll positions inside them are lost, and the template
// field shows the text in the new options, not what was typed before.
void ClinicalMessagingWorkspace::setOptions(Options options)
{
    _options = std::move(options);
    rebuild();
}

// Height of the split view for a given height, kept within 160 to 720: 800 gives 625, 300 gives
// 160 (not 125), and 1000 gives 720 (not 825).
int ClinicalMessagingWorkspace::paneHeightFor(int height) { return std::clamp(height - 175, 160, 720); }

// Before the first build the page is only remembered; afterwards the panes are rebuilt, since
// their height may now come out differently.
void ClinicalMessagingWorkspace::setMeasuredFrom(QWidget* page)
{
    _measuredFrom = page;
    if (_content)
        rebuild();
}

// The height that the panes are worked out from. With a page set, the distance from the page's top
// to this widget is added: 600 high at y 120 counts as 720. A widget scrolled above the page's top
// adds nothing.
int ClinicalMessagingWorkspace::givenHeight() const
{
    // mapTo() needs an ancestor of this widget, so its own height is used while it does not sit
    // inside the page.
    if (_measuredFrom && _measuredFrom->isAncestorOf(this))
        return height() + std::max(0, mapTo(_measuredFrom, QPoint(0, 0)).y());
    return height();
}

// Falls back to the first mode when no id matches, so the list must not be empty. The reference
// points into _options and holds only until the options are replaced.
const ClinicalMessagingMode& ClinicalMessagingWorkspace::selectedMode() const
{
    for (const ClinicalMessagingMode& m : _options.modes)
        if (m.id == _options.selectedModeId)
            return m;
    return _options.modes.first();
}

bool ClinicalMessagingWorkspace::isSelected(const ClinicalMessagingMode& mode) const { return mode.id == _options.selectedModeId; }

// Only a count of 1 is singular: "1 patient in this queue", but "0 patients in this queue".
QString ClinicalMessagingWorkspace::queueCountText(int count)
{
    return QString::number(count) + QStringLiteral(" patient") + (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" in this queue");
}

// The first field of each action is the id that showMoreActions() compares against, so the two
// methods must use the same strings. Saving is offered only with a handler, clearing only with a
// handler and a queue that has patients.
QList<ClinicalSheetAction> ClinicalMessagingWorkspace::moreActions() const
{
    QList<ClinicalSheetAction> actions;
    if (_options.onSaveTemplate)
        actions.append({QStringLiteral("save"), QStringLiteral("Save template"), QString(), ClinicalIcon::save, ClinicalStatusTone::neutral});
    actions.append({QStringLiteral("refresh"), QStringLiteral("Refresh queue"), QString(), ClinicalIcon::refresh, ClinicalStatusTone::neutral});
    if (_options.onClearQueue && !_options.patients.isEmpty())
        actions.append({QStringLiteral("clear"), QStringLiteral("Clear visible queue"), QString(), ClinicalIcon::clearAll, ClinicalStatusTone::danger});
    return actions;
}

void ClinicalMessagingWorkspace::showMoreActions()
{
    // The sheet's answer may come after the options have been replaced or this widget is gone. The
    // handler therefore holds its own copy, does not use `this`, and acts on the options as they
    // were when the sheet opened.
    const Options options = _options;
    showClinicalActionSheet(this, QStringLiteral("Messaging actions"),
                            QStringLiteral("Choose an action for ") + selectedMode().title + QStringLiteral("."), moreActions(),
                            [options](std::optional<QVariant> value) {
                                // No value means that nothing was chosen.
                                if (!value)
                                    return;
                                const QString v = value->toString();
                                if (v == QLatin1String("save") && options.onSaveTemplate)
                                    options.onSaveTemplate();
                                else if (v == QLatin1String("refresh") && options.onRefresh)
                                    options.onRefresh();
                                else if (v == QLatin1String("clear") && options.onClearQueue)
                                    options.onClearQueue();
                            });
}

// Also does the first build: while _content is null the test below cannot return early. Later it
// rebuilds only when needed, because a rebuild costs the user the focus and scroll position. Pane
// heights are compared after clamping, so going from a given height of 900 to 1000 changes
// nothing, both being 720.
void ClinicalMessagingWorkspace::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool compact = width() < kCompactBelow;
    // Rebuild when the arrangement or the pane height changes; a compact list does not
    // depend on the height.
    if (_content && compact == (_arrangement == Arrangement::compact) && (compact || paneHeightFor(givenHeight()) == paneHeightFor(_builtHeight)) &&
        (compact || (width() - ClinicalSplitView::sidePaneWidth(width()) - 41 >= kSideBySideFrom) == (_arrangement == Arrangement::sideBySide)))
        return;
    rebuild();
}

// Replaces the whole content. _arrangement and _queueListHeight must be set before the panes are
// made, because queuePane() reads the arrangement and is passed the height.
void ClinicalMessagingWorkspace::rebuild()
{
    // The panes call selectedMode(), which needs at least one mode.
    if (_options.modes.isEmpty())
        return;
    if (_content) {
        layout()->removeWidget(_content);
        // Out of sight and out of the Tab order at once, not when the event loop deletes it.
        _content->hide();
        // Deletion waits for the event loop because a rebuild can start in a handler of a widget
        // inside this content, such as a tap on a mode card that leads to setOptions(). Deleting
        // at once would destroy the sender during its own signal.
        _content->deleteLater();
    }
    // Pointed into the old content; editorPane() sets it again, but only in the compact
    // arrangement.
    _more = nullptr;
    _builtWidth = width();
    // Kept for resizeEvent(), which compares the pane height it gives with the pane height of the
    // new size.
    _builtHeight = givenHeight();
    if (width() < kCompactBelow) {
        _arrangement = Arrangement::compact;
        // A fixed height, since the column around it scrolls and offers no height of its own to
        // share out.
        _queueListHeight = 420;
        auto* list = new QWidget();
        auto* col = column(list, 16);
        col->addWidget(modePane(true));
        col->addWidget(queuePane(true, _queueListHeight));
        col->addWidget(editorPane(true));
        col->addStretch(1);
        _content = scrollOf(list, Qt::Vertical);
    } else {
        const int paneHeight = paneHeightFor(givenHeight());
        // The same sum as in resizeEvent(). If the two differed, the arrangement chosen here could
        // fail the test there, and each resize would rebuild. With a side pane of 280, a width of
        // 1001 leaves 680 and goes side by side, while 1000 leaves 679 and is stacked.
        const double mainWidth = width() - ClinicalSplitView::sidePaneWidth(width()) - 41;
        auto* main = new QWidget();
        if (mainWidth >= kSideBySideFrom) {
            _arrangement = Arrangement::sideBySide;
            // Upper bound of the queue list: a pane of 600 allows 530. The shortest pane, 160,
            // allows 90, which is below kQueueListMinimum; queuePane() then uses 90 as the minimum
            // too, so the minimum never exceeds the maximum.
            _queueListHeight = paneHeight - 70;
            auto* row = new QHBoxLayout(main);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(16);
            row->addWidget(queuePane(false, _queueListHeight), 1);
            row->addWidget(editorPane(false), 1);
        } else {
            _arrangement = Arrangement::stacked;
            _queueListHeight = 200;
            auto* col = column(main, 16);
            // The queue pane gets only about half the height here, so it scrolls as a whole;
            // editorPane(false) already comes wrapped in a scroll area.
            col->addWidget(scrollOf(queuePane(false, _queueListHeight), Qt::Vertical), 1);
            col->addWidget(editorPane(false), 1);
        }
        auto* split = new ClinicalSplitView(modePane(false), main, QStringLiteral("Message modes"), QStringLiteral("Message queue and editor"));
        // The split view keeps the computed height and the stretch below it takes the rest, so
        // long panes scroll inside it instead of making it taller.
        split->setFixedHeight(paneHeight);
        auto* host = new QWidget();
        auto* col = column(host);
        col->addWidget(split);
        col->addStretch(1);
        _content = host;
    }
    layout()->addWidget(_content);
}

// Compact, the mode cards stand in a row that scrolls sideways; otherwise they form a list that
// scrolls downward and fills the pane.
QWidget* ClinicalMessagingWorkspace::modePane(bool compact)
{
    auto* body = new QWidget();
    auto* col = column(body);
    auto* head = new QWidget();
    auto* headCol = column(head);
    headCol->setContentsMargins(8, 8, 8, 8);
    headCol->addWidget(label(QStringLiteral("Message workflows"), [](const AppTheme& t) { return t.textTheme.titleMedium; }));
    headCol->addSpacing(4);
    headCol->addWidget(label(QStringLiteral("Choose a queue, then review its message before opening WhatsApp."), muted));
    col->addWidget(head);
    col->addSpacing(8);
    QList<QWidget*> cards;
    for (const ClinicalMessagingMode& mode : _options.modes) {
        // Fixed when the card is made, and captured by value in the icon's colour function. A new
        // selection shows only after a rebuild.
        const bool selected = isSelected(mode);
        auto* content = new QWidget();
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        row->addWidget(new ClinicalIconView(mode.icon, 22, [selected](const ClinicalColors& c) { return selected ? c.accentInk : c.inkMuted; }), 0,
                       Qt::AlignTop);
        row->addSpacing(12);
        auto* text = new QWidget();
        auto* textCol = column(text, 4);
        textCol->addWidget(label(mode.title, [](const AppTheme& t) { return t.textTheme.bodyMedium.withWeight(700); }, 1));
        textCol->addWidget(label(mode.description, muted, 2));
        row->addWidget(text, 1);
        row->addSpacing(8);
        row->addWidget(new ClinicalStatusChip(QString::number(mode.count), selected ? ClinicalStatusTone::info : ClinicalStatusTone::neutral), 0,
                       Qt::AlignTop);
        auto* c = card(content, 12);
        c->setSelected(selected);
        c->setSemanticLabel(QStringLiteral("Open ") + mode.title + QStringLiteral(" workflow"));
        if (_options.onModeSelected) {
            // Callback and id are copied, as `mode` refers into _options, which the callback may
            // cause to be replaced while it is still running.
            const auto select = _options.onModeSelected;
            const QString id = mode.id;
            c->setOnTap([select, id] { select(id); });
        }
        // In a sideways scrolling row the viewport's width sets no limit for a card, so each one
        // gets its own.
        if (compact)
            c->setFixedWidth(220);
        cards.append(c);
    }
    auto* list = new QWidget();
    if (compact) {
        auto* row = new QHBoxLayout(list);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        for (QWidget* c : cards)
            row->addWidget(c, 0, Qt::AlignTop);
        row->addStretch(1);
        col->addWidget(scrollOf(list, Qt::Horizontal));
    } else {
        auto* listCol = column(list, 4);
        for (QWidget* c : cards)
            listCol->addWidget(c);
        // Keeps a short list of cards together at the top instead of spreading them over the pane.
        listCol->addStretch(1);
        col->addWidget(scrollOf(list, Qt::Vertical), 1);
    }
    auto* pane = card(body, 12);
    pane->setExpandChild(!compact);
    return pane;
}

// Shows at most one notice, then the patient rows if there are any. Patients already in the
// options stay listed under an error or while loading.
QWidget* ClinicalMessagingWorkspace::queuePane(bool compact, int listHeight)
{
    auto* body = new QWidget();
    auto* col = column(body);
    auto* header = new QWidget();
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QWidget();
    auto* titleCol = column(titles, 4);
    titleCol->addWidget(label(selectedMode().title, [](const AppTheme& t) { return t.textTheme.titleMedium; }));
    titleCol->addWidget(label(queueCountText(int(_options.patients.size())), muted));
    headerRow->addWidget(titles, 1);
    headerRow->addWidget(new ClinicalIconButton(ClinicalIcon::refresh, QStringLiteral("Refresh patient queue"), _options.onRefresh), 0, Qt::AlignTop);
    col->addWidget(header);
    col->addSpacing(12);
    // The order sets the priority: an error hides the loading sign, and the message for an empty
    // queue appears only when there is neither.
    if (_options.queueError) {
        auto* error = card(label(*_options.queueError, [](const AppTheme& t) { return t.textTheme.bodyMedium; }), 12, ClinicalCardTone::danger);
        error->setTitle(QStringLiteral("Important"));
        col->addWidget(error);
    } else if (_options.loading) {
        auto* box = new QWidget();
        auto* l = column(box);
        l->setContentsMargins(24, 24, 24, 24);
        auto* indicator = new ClinicalProgress(QStringLiteral("Loading patient queue"));
        indicator->setObjectName(QStringLiteral("queue-loading"));
        l->addWidget(indicator, 0, Qt::AlignCenter);
        col->addWidget(box);
    } else if (_options.patients.isEmpty()) {
        auto* info = card(label(QStringLiteral("No patients are currently waiting in this workflow."), [](const AppTheme& t) { return t.textTheme.bodyMedium; }),
                          12, ClinicalCardTone::info);
        info->setTitle(QStringLiteral("Information"));
        col->addWidget(info);
    }
    // The former list belonged to the replaced content. Left null, it also tells the stretch at
    // the end of the pane that there is no list to take the height.
    _queueList = nullptr;
    if (!_options.patients.isEmpty()) {
        if (_options.queueError || _options.loading)
            col->addSpacing(12);
        auto* rows = new QWidget();
        auto* rowsCol = column(rows, 8);
        // This stretch stays last and holds the rows at the top, so new rows are inserted at
        // count() - 1, just before it.
        rowsCol->addStretch(1);
        auto* list = scrollOf(rows, Qt::Vertical);
        list->setObjectName(QStringLiteral("message-queue-list"));
        if (_arrangement == Arrangement::sideBySide) {
            // Side by side the pane has a fixed height: the list is at most `listHeight` and
            // gives up what the header, the gaps and "Clear visible queue" under it need, so
            // nothing is drawn over its rows or past the foot of the card.
            list->setMinimumHeight(std::min(listHeight, kQueueListMinimum));
            list->setMaximumHeight(listHeight);
            col->addWidget(list, 1);
        } else {
            list->setFixedHeight(listHeight);
            col->addWidget(list);
        }
        _queueList = list;
        // Rows are built a batch at a time, the next batch when the list is scrolled near its
        // end: a queue of hundreds of patients lays out and paints only what can be seen.
        _builtRows = 0;
        // Adds the next rows and moves _builtRows on, stopping at the end of the queue. If
        // kRowBatch were 20, a queue of 50 would come in steps of 20, 20 and 10; a further call
        // would add nothing.
        const auto more = [this, rowsCol] {
            const qsizetype end = std::min<qsizetype>(_options.patients.size(), _builtRows + kRowBatch);
            for (qsizetype i = _builtRows; i < end; ++i)
                rowsCol->insertWidget(rowsCol->count() - 1, patientRow(_options.patients[i]));
            _builtRows = end;
        };
        // The first batch is made at once, because the scroll bar reports no change until the user
        // scrolls.
        more();
        QScrollBar* bar = list->verticalScrollBar();
        // With `list` as context the connection ends when the list is destroyed, and with it the
        // use of `bar` and `rowsCol`. Two pages before the end count as near: with a maximum of
        // 1000 and a page of 300, the next batch comes from 400 on. The new rows then raise the
        // maximum.
        QObject::connect(bar, &QScrollBar::valueChanged, list, [this, bar, more](int value) {
            if (_builtRows < _options.patients.size() && value >= bar->maximum() - 2 * bar->pageStep())
                more();
        });
    }
    if (_options.onClearQueue && !_options.patients.isEmpty()) {
        col->addSpacing(8);
        col->addWidget(button(QStringLiteral("Clear visible queue"), ClinicalButtonVariant::quiet, ClinicalIcon::clearAll, _options.onClearQueue), 0,
                       Qt::AlignLeft);
    }
    // With no list, or in the stacked arrangement, the stretch takes the spare height and holds
    // the content at the top.
    if (!compact)
        col->addStretch(_queueList && _arrangement == Arrangement::sideBySide ? 0 : 1);  // the list grows first
    auto* pane = card(body, 16);
    pane->setExpandChild(!compact);
    return pane;
}

// Makes one card of the queue. `patient` refers into _options, so each button's action holds its
// own copy of the patient and of the handler and stays valid if the options are replaced while it
// runs.
QWidget* ClinicalMessagingWorkspace::patientRow(const ClinicalMessagePatient& patient)
{
    auto* body = new QWidget();
    auto* col = column(body);
    auto* identity = new QWidget();
    auto* row = new QHBoxLayout(identity);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new ClinicalIconBadge(ClinicalIcon::person, 40, 22), 0, Qt::AlignTop);
    auto* lines = new QWidget();
    auto* linesCol = column(lines, 4);
    linesCol->addWidget(label(patient.name, [](const AppTheme& t) { return t.textTheme.bodyLarge.withWeight(700); }, 1));
    // A missing number is stated in the danger colour, and the action for opening a chat is left
    // empty further down.
    if (patient.mobile.isEmpty())
        linesCol->addWidget(label(QStringLiteral("No WhatsApp number"), [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.dangerInk); }));
    else
        linesCol->addWidget(label(patient.mobile, muted));
    // A detail made only of white space counts as none and gets no line.
    if (!TextUtils::trim(patient.detail).isEmpty())
        linesCol->addWidget(label(patient.detail, [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkSubtle); }, 2));
    row->addWidget(lines, 1);
    col->addWidget(identity);
    col->addSpacing(8);
    col->addWidget(new ClinicalStatusChip(patient.statusLabel, patient.tone), 0, Qt::AlignLeft);
    col->addSpacing(12);
    QList<QWidget*> buttons;
    const PatientAction open = _options.onOpenWhatsApp;
    // Stays empty if the patient has no number or no handler is set; the button is made all the
    // same, so the rows keep the same shape.
    std::function<void()> openAction;
    if (!patient.mobile.isEmpty() && open)
        openAction = [open, patient] { open(patient); };
    // Each row's controls are named for the patient, so a screen reader tells the rows apart.
    auto* morph = new ClinicalSentMorph(QStringLiteral("Open WhatsApp"), openAction, ClinicalIcon::chat);
    // Object names end in the patient id, while the accessible names use the patient's name. Two
    // patients of the same name can still be told apart by object name as long as their ids
    // differ.
    morph->setObjectName(QStringLiteral("workspace-open-") + patient.patientId);
    morph->idleButton()->setAccessibleName(QStringLiteral("Open WhatsApp for ") + patient.name);
    buttons << morph;
    if (_options.onAppointmentOptions) {
        const PatientAction a = _options.onAppointmentOptions;
        ClinicalButton* b = button(_options.appointmentOptionsLabel, ClinicalButtonVariant::secondary, ClinicalIcon::calendarMonth,
                                   [a, patient] { a(patient); });
        b->setObjectName(QStringLiteral("workspace-options-") + patient.patientId);
        b->setAccessibleName(_options.appointmentOptionsLabel + QStringLiteral(" for ") + patient.name);
        buttons << b;
    }
    // Unlike the chat button, this one and the options button are left out altogether when they
    // have no handler.
    if (_options.onRemovePatient) {
        const PatientAction r = _options.onRemovePatient;
        ClinicalButton* b = button(QStringLiteral("Remove"), ClinicalButtonVariant::quiet, ClinicalIcon::close, [r, patient] { r(patient); });
        b->setObjectName(QStringLiteral("workspace-remove-") + patient.patientId);
        b->setAccessibleName(QStringLiteral("Remove ") + patient.name);
        buttons << b;
    }
    col->addWidget(ClinicalWrapLayout::hostOf(buttons));
    return card(body, 12);
}

// Compact, the bare card is returned, because the column around it scrolls; otherwise the card
// comes inside its own scroll area, as the height of the pane is fixed.
QWidget* ClinicalMessagingWorkspace::editorPane(bool compact)
{
    auto* body = new QWidget();
    auto* col = column(body);
    col->addWidget(label(_options.editorTitle, [](const AppTheme& t) { return t.textTheme.titleMedium; }));
    col->addSpacing(4);
    col->addWidget(label(_options.editorDescription, muted));
    col->addSpacing(12);
    auto* language = new ClinicalChoiceField(QStringLiteral("Template language"),
                                             {{QStringLiteral("en"), QStringLiteral("English"), QString(), ClinicalIcon::textFields},
                                              {QStringLiteral("hi"), QStringLiteral("Hindi"), QString(), ClinicalIcon::translate}},
                                             ClinicalChoicePresentation::segmented);
    // Set before the handler is attached, so filling in the current language cannot be reported as
    // a change by the user.
    language->setValue(QVariant(_options.language));
    const auto onLanguage = _options.onLanguageChanged;
    language->setOnChanged([onLanguage](std::optional<QVariant> v) {
        if (v && onLanguage)
            onLanguage(v->toString());
    });
    col->addWidget(language);
    col->addSpacing(16);
    _template = ClinicalTextField::multiline(QStringLiteral("Message template"), 8, 4);
    // As with the language, the text goes in before the handler does, so a rebuild does not call
    // onTemplateChanged.
    _template->setText(_options.templateText);
    _template->setReadOnly(_options.templateReadOnly);
    _template->setHelpText(QStringLiteral("Use double braces for supported fields, for example {{patient_name}}."));
    _template->setOnChanged([this](const QString& text) {
        // Typed text is kept in _options, so a rebuild caused by a resize puts it back into the
        // new field. It is stored before the callback runs; if the callback calls setOptions(),
        // the text passed there wins.
        _options.templateText = text;
        if (_options.onTemplateChanged)
            _options.onTemplateChanged(text);
    });
    col->addWidget(_template);
    col->addSpacing(16);
    col->addWidget(label(QStringLiteral("Patient preview"), [](const AppTheme& t) { return t.textTheme.labelLarge; }));
    col->addSpacing(8);
    auto* preview = label(_options.previewText, [](const AppTheme& t) {
        TextStyle s = t.textTheme.bodyMedium;
        s.height = 1.45;
        return s;
    });
    preview->setSelectable(true);
    col->addWidget(new PreviewBox(preview));
    if (_options.statusLabel) {
        col->addSpacing(12);
        col->addWidget(new ClinicalStatusChip(*_options.statusLabel, _options.statusTone), 0, Qt::AlignLeft);
    }
    col->addSpacing(16);
    col->addWidget(new ClinicalMessageToolbar(QStringLiteral("Copy the approved message, test it on the clinic number, or open one patient at a time."),
                                              _options.onPreview, _options.onCopy, _options.onSendTest));
    if (_options.onSaveTemplate) {
        col->addSpacing(12);
        col->addWidget(button(QStringLiteral("Save template"), ClinicalButtonVariant::primary, ClinicalIcon::save, _options.onSaveTemplate), 0,
                       Qt::AlignLeft);
    }
    // The footer is a function, not a widget, and runs at each rebuild. It must return a new
    // widget each time, since the former one is deleted with the old content.
    if (_options.footer) {
        col->addSpacing(16);
        col->addWidget(_options.footer());
    }
    if (compact) {
        col->addSpacing(12);
        // Capturing `this` is sound because the button is a descendant of this widget and does not
        // outlive it.
        auto* more = button(QStringLiteral("More actions"), ClinicalButtonVariant::quiet, ClinicalIcon::moreVert, [this] { showMoreActions(); });
        _more = more;
        col->addWidget(more, 0, Qt::AlignLeft);
        return card(body, 16);
    }
    // Takes the spare height when the card is taller than its content, so the controls stay
    // together at the top.
    col->addStretch(1);
    auto* c = card(body, 16);
    return scrollOf(c, Qt::Vertical);
}
