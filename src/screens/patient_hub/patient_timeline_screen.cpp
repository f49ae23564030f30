/*
 * Shows a patient's recorded history as a column of cards under a row of filter chips. A chip
 * click changes the filter, drops the old hits, redraws and starts a load; the load's answer sets
 * the hits, the consent titles and the failure flag, then redraws. What is drawn is worked out
 * afresh from those fields by rebuild(), so a change sets the fields first and calls it
 * afterwards. Tapping an appointment pushes its note, and closing the note loads the list again.
 */
#include "screens/patient_hub/patient_timeline_screen.h"

#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_record_sentences.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_lazy_column.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// The order here is the order of the chips on screen. rebuild() turns chip number i back into a
// kind through this same list, so the chips must be created from it and in its order.
const QList<ClinicalSearchEntity>& filterKinds()
{
    static const QList<ClinicalSearchEntity> kinds{ClinicalSearchEntity::bill, ClinicalSearchEntity::appointment,
                                                   ClinicalSearchEntity::document, ClinicalSearchEntity::message};
    return kinds;
}

// Documents and messages share the neutral tone through the default case, as would a kind added
// later.
ClinicalStatusTone timelineTone(ClinicalSearchEntity kind)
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

// The switch has no default, so a compiler with switch warnings on can point out a new kind that
// has no label; such a value would get the empty string at the end.
QString PatientTimelineScreen::label(ClinicalSearchEntity kind)
{
    switch (kind) {
    case ClinicalSearchEntity::patient:
        return QStringLiteral("Patient");
    case ClinicalSearchEntity::bill:
        return QStringLiteral("Bill");
    case ClinicalSearchEntity::appointment:
        return QStringLiteral("Appointment");
    case ClinicalSearchEntity::document:
        return QStringLiteral("Document");
    case ClinicalSearchEntity::message:
        return QStringLiteral("Message");
    }
    return QString();
}

// Both rowFor() and open() ask this, so a card is tappable exactly when open() would act on its
// hit. An appointment without an id has nothing to open the note by.
bool PatientTimelineScreen::opensANote(const ClinicalSearchHit& hit)
{
    return hit.entity == ClinicalSearchEntity::appointment && !hit.entityId.isEmpty();
}

PatientTimelineScreen::PatientTimelineScreen(PatientScreensEnvironment env, QString patientNumber, QString patientName,
                                             QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _number(std::move(patientNumber)), _name(std::move(patientName))
{
    setObjectName(QStringLiteral("patient-timeline-screen"));
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    QList<QWidget*> chips;
    for (ClinicalSearchEntity kind : filterKinds()) {
        auto* chip = new ClinicalChoiceChip(label(kind), ClinicalIcon::none);
        chip->setCheckable(true);
        // The lower-cased label ends the object name: the bill chip is "timeline-filter-bill".
        chip->setObjectName(QStringLiteral("timeline-filter-") + label(kind).toLower());
        chip->setAccessibleName(QStringLiteral("Filter by ") + label(kind));
        // This listens to clicked, not toggled: rebuild() calls setChecked(), which emits toggled
        // but not clicked, so redrawing the chips does not start another toggle.
        connect(chip, &QAbstractButton::clicked, this, [this, kind] { toggle(kind); });
        _chips << chip;
        chips << chip;
    }
    layout->addWidget(ClinicalWrapLayout::hostOf(chips, 8, 8));
    _body = new QWidget;
    _body->setObjectName(QStringLiteral("timeline-body"));
    _bodyLayout = new QVBoxLayout(_body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _bodyLayout->setSpacing(12);
    layout->addWidget(_body);
    layout->addStretch(1);

    auto* page = new ClinicalScaffold(column);
    auto* header = new ClinicalPageHeader(QStringLiteral("Timeline"));
    header->setSubtitle(QStringLiteral("Everything recorded for ") + _name + QStringLiteral(", newest first."));
    page->setHeader(header);
    page->setMaxContentWidth(880);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    // The first draw has no hits and no failure, so it shows the loading state until the load
    // started next has answered.
    rebuild();
    reload();
}

void PatientTimelineScreen::reload()
{
    // Example: load 1 is running when a chip starts load 2. The answer to 1 then finds _sequence
    // at 2 and is dropped, whichever of the two ends first.
    const quint64 sequence = ++_sequence;
    // The job gets its own copies of all it reads, so it touches no field of the widget, and a
    // filter changed meanwhile does not reach a load already under way.
    auto timeline = _env.hub.timeline;
    auto documents = _env.hub.documents;
    const QString number = _number;
    const QSet<ClinicalSearchEntity> kinds = _filter;
    QPointer<PatientTimelineScreen> self(this);
    using Loaded = std::pair<QList<ClinicalSearchHit>, QHash<QString, QString>>;
    UiTask::run(
        this,
        [timeline, documents, number, kinds]() -> Loaded {
            // With no timeline function the job still succeeds, with no hits and no titles, so the
            // screen shows an empty state and not the failure.
            if (!timeline)
                return {};
            Loaded out{timeline(number, kinds), {}};
            // The index holds a document's file name and stored type; what a consent entry
            // agreed to is in the entry itself, read from the patient's documents.
            bool consent = false;
            // The patient's documents are a second read, made when at least one hit is a consent
            // document; other timelines skip it.
            for (const ClinicalSearchHit& hit : out.first)
                consent = consent || (hit.entity == ClinicalSearchEntity::document && hit.subtitle == QLatin1String("consent"));
            if (consent && documents) {
                // An error here stays inside this block, so a problem with the documents does not
                // turn a timeline that was read into a failed load.
                try {
                    for (const JsonObject& row : documents(number))
                        if (PatientHubRules::documentType(row) == QLatin1String("consent"))
                            out.second.insert(PatientHubRules::text(row.value(QStringLiteral("id"))),
                                              PatientRecordSentences::documentTitle(row));
                } catch (...) {
                    out.second.clear();  // the rows still show, as "Consent entry"
                }
            }
            return out;
        },
        [self, sequence](UiTask::Outcome<Loaded> outcome) {
            // A load that a newer one overtook shows nothing: the list matches the chips.
            if (!self || sequence != self->_sequence)
                return;
            // Hits and failure flag change together: success clears the flag, failure clears the
            // hits. A failed load therefore leaves no rows of an earlier one behind.
            if (outcome.ok()) {
                self->_hits = outcome.value->first;
                self->_documentTitles = outcome.value->second;
                self->_failed = false;
            } else {
                self->_hits.reset();
                self->_failed = true;
            }
            // The redraw comes before the signal, so a listener to loaded() already finds the new
            // state in shownState() and body(). An overtaken load emits nothing.
            self->rebuild();
            Q_EMIT self->loaded();
        });
}

// Adds the kind to the filter or takes it out. The hits are reset before the redraw, so rows of
// the previous filter do not stay on screen under the new chips. An empty filter counts as no
// filter at all.
void PatientTimelineScreen::toggle(ClinicalSearchEntity kind)
{
    QSet<ClinicalSearchEntity> next = _filter;
    if (next.contains(kind))
        next.remove(kind);
    else
        next.insert(kind);
    _filter = next;
    _hits.reset();
    rebuild();
    reload();
}

void PatientTimelineScreen::open(const ClinicalSearchHit& hit)
{
    // The method is public and can be called without a card, so the check made for the tap handler
    // is made again here.
    if (!opensANote(hit))
        return;
    auto* nav = ClinicalNavigator::of(this);
    if (!nav)
        return;
    const PatientHubLauncher& launcher = PatientHubLaunchers::entry(PatientHubScreen::visitNote);
    PatientHubLaunch launch;
    launch.patientNumber = _number;
    launch.patientName = _name;
    launch.entityId = hit.entityId;
    // This is a pointer to the screen's own member, so it is valid only while this screen exists.
    launch.env = &_env;
    launch.canUsePatient = [] { return true; };
    QWidget* page = launcher.open ? launcher.open(launch) : PatientHubLaunchers::laterPage(launcher);
    QPointer<PatientTimelineScreen> self(this);
    // The value the note returns is ignored: however it closes, the list is read again, since the
    // note may have changed the visit. The guarded pointer covers a screen destroyed before its
    // note closes.
    nav->push(page, [self](std::optional<QVariant>) {
        if (self)
            self->reload();
    });
}

// Builds the card of one hit: day, title and optional subtitle on the left, the kind's chip on the
// right. The stored hit is first turned into readable wording, and the consent title found by
// reload() then replaces that title.
QWidget* PatientTimelineScreen::rowFor(const ClinicalSearchHit& stored)
{
    ClinicalSearchHit hit = PatientRecordSentences::readable(stored);
    // The lookup uses the stored hit's entity id, the document id under which reload() filed the
    // title.
    if (stored.entity == ClinicalSearchEntity::document && _documentTitles.contains(stored.entityId))
        hit.title = _documentTitles.value(stored.entityId);
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* day = new ClinicalTextLabel(PatientHubRules::dayOf(hit.occurredAt),
                                      [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); });
    day->setObjectName(QStringLiteral("timeline-day"));
    texts->addWidget(day);
    // A hit without a title shows its kind, so an untitled bill reads "Bill".
    auto* title = new ClinicalTextLabel(hit.title.isEmpty() ? label(hit.entity) : hit.title,
                                        [](const AppTheme& t) { return t.textTheme.titleSmall; });
    title->setObjectName(QStringLiteral("timeline-title"));
    texts->addWidget(title);
    if (!hit.subtitle.isEmpty()) {
        auto* subtitle = new ClinicalTextLabel(
            hit.subtitle, [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); });
        subtitle->setObjectName(QStringLiteral("timeline-subtitle"));
        texts->addWidget(subtitle);
    }
    // The stretch of 1 gives the texts the spare width, while the chip keeps its own size at the
    // top.
    row->addLayout(texts, 1);
    row->addWidget(new ClinicalStatusChip(label(hit.entity), timelineTone(hit.entity)), 0, Qt::AlignTop);
    auto* card = new ClinicalCard(content);
    card->setObjectName(QStringLiteral("timeline-row"));
    card->setPadding(QMargins(16, 16, 16, 16));
    if (opensANote(hit)) {
        QPointer<PatientTimelineScreen> self(this);
        // The handler holds its own copy of the hit, because a later load may replace _hits while
        // the card is still there.
        card->setOnTap([self, hit] {
            if (self)
                self->open(hit);
        });
        card->setSemanticLabel(PatientHubRules::openNoteLabel(hit));
    }
    return card;
}

// Redraws chips and body from the fields and starts no load. The old body is removed completely,
// then one state view or the list of rows takes its place.
void PatientTimelineScreen::rebuild()
{
    for (int i = 0; i < _chips.size(); ++i) {
        const ClinicalSearchEntity kind = filterKinds().at(i);
        const bool on = _filter.contains(kind);
        // A checkable button has already flipped itself when clicked arrives; this sets it to what
        // the filter says.
        _chips[i]->setChecked(on);
        _chips[i]->setAccessibleName((on ? QStringLiteral("Stop filtering by ") : QStringLiteral("Filter by ")) + label(kind));
    }
    // takeAt() hands over the layout item, so it is deleted here, and it returns null once the
    // layout is empty. The widget itself goes through deleteLater(), so one whose own handler led
    // here is not destroyed while that handler runs.
    while (QLayoutItem* item = _bodyLayout->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    // Adds a state view to the body and records its key, which shownState() returns.
    auto state = [this](ClinicalStateKind kind, const QString& title, const QString& message, const QString& key) {
        auto* view = new ClinicalStateView(kind, title);
        if (!message.isEmpty())
            view->setMessage(message);
        view->setBoundedHeight(false);
        view->setObjectName(QStringLiteral("timeline-state"));
        _bodyLayout->addWidget(view);
        _state = key;
    };
    // Failure is tested first because a failed load also has no hits, and the next test would take
    // that for loading.
    if (_failed) {
        state(ClinicalStateKind::recoverableError, QStringLiteral("This timeline could not be read"),
              QStringLiteral("The records themselves are not affected. Try again, or open the patient's tabs directly."),
              QStringLiteral("failed"));
    } else if (!_hits) {
        // Missing hits mean that no answer has come yet; an answer with nothing in it is an empty
        // list and goes to the cases below.
        state(ClinicalStateKind::loading, QStringLiteral("Gathering this patient's history"), QString(),
              QStringLiteral("loading"));
    } else if (_hits->isEmpty() && !_filter.isEmpty()) {
        // With the bill chip on and no bills the message points to the filters; with no chip on,
        // the next case says that nothing is recorded.
        state(ClinicalStateKind::empty, QStringLiteral("Nothing of that kind yet"),
              QStringLiteral("Clear the filters to see everything."), QStringLiteral("empty-filtered"));
    } else if (_hits->isEmpty()) {
        state(ClinicalStateKind::empty, QStringLiteral("Nothing recorded yet"),
              QStringLiteral("Bills, appointments, documents and messages will appear here as they happen."),
              QStringLiteral("empty"));
    } else {
        // Rows are made as they come into view (a timeline holds up to 500).
        const QList<ClinicalSearchHit> hits = *_hits;
        QPointer<PatientTimelineScreen> self(this);
        // The rows are built after this method has returned, so the builder keeps its own list of
        // hits and checks that the screen still exists, giving no widget when it does not.
        auto* rows = new ClinicalLazyColumn(
            int(hits.size()), [self, hits](int i) { return self ? self->rowFor(hits.at(i)) : nullptr; }, 12, 96);
        rows->setObjectName(QStringLiteral("timeline-rows"));
        _bodyLayout->addWidget(rows);
        _state = QStringLiteral("rows");
    }
}
