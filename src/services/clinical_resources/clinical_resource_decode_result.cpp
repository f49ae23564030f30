/*
 * Builds the three kinds of decode result through static factories, since the constructor is
 * private, and guards access to the envelope, which only supported() fills.
 */
#include "services/clinical_resources/clinical_resource_decode_result.h"

#include "runtime/state_error.h"

ClinicalResourceDecodeResult ClinicalResourceDecodeResult::supported(ClinicalResourceEnvelope envelope,
                                                                     JsonObject document, QString text, QString hash)
{
    ClinicalResourceDecodeResult r;
    r._kind = Kind::supported;
    r._document = std::move(document);
    r._envelope = std::move(envelope);
    r._text = std::move(text);
    r._hash = std::move(hash);
    return r;
}

ClinicalResourceDecodeResult ClinicalResourceDecodeResult::unsupported(JsonObject document, QString text, QString hash)
{
    ClinicalResourceDecodeResult r;
    r._kind = Kind::unsupported;
    r._document = std::move(document);
    r._text = std::move(text);
    r._hash = std::move(hash);
    return r;
}

ClinicalResourceDecodeResult ClinicalResourceDecodeResult::malformed(QString code)
{
    // The kind already defaults to malformed, so the code is all that is set; document, text and
    // hash stay empty.
    ClinicalResourceDecodeResult r;
    r._code = std::move(code);
    return r;
}

const ClinicalResourceEnvelope& ClinicalResourceDecodeResult::envelope() const
{
    // Tests the optional, not the kind. The returned reference lives only as long as this result.
    if (!_envelope)
        throw StateError(QStringLiteral("clinical_resource_result_not_supported"));
    return *_envelope;
}
