#pragma once

#include "runtime/instant.h"
#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QList>
#include <QString>
#include <cstdint>

// The current version of one imaging instance.
struct ImagingInstanceView {
    QString instanceId;
    QString seriesId;  // the instance id when the record names no series
    QString resourceId;  // the winning record's id
    Instant recordedAt;
    QString mediaRelativeReference;
    QString sha256;
    std::int64_t byteLength = 0;
    bool operator==(const ImagingInstanceView&) const = default;
};

// One study with the current version of each of its instances (by series, then instance id).
struct ImagingStudyView {
    QString studyId;
    Instant recordedAt;
    QList<ImagingInstanceView> instances;
    bool operator==(const ImagingStudyView&) const = default;
};

struct ImagingStudyHistoryAvailable {
    QList<ImagingStudyView> studies;  // newest first, equal instants by study id
};

// Folds a patient's append-only imaging records into the current picture. Of the records that
// name one study (or one instance), the one causally after the others (along its correction
// chain) wins, else the later recorded, else the greater id; a winner entered in error drops
// the instance, or leaves the study to be dated by its instances. Records the imaging admission
// refuses, tombstones and entered-in-error records that name a correction target change nothing.
class ImagingHistory {
public:
    ImagingHistory() = delete;

    // The results in the order the caller read them.
    static ImagingStudyHistoryAvailable fold(const QList<ClinicalResourceDecodeResult>& results);
};
