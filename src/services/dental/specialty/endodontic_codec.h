#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/dental/specialty/specialty_payload_result.h"
#include "services/dental/specialty/specialty_resource_link.h"
#include "services/dental/specialty/specialty_value.h"

#include <QList>
#include <QString>
#include <optional>

enum class EndodonticVisitType {
    diagnosis, access, workingLength, instrumentation, medicament, obturation, restoration, review, complication
};
HALVYRA_SPECIALTY_TOKENS(EndodonticVisitType, "diagnosis", "access", "working_length", "instrumentation", "medicament",
                         "obturation", "restoration", "review", "complication");

// One canal of a root canal treatment visit.
struct EndodonticCanalRecord {
    QString canalId;  // "MB", "MB2", "DB", "P", "ML", "DL", "B", "L", "D", "M" or "single"
    std::optional<int> workingLengthTenthsMm;
    std::optional<QString> referenceCusp;
    std::optional<QString> apexLocatorReading;
    std::optional<QString> masterApicalFile;
    std::optional<QString> obturationTechnique;
};

struct EndodonticEventPayload {
    QString treatmentId;
    EndodonticVisitType type = EndodonticVisitType::diagnosis;
    Instant occurredAt;
    std::optional<int> tooth;
    std::optional<QString> diagnosis;
    std::optional<QString> pulpTest;
    std::optional<QString> irrigant;
    std::optional<QString> medicament;
    std::optional<QString> sealer;
    std::optional<QString> restoration;
    std::optional<QString> note;
    std::optional<bool> finalized;
    std::optional<QString> auditedReason;
    std::optional<QList<EndodonticCanalRecord>> canals;
    QList<SpecialtyResourceLink> links;
};

using EndodonticPayloadResult = SpecialtyPayloadResult<EndodonticEventPayload>;

// The strict reader of "dental.endodontic_event.v1" payloads: one tooth, at most eight distinct
// canals. Codes begin "endodontic_"; never throws for JSON input.
class EndodonticCodec {
public:
    static constexpr qsizetype MaxCanals = 8;

    EndodonticCodec() = delete;

    static EndodonticPayloadResult decode(const JsonValue& payload);
};
