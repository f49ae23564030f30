#pragma once

#include "runtime/instant.h"
#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QHash>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <variant>

enum class PreventionEventKind {
    counselling,
    oralHygieneIndex,
    fluorideApplication,
    sealantApplication,
    silverDiamineFluoride,
    tobaccoCounselling,
    dietCounselling,
};

// A prevention event ("dental.prevention_event.v1"): the teeth as given (not checked against
// FDI numbering), an oral hygiene index and a note.
struct PreventionEvent {
    static constexpr qsizetype MaxTeeth = 52;
    static constexpr qsizetype MaxNoteBytes = 2'048;

    PreventionEventKind kind = PreventionEventKind::counselling;
    Instant observedAt;
    QList<std::int64_t> teethFdi;
    std::optional<std::int64_t> oralHygieneIndexPercent;
    std::optional<QString> note;

    static std::optional<PreventionEventKind> tryParseWire(QStringView wire);
    static QString wireName(PreventionEventKind kind);
    // FormatError "prevention_oh_index_invalid", "prevention_teeth_invalid", "prevention_note_invalid".
    static PreventionEvent make(PreventionEvent value);
};

// A risk assessment ("dental.risk_assessment.v1"): the selections made on an instrument and
// an optional recall interval.
struct RiskAssessment {
    static constexpr qsizetype MaxSelections = 32;
    static constexpr std::int64_t MaxRecallIntervalDays = 3'650;

    Instant observedAt;
    QList<std::pair<QString, QString>> selections;  // in key order
    std::optional<std::int64_t> recallIntervalDays;

    // FormatError "risk_selections_invalid", "risk_recall_interval_invalid".
    static RiskAssessment make(RiskAssessment value);
};

struct PreventionDecodedEvent {
    PreventionEvent event;
};
struct RiskDecodedAssessment {
    RiskAssessment assessment;
};
struct PreventionDecodeUnsupported {};
struct PreventionDecodeMalformed {
    QString code;
};
using PreventionDecodeResult =
    std::variant<PreventionDecodedEvent, RiskDecodedAssessment, PreventionDecodeUnsupported, PreventionDecodeMalformed>;

// Reads the prevention events and risk assessments of module "dental.periodontal" (version 1,
// event kind "recorded") of one tenant namespace. A broken rule is malformed; another kind,
// version, schema, a tombstone or an unknown prevention kind is unsupported (kept as opaque).
// Keys outside those it reads are ignored.
class PeriodontalPreventionCodec {
public:
    explicit PeriodontalPreventionCodec(QString tenantNamespace) : _tenant(std::move(tenantNamespace)) {}

    PreventionDecodeResult decodeResource(const ClinicalResourceDecodeResult& result) const;

    // The admission check of the chain: "periodontal_prevention_malformed" or none.
    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);

private:
    QString _tenant;
};
