#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/clinical_resources/clinical_resource_support.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The strict decoder of clinical resource envelopes that every reader uses. It answers with
// a result (supported, unsupported or malformed with a code) and never throws for bad input;
// only an invalid support configuration throws (ArgumentError "maxCollectionItems", or
// FormatError "clinical_resource_identifier_invalid", "clinical_resource_support_version_invalid",
// "clinical_resource_support_event_invalid", "clinical_resource_key_invalid").
//
// The support rows are values copied at construction: nothing can change them afterwards, so
// a codec is immutable and may be shared between threads.
class ClinicalResourceCodec {
public:
    static constexpr qsizetype MaxEnvelopeBytes = 327'680;
    static constexpr qsizetype MaxPayloadBytes = 262'144;
    static constexpr qsizetype MaxStringBytes = 8'192;
    static constexpr qsizetype MaxLongStringBytes = 65'536;
    static constexpr int MaxDepth = 16;
    static constexpr int MaxIdentifierCodePoints = 128;
    static constexpr int DefaultCollectionBound = 256;

    explicit ClinicalResourceCodec(QList<ClinicalResourceSupport> supports,
                                   std::optional<QString> expectedTenantNamespace = std::nullopt);

    ClinicalResourceDecodeResult decode(const QString& text) const;
    ClinicalResourceDecodeResult decodeUtf8(QByteArrayView utf8) const;

    const QList<ClinicalResourceSupport>& supports() const { return _supports; }
    const std::optional<QString>& expectedTenantNamespace() const { return _expectedTenantNamespace; }

    // --- the shared rules of clinical resources

    // Not empty after trimming, equal to its own trim, at most 128 code points.
    static bool isIdentifier(QStringView text);
    // YYYY-MM-DDTHH:MM:SS.ffffffZ of a UTC instant with a year from 1 to 9999; FormatError
    // "clinical_resource_timestamp_invalid" for any other year.
    static QString formatTimestamp(Instant instant);
    // The instant of a canonical timestamp (one that formatTimestamp reproduces exactly).
    static std::optional<Instant> parseTimestamp(QStringView text);
    // The JSON value check over a decoded document (depth 1); FormatError with
    // "clinical_resource_number_invalid", "_collection_invalid", "_key_invalid",
    // "_string_too_large", "_binary_forbidden", "_path_unsafe" or "_value_invalid".
    static void validateJsonValue(const JsonObject& document, const QStringList& longStringFields,
                                  int collectionBound);
    // The extension keys of an extensions_json text (none: an empty map); FormatErrors as the
    // wire preflight, the JSON reader's code ("json_...") for text that is not JSON,
    // "clinical_resource_extensions_invalid" (not an object), "_extensions_shadow",
    // "_key_invalid", the value check's codes, "_extensions_noncanonical".
    static JsonObject decodeOpaqueExtensions(const std::optional<QString>& text);
    // The immutable deep copy of a payload (a canonical snapshot).
    static JsonObject snapshotPayload(const JsonObject& payload);
    // Lower-case hex SHA-256 of bytes.
    static QString contentHash(QByteArrayView utf8);
    // The twenty keys an envelope may carry; every other top-level key is an extension key.
    static const QStringList& envelopeKeys();

private:
    void _validateSupportConfiguration() const;
    const ClinicalResourceSupport* _supportFor(const QString& moduleId, const QString& schemaName,
                                               std::int64_t version) const;
    ClinicalResourceDecodeResult _decodeCanonical(const JsonObject& document, const QString& text,
                                                  QByteArrayView utf8) const;

    QList<ClinicalResourceSupport> _supports;
    std::optional<QString> _expectedTenantNamespace;
};
