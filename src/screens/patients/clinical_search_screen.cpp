/*
 * Searches the clinic and lists the hits. Typing (after a pause), submitting and the filter chips
 * all lead to run(), which keeps one query in flight and lets the newest other text wait. Edits
 * and runs raise _sequence, and finish() shows an answer only if its number is still the newest.
 * rebuildResults() picks the view from the field, the binding, _loading and _results, so these are
 * set before it is called. The binding read at construction must still hold, or the results are
 * dropped.
 */
#include "screens/patients/clinical_search_screen.h"

#include "screens/patients/clinical_search_hit_card.h"
#include "widgets/clinical/clinical_accessibility.h"

#include "runtime/text_utils.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"
#include "runtime/ui_task.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Chip number i stands for entry i of this list: the constructor creates the chips in this order
// and toggleFilter() reads it back by index.
const QList<ClinicalSearchEntity>& kindsInOrder()
{
    static const QList<ClinicalSearchEntity> kinds{ClinicalSearchEntity::patient, ClinicalSearchEntity::bill,
                                                   ClinicalSearchEntity::appointment, ClinicalSearchEntity::document,
                                                   ClinicalSearchEntity::message};
    return kinds;
}

// Documents and messages get the neutral tone through the default case.
ClinicalStatusTone toneOf(ClinicalSearchEntity kind)
{
    switch (kind) {
    case ClinicalSearchEntity::patient:
        return ClinicalStatusTone::info;
    case ClinicalSearchEntity::bill:
        return ClinicalStatusTone::success;
    case ClinicalSearchEntity::appointment:
        return ClinicalStatusTone::warning;
    default:
        return ClinicalStatusTone::neutral;
    }
}

}  // namespace

QString ClinicalSearchScreen::label(ClinicalSearchEntity kind)
{
    switch (kind) {
    case ClinicalSearchEntity::patient:
        return QStringLiteral("Patients");
    case ClinicalSearchEntity::bill:
        return QStringLiteral("Bills");
    case ClinicalSearchEntity::appointment:
        return QStringLiteral("Appointments");
    case ClinicalSearchEntity::document:
        return QStringLiteral("Documents");
    case ClinicalSearchEntity::message:
        return QStringLiteral("Messages");
    }
    return QString();
}

ClinicalSearchScreen::ClinicalSearchScreen(PatientScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("clinical-search-screen"));
    // This is read once, and bindingIsCurrent() compares later readings with it, so the screen
    // stays tied to the binding it was opened under.
    if (_env.binding)
        _binding = _env.binding();
    // Each edit stops and restarts this timer, so a burst of typing leads to one run, kDebounceMs
    // after the last change.
    _debounce.setSingleShot(true);
    _debounce.setInterval(kDebounceMs);
    connect(&_debounce, &QTimer::timeout, this, [this] { run(_debounceText); });

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    _field = ClinicalTextField::search(QStringLiteral("Search the clinic"),
                                       QStringLiteral("Anaya, 98120, INV-2026, root canal\u2026"),
                                       [this](const QString& t) { onChanged(t); });
    _field->setObjectName(QStringLiteral("clinical-search-field"));
    _field->setIcon(ClinicalIcon::search);
    _field->setEnableSuggestions(false);
    _field->setAutocorrect(false);
    // Submitting does not wait for the pause; run() stops the timer, so the same text is not sent
    // a second time by it.
    _field->setOnSubmitted([this](const QString& t) { run(t); });
    column->addWidget(_field);

    QList<QWidget*> chips;
    for (ClinicalSearchEntity kind : kindsInOrder()) {
        auto* chip = new ClinicalChoiceChip(label(kind), ClinicalIcon::none);
        chip->setCheckable(true);
        chip->setObjectName(QStringLiteral("filter-") + ClinicalSearchEntityWire::wireName(kind));
        chip->setAccessibleName(QStringLiteral("Filter by ") + label(kind));
        // clicked is not emitted by setChecked(), so toggleFilter() can update the chips without
        // being called again.
        connect(chip, &QAbstractButton::clicked, this, [this, kind] { toggleFilter(kind); });
        _chips << chip;
        chips << chip;
    }
    column->addWidget(ClinicalWrapLayout::hostOf(chips, 8, 8));

    _area = new QWidget;
    _area->setObjectName(QStringLiteral("search-results"));
    _areaLayout = new QVBoxLayout(_area);
    _areaLayout->setContentsMargins(0, 0, 0, 0);
    _areaLayout->setSpacing(8);
    // From top to bottom the list holds the count line, the first kHeadCards cards, the _rest box
    // with all later cards, and a stretch. fillCards() inserts the first cards just before _rest,
    // so that box must be in the layout before a card is made.
    _list = new QWidget(_area);
    _list->setObjectName(QStringLiteral("search-list"));
    _listLayout = new QVBoxLayout(_list);
    _listLayout->setContentsMargins(0, 0, 0, 0);
    _listLayout->setSpacing(8);
    _countLine = new ClinicalTextLabel(QString(), [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); });
    _countLine->setObjectName(QStringLiteral("search-count"));
    _listLayout->addWidget(_countLine);
    _rest = new QWidget(_list);
    _rest->setObjectName(QStringLiteral("search-list-rest"));
    auto* rest = new QVBoxLayout(_rest);
    rest->setContentsMargins(0, 0, 0, 0);
    rest->setSpacing(8);
    _rest->hide();
    _listLayout->addWidget(_rest);
    // Takes what the list is given beyond its cards while the rest is on its way.
    _listLayout->addStretch(1);
    _list->hide();
    _areaLayout->addWidget(_list);
    column->addWidget(_area);
    column->addStretch(1);
    // The body and the boxes of the result area grow and shrink with the list: what they
    // show already stays where it is.
    for (QWidget* box : {body, _area, _list})
        ClinicalScaffold::keepContentsInPlace(box);
    // A zero interval fires on the next turn of the event loop, so input and painting get their
    // turn between two batches of cards.
    _fill.setSingleShot(true);
    _fill.setInterval(0);
    connect(&_fill, &QTimer::timeout, this, [this] {
        fillCards(kChunkCards);
        // The timer is started again until every hit has its card; a result dropped meanwhile ends
        // the chain.
        if (_results && _filled < _results->hits.size())
            _fill.start();
    });

    auto* page = new ClinicalScaffold(body);
    _page = page;
    auto* header = new ClinicalPageHeader(QStringLiteral("Search"));
    header->setSubtitle(QStringLiteral("Any fragment of any field \u2014 a name, a phone number, an invoice, a locality, a note."));
    page->setHeader(header);
    page->setMaxContentWidth(880);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // This comes after all widgets exist, because it reads the field and works on the list. The
    // field is still empty, so the "start" view appears.
    rebuildResults();
    _field->setFocus(Qt::OtherFocusReason);
}

ClinicalSearchScreen::~ClinicalSearchScreen() { _debounce.stop(); }

void ClinicalSearchScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Staff start typing as soon as the page is up: the navigator hands the focus out only after
    // the page is shown, so the field takes it on the next turn of the event loop.
    if (_focusedOnce)
        return;
    // Later shows leave the focus where it is, for example when staff come back from a page opened
    // above this one.
    _focusedOnce = true;
    QPointer<ClinicalSearchScreen> self(this);
    // The page may be gone or hidden again by the next turn, so both are checked before the focus
    // is moved.
    QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible())
            if (QWidget* editor = self->_field->editor())
                editor->setFocus(Qt::OtherFocusReason);
    });
}

// False while a rebinding is under way, when there is no source for the binding, and when the
// binding differs from the one read at construction. run(), finish(), open() and rebuildResults()
// each ask it before they use results.
bool ClinicalSearchScreen::bindingIsCurrent() const
{
    if (_env.rebinding && _env.rebinding())
        return false;
    if (!_env.binding)
        return false;
    return _env.binding() == _binding;
}

// Handles an edit without sending anything yet. Raising the number right away makes the answer in
// flight outdated, so hits for the old text cannot appear under the new one, and a waiting text is
// dropped as well.
void ClinicalSearchScreen::onChanged(const QString& text)
{
    _debounce.stop();
    ++_sequence;
    _pending.reset();
    _results.reset();
    // Loading counts from the first key, not from the end of the pause, so the view says
    // "Searching" during the wait. Text of spaces alone starts no search.
    _loading = !TextUtils::trim(text).isEmpty();
    rebuildResults();
    if (_loading) {
        _debounceText = text;
        _debounce.start();
    }
}

// Starts a search for the text under the present filters, or leaves it waiting if another query is
// running. It takes a new number before anything else can return, so even a run with empty text
// makes the older answer outdated.
void ClinicalSearchScreen::run(const QString& rawText)
{
    if (!bindingIsCurrent()) {
        discardChangedBinding();
        return;
    }
    _debounce.stop();
    const qint64 sequence = ++_sequence;
    const QString text = TextUtils::trim(rawText);
    _pending.reset();
    if (text.isEmpty()) {
        _results.reset();
        _loading = false;
        rebuildResults();
        return;
    }
    _results.reset();
    _loading = true;
    rebuildResults();
    // Example: the query for "ana" has number 4. Typing "y" and deleting it raises the count to 6,
    // and the run after the pause gets 7. Text and filters are the same, so the running query
    // takes over number 7 and its answer is shown, with no second query. Any other text waits, and
    // since a later one replaces it, texts in between are not sent.
    if (_inFlight) {
        if (_inFlight->text == text && _inFlight->kinds == _kinds)
            _inFlight->sequence = sequence;  // its answer is this run's answer
        else
            _pending = text;
        return;
    }
    // This is recorded before the task starts, so finish() can tell which run the answer belongs
    // to.
    _inFlight = InFlight{_kinds, sequence, text};
    // The job works on copies, so chips clicked while it runs do not change its filters.
    auto search = _env.search;
    const QSet<ClinicalSearchEntity> kinds = _kinds;
    UiTask::run(
        this,
        [search, text, kinds]() -> std::optional<ClinicalSearchResults> {
            // No search function and a failed task both arrive in finish() as an empty optional,
            // which is shown as "unavailable" and not as zero hits.
            if (!search)
                return std::nullopt;
            return search(text, kinds);
        },
        [this](UiTask::Outcome<std::optional<ClinicalSearchResults>> outcome) {
            finish(outcome.ok() ? *outcome.value : std::nullopt);
        });
}

// Takes the answer of the one running query, shows it if it is still wanted, and then starts the
// waiting text.
void ClinicalSearchScreen::finish(const std::optional<ClinicalSearchResults>& results)
{
    const qint64 answered = _inFlight ? _inFlight->sequence : -1;
    // The place is freed before anything else, or the run() at the end would find a query still in
    // flight and only wait again.
    _inFlight.reset();
    // Hits read under another binding are not shown. discardChangedBinding() also drops the
    // waiting text, so no further query follows.
    if (!bindingIsCurrent()) {
        discardChangedBinding();
        Q_EMIT queryFinished();
        return;
    }
    // An outdated answer changes nothing on screen, because the edit or run that overtook it has
    // already drawn its own view.
    if (_sequence == answered) {
        _results = results;
        _loading = false;
        rebuildResults();
    }
    Q_EMIT queryFinished();
    if (_pending) {
        // The text is copied out first: run() takes a reference and resets _pending, which would
        // destroy the string it is reading.
        const QString next = *_pending;
        _pending.reset();
        run(next);
    }
}

// Changes the filter, brings the chips in line with it and searches at once, without the typing
// pause. With an empty field run() merely redraws the "start" view.
void ClinicalSearchScreen::toggleFilter(ClinicalSearchEntity kind)
{
    if (_kinds.contains(kind))
        _kinds.remove(kind);
    else
        _kinds.insert(kind);
    for (int i = 0; i < _chips.size(); ++i) {
        const ClinicalSearchEntity k = kindsInOrder()[i];
        const bool on = _kinds.contains(k);
        _chips[i]->setChecked(on);
        _chips[i]->setAccessibleName((on ? QStringLiteral("Stop filtering by ") : QStringLiteral("Filter by ")) + label(k));
    }
    run(_field->text());
}

// Clears all that came from the former binding. The raised number keeps an answer still on its way
// from being shown, and the redraw explains the change if the field has text.
void ClinicalSearchScreen::discardChangedBinding()
{
    _debounce.stop();
    _pending.reset();
    ++_sequence;
    _results.reset();
    _loading = false;
    rebuildResults();
}

void ClinicalSearchScreen::open(const ClinicalSearchHit& hit)
{
    // The binding can change while cards are on screen, so it is checked again at the tap.
    if (!bindingIsCurrent()) {
        discardChangedBinding();
        return;
    }
    if (!hit.patientId.isEmpty())
        Q_EMIT patientOpened(hit.patientId);
}

// Shows a message in place of the list. The present view is kept when kind, title, message and
// icon are all the same, so typing on while "Searching" is shown neither rebuilds nor announces it
// again.
void ClinicalSearchScreen::showStateView(ClinicalStateKind kind, const QString& title, const QString& message, ClinicalIcon icon,
                                         const QString& state)
{
    _shownState = state;
    // Without this the timer would go on filling cards into the hidden list.
    _fill.stop();
    _list->hide();
    // The separator keeps neighbouring parts apart: title "ab" with no message and title "a" with
    // message "b" give different keys.
    const QString key = QString::number(int(kind)) + u'\x1f' + title + u'\x1f' + message + u'\x1f' + QString::number(int(icon));
    if (_stateView && key == _stateKey) {
        if (_stateView->isHidden()) {
            _stateView->show();
            // Shown again, it is news again for a screen reader (as a new message would be).
            if (ClinicalStatePresentation::of(kind, ClinicalColors::light()).announced)
                ClinicalAccessibility::announce(_stateView);
        }
        return;
    }
    delete _stateView;
    _stateKey = key;
    _stateView = new ClinicalStateView(kind, title);
    if (!message.isEmpty())
        _stateView->setMessage(message);
    if (icon != ClinicalIcon::none)
        _stateView->setIcon(icon);
    _stateView->setBoundedHeight(false);
    _stateView->setObjectName(QStringLiteral("search-state"));
    // 20 above and below, inside the view, so that the space goes with it when results show.
    _stateView->setContentsMargins(0, 20, 0, 20);
    // Position 0 puts the view above the list, which stays in the layout, hidden.
    _areaLayout->insertWidget(0, _stateView);
}

// Chooses what the result area shows; the order of the tests matters. Empty text comes first, then
// a changed binding, so that results of another context are not drawn. Missing results mean a
// search under way if _loading is set, and a failed one if not.
void ClinicalSearchScreen::rebuildResults()
{
    const QString text = TextUtils::trim(_field->text());
    if (text.isEmpty()) {
        showStateView(ClinicalStateKind::empty, QStringLiteral("Start typing"),
                      QStringLiteral("Patients, bills, appointments, documents and messages are all in here. Three characters is enough."),
                      ClinicalIcon::search, QStringLiteral("start"));
        return;
    }
    if (!bindingIsCurrent()) {
        showStateView(ClinicalStateKind::recoverableError, QStringLiteral("Search is unavailable"),
                      QStringLiteral("The clinic context changed. Close this search and reopen it before searching again."),
                      ClinicalIcon::none, QStringLiteral("unavailable-context"));
        return;
    }
    if (!_results && _loading) {
        showStateView(ClinicalStateKind::loading, QStringLiteral("Searching"), QString(), ClinicalIcon::none, QStringLiteral("searching"));
        return;
    }
    if (!_results) {
        showStateView(ClinicalStateKind::recoverableError, QStringLiteral("Search is unavailable"),
                      QStringLiteral("The clinic index could not be read. Your records are not affected."), ClinicalIcon::none,
                      QStringLiteral("unavailable"));
        return;
    }
    if (_results->hits.isEmpty()) {
        showStateView(ClinicalStateKind::noResults, QStringLiteral("Nothing matched \"") + text + QStringLiteral("\""),
                      QStringLiteral("Try a shorter fragment, or clear the filters."), ClinicalIcon::none, QStringLiteral("no-results"));
        return;
    }
    // The view is hidden and not deleted, so showStateView() can bring it back when the same
    // message is due.
    if (_stateView)
        _stateView->hide();
    // A fill left over from the previous result must stop before _filled goes back to 0.
    _fill.stop();
    // Each widget shown inside a shown page lays the whole page out again, so the list is
    // filled while it is hidden and shown once.
    _list->hide();
    const qint64 shown = _results->hits.size();
    const qint64 total = _results->total;
    // With 50 hits out of a total of 120 the line reads "Showing 50 of 120 matches"; with all
    // shown it is "120 matches", or "1 match".
    _countLine->setText(shown < total ? QStringLiteral("Showing %1 of %2 matches").arg(shown).arg(total)
                                      : QString::number(total) + (total == 1 ? QStringLiteral(" match") : QStringLiteral(" matches")));
    _filled = 0;
    _rest->hide();
    // The first cards are filled at once, so the list is shown with content; the timer brings the
    // others.
    fillCards(kHeadCards);
    _list->show();
    _page->settleScrolling();
    if (_filled < shown)
        _fill.start();
    _shownState = QStringLiteral("results");
}

// Fills up to count more cards, starting at _filled, and reuses cards of earlier results. With 30
// hits, _filled at 10 and a count of 8, it sets cards 10 to 17 and leaves _filled at 18. The batch
// that reaches the last hit also hides surplus cards and reveals the _rest box.
void ClinicalSearchScreen::fillCards(qsizetype count)
{
    if (!_results)
        return;
    const qsizetype shown = _results->hits.size();
    // A count below 1 is raised to 1, so each call moves on while hits are left, and the end never
    // passes the last hit.
    const qsizetype end = std::min(shown, _filled + std::max<qsizetype>(1, count));
    for (qsizetype i = _filled; i < end; ++i) {
        // Cards are made in index order, so card i either exists or is the next to be made. Its
        // index also fixes its box for good, which is why a reused card needs no moving.
        if (i == _cards.size()) {
            QWidget* box = i < kHeadCards ? _list : _rest;
            auto* card = new ClinicalSearchHitCard(box);
            // Made at the width it will have, so that its first layout is its real one.
            card->resize(_list->width(), card->height());
            if (box == _list)
                _listLayout->insertWidget(_listLayout->indexOf(_rest), card);
            else
                _rest->layout()->addWidget(card);
            // Tab reaching the last card of the head while the others are on their way
            // brings them at once, so the keyboard walks through every hit.
            connect(card, &ClinicalSearchHitCard::focused, this, [this, i] {
                // With 10 cards filled, focus on index 9 meets this test, as 9 + 1 is not below
                // 10.
                if (_fill.isActive() && i + 1 >= _filled)
                    fillAll();
            });
            _cards.append(card);
        }
        const ClinicalSearchHit& hit = _results->hits[i];
        // The handler copies the hit, since _results may be replaced before the card is tapped.
        _cards[i]->setHit(hit, label(hit.entity), toneOf(hit.entity), [this, hit] { open(hit); });
        // A reused card may have been hidden by a shorter result before.
        _cards[i]->show();
    }
    _filled = end;
    if (_filled < shown)
        return;
    // If 12 cards exist and 5 hits are shown, cards 5 to 11 are hidden and kept for a longer
    // result.
    for (qsizetype i = shown; i < _cards.size(); ++i)
        _cards[i]->hide();
    if (shown <= kHeadCards)
        return;
    // The rest joins the list below the view. Shown into the list as it is, the box (and the
    // spacing before it) would be laid out in the list's present height first, squeezing every
    // card in view by a few pixels until the page has grown a turn later: two moves of each
    // card in view, each repainting it. The list is first given the height it will have.
    const int width = _list->width();
    // Example: a list 600 high that needs 580, a spacing of 8 and a rest of 400 give 600 + 8 + 400
    // = 1008.
    const int grown = std::max(_list->height(), _listLayout->totalHeightForWidth(width)) + _listLayout->spacing()
                      + _rest->layout()->totalHeightForWidth(width);
    _list->setMinimumHeight(grown);
    _rest->show();
    _page->settleScrolling();
    // The minimum was needed for that one step; left in place, it would keep the list from
    // shrinking for a shorter result.
    _list->setMinimumHeight(0);
}

// Fills the remaining cards in one call. The timer is stopped first, as no batch is left for it.
void ClinicalSearchScreen::fillAll()
{
    _fill.stop();
    if (_results)
        fillCards(_results->hits.size() - _filled);
}
