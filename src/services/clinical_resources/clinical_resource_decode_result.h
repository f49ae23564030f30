#pragma once

#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_resource_envelope.h"

#include <QString>
#include <optional>

// What ClinicalResourceCodec answers for one text: supported (the decoded envelope),
// unsupported (a lossless immutable copy of the whole document, extension keys included), or
// malformed (one code). Supported and unsupported results carry the canonical text exactly as
// received and its content hash (lower-case hex SHA-256 of its UTF-8).
class ClinicalResourceDecodeResult {
public:
    enum class Kind { supported, unsupported, malformed };

    static ClinicalResourceDecodeResult supported(ClinicalResourceEnvelope envelope, JsonObject document, QString text,
                                                  QString hash);
    static ClinicalResourceDecodeResult unsupported(JsonObject document, QString text, QString hash);
    static ClinicalResourceDecodeResult malformed(QString code);

    Kind kind() const { return _kind; }
    bool isSupported() const { return _kind == Kind::supported; }
    bool isUnsupported() const { return _kind == Kind::unsupported; }
    bool isMalformed() const { return _kind == Kind::malformed; }

    // Supported only (StateError otherwise).
    const ClinicalResourceEnvelope& envelope() const;
    // The decoded document (a canonical snapshot), for either kind.
    const JsonObject& document() const { return _document; }
    const QString& canonicalText() const { return _text; }
    const QString& contentHash() const { return _hash; }
    // Malformed only: the code ("" otherwise).
    const QString& code() const { return _code; }

private:
    ClinicalResourceDecodeResult() = default;
    Kind _kind = Kind::malformed;
    std::optional<ClinicalResourceEnvelope> _envelope;
    JsonObject _document;
    QString _text;
    QString _hash;
    QString _code;
};
