#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/periodontal/periodontal_exam.h"

#include <QString>
#include <optional>
#include <variant>

struct PeriodontalExamDecoded {
    PeriodontalExam exam;
};
// A record this codec does not read (another schema, kind or version, a tombstone, a field or
// a code it does not know), kept as the canonical copy of its document.
struct PeriodontalExamUnsupported {
    JsonObject document;
};
struct PeriodontalExamMalformed {
    QString code;
};
using PeriodontalExamDecodeResult = std::variant<PeriodontalExamDecoded, PeriodontalExamUnsupported, PeriodontalExamMalformed>;

// Reads finalized periodontal exams (module "dental.periodontal", schema
// "dental.periodontal_exam.v1", version 1) of one tenant namespace. Strict on what it reads,
// tolerant of what it does not: a broken rule is malformed with a "periodontal_" code, while an
// unknown field or code makes the record unsupported (admitted as opaque).
class PeriodontalExamCodec {
public:
    static constexpr int MaxUnknownFieldsPerMap = 32;

    explicit PeriodontalExamCodec(QString tenantNamespace) : _tenant(std::move(tenantNamespace)) {}

    PeriodontalExamDecodeResult decodeResource(const ClinicalResourceDecodeResult& result) const;

    // The admission check of the chain: "periodontal_value_malformed" for a periodontal record
    // that a codec bound to its own tenant finds malformed; none otherwise.
    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);

private:
    QString _tenant;
};
