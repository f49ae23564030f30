/*
 * Folds a list of decoded imaging records into the current studies, each with its current
 * instances. Accepted records are grouped by study id or instance id, one winner is chosen per
 * group, and winning instances are gathered under the study they name. Instances whose study has
 * no current record still appear, under a study entry built from them. The result is ordered
 * newest first.
 */
#include "services/plain_export/imaging_history.h"

#include "runtime/text_utils.h"
#include "services/dental/imaging/imaging_metadata_codec.h"
#include "services/dental/imaging/imaging_resource_admission.h"

#include <QHash>
#include <QSet>
#include <algorithm>

namespace {

using F = ImagingMetadataField;

const QString kStudy = QStringLiteral("dental.imaging_study.v1");
const QString kInstance = QStringLiteral("dental.imaging_instance.v1");
const QString kEnteredInError = QStringLiteral("entered_in_error");

// The records are borrowed pointers into the list given to fold(), so that list must stay
// unchanged while groups are in use.
struct Group {
    QString key;
    QList<const ClinicalResourceEnvelope*> records;
};

// Groups in the order first met.
class Groups {
public:
    // A group is created together with its first record and so is never empty, which winnerOf()
    // relies on.
    void add(const QString& key, const ClinicalResourceEnvelope* envelope)
    {
        auto it = _index.constFind(key);
        // The size is read before the append, so it is the position the new group is about to
        // take.
        if (it == _index.constEnd())
            it = _index.insert(key, _groups.size()), _groups.append(Group{key, {}});
        _groups[*it].records.append(envelope);
    }
    const QList<Group>& all() const { return _groups; }

private:
    QHash<QString, qsizetype> _index;
    QList<Group> _groups;
};

// Whether `record` reaches `target` by following its correction links.
bool causallyAfter(const ClinicalResourceEnvelope* record, const QString& target,
                   const QHash<QString, const ClinicalResourceEnvelope*>& index)
{
    // Remembers the records already passed, so correction links that form a loop end the walk
    // instead of repeating forever.
    QSet<QString> visited;
    const ClinicalResourceEnvelope* current = record;
    while (current->correctionOfId) {
        if (visited.contains(current->id))
            return false;
        visited.insert(current->id);
        // With C correcting B and B correcting A, the walk from C to A misses on the first link,
        // moves to B and matches on the second. A link to a record not in the index ends the walk
        // with false.
        if (*current->correctionOfId == target)
            return true;
        const auto next = index.constFind(*current->correctionOfId);
        if (next == index.constEnd())
            return false;
        current = *next;
    }
    return false;
}

const ClinicalResourceEnvelope* winnerOf(const Group& group, const QHash<QString, const ClinicalResourceEnvelope*>& index)
{
    const ClinicalResourceEnvelope* winner = group.records.first();
    for (qsizetype i = 1; i < group.records.size(); ++i) {
        const ClinicalResourceEnvelope* record = group.records.at(i);
        // Correction links outrank time: a correction recorded at 09:00 beats its original
        // recorded at 10:00. Only records not linked either way are compared by time, and equal
        // times by the greater id, so the choice between two such records does not depend on their
        // input order.
        if (causallyAfter(record, winner->id, index)) {
            winner = record;
        } else if (causallyAfter(winner, record->id, index)) {
            continue;
        } else if (record->recordedAt != winner->recordedAt) {
            if (record->recordedAt > winner->recordedAt)
                winner = record;
        } else if (TextUtils::compareUtf16(record->id, winner->id) > 0) {
            winner = record;
        }
    }
    return winner;
}

QString text(const ImagingMetadataResult& m, F field) { return m.value(field).toString(); }

} // namespace

ImagingStudyHistoryAvailable ImagingHistory::fold(const QList<ClinicalResourceDecodeResult>& results)
{
    QHash<QString, const ClinicalResourceEnvelope*> index;
    Groups studies;
    Groups instances;
    for (const ClinicalResourceDecodeResult& result : results) {
        if (!result.isSupported())
            continue;
        const ClinicalResourceEnvelope& e = result.envelope();
        // Indexed before the filters below, so a chain of corrections can still be followed
        // through a record that is itself passed over, such as a tombstone.
        index.insert(e.id, &e);
        if (e.moduleId != QLatin1String(ImagingResourceAdmission::kModule) || ImagingResourceAdmission::validateDecoded(result)
            || e.isTombstone())
            continue;
        const ImagingMetadataResult m = ImagingMetadataCodec::decode(JsonValue(e.payload));
        if (!m.isAccepted() || (e.eventKind == kEnteredInError && e.correctionOfId))
            continue;
        if (e.schemaName == kStudy)
            studies.add(text(m, F::studyId), &e);
        else if (e.schemaName == kInstance)
            instances.add(text(m, F::instanceId), &e);
    }

    // The current instances, by study id, in the order their groups were met.
    QHash<QString, QList<ImagingInstanceView>> byStudy;
    // QHash has no dependable iteration order, so the study ids are also kept in the order first
    // met.
    QStringList studyOrder;
    for (const Group& group : instances.all()) {
        const ClinicalResourceEnvelope* winner = winnerOf(group, index);
        // When the winner is marked as entered in error, the whole instance is left out; an older
        // record does not take its place.
        if (winner->eventKind == kEnteredInError)
            continue;
        const ImagingMetadataResult m = ImagingMetadataCodec::decode(JsonValue(winner->payload));
        // An instance without a series id uses its own instance id as the series, so it sorts as a
        // series of one.
        const QString series = m.contains(F::seriesId) ? text(m, F::seriesId) : group.key;
        const QString studyId = text(m, F::studyId);
        if (!byStudy.contains(studyId))
            studyOrder.append(studyId);
        byStudy[studyId].append(ImagingInstanceView{group.key, series, winner->id, winner->recordedAt,
                                                    text(m, F::mediaRelativeReference), text(m, F::sha256),
                                                    m.value(F::byteLength).toInteger()});
    }
    for (QList<ImagingInstanceView>& list : byStudy)
        std::sort(list.begin(), list.end(), [](const ImagingInstanceView& a, const ImagingInstanceView& b) {
            if (const int c = TextUtils::compareUtf16(a.seriesId, b.seriesId); c != 0)
                return c < 0;
            return TextUtils::lessUtf16(a.instanceId, b.instanceId);
        });

    ImagingStudyHistoryAvailable out;
    for (const Group& group : studies.all()) {
        const ClinicalResourceEnvelope* winner = winnerOf(group, index);
        if (winner->eventKind == kEnteredInError)
            continue;  // its instances, if any, stay to be shown on their own
        // Taking the list out of the map marks these instances as placed, which keeps the loop
        // below from listing them again. A study without instances gets an empty list and is still
        // reported.
        out.studies.append(ImagingStudyView{group.key, winner->recordedAt, byStudy.take(group.key)});
    }
    for (const QString& studyId : studyOrder) {
        const auto it = byStudy.constFind(studyId);
        if (it == byStudy.constEnd())
            continue;
        // Entries in the map are created only when an instance is appended, so a first element
        // exists. With no study record to date the entry, the latest instance time is used:
        // instances from 09:00 and 11:00 give 11:00.
        Instant latest = it->first().recordedAt;
        for (const ImagingInstanceView& v : *it)
            latest = std::max(latest, v.recordedAt);
        out.studies.append(ImagingStudyView{studyId, latest, *it});
    }
    // Later times come first, and equal times fall back to ascending study id.
    std::stable_sort(out.studies.begin(), out.studies.end(), [](const ImagingStudyView& a, const ImagingStudyView& b) {
        if (a.recordedAt != b.recordedAt)
            return a.recordedAt > b.recordedAt;
        return TextUtils::lessUtf16(a.studyId, b.studyId);
    });
    return out;
}
