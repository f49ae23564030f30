#pragma once

#include "runtime/json_value.h"
#include "services/dental/core/dental_finding_event.h"

#include <QSet>
#include <QString>
#include <cstdint>
#include <optional>

// What reading one core payload gives: an opaque value that passed every rule of its kind, a
// decoded finding, a value this reader does not know (a later version, an unknown kind, or a
// finding of an unknown finding kind or surface), or the code of the first broken rule.
class DentalCoreValueDecodeResult {
public:
    enum class Kind { opaquePreserved, findingDecoded, unsupported, malformed };

    static DentalCoreValueDecodeResult opaque(QString schemaName, std::int64_t version, QString eventKind,
                                              JsonObject payload);
    static DentalCoreValueDecodeResult finding(DentalFindingEvent event);
    static DentalCoreValueDecodeResult unsupported(QString schemaName, std::int64_t version, QString eventKind,
                                                   JsonObject payload);
    static DentalCoreValueDecodeResult malformed(QString code);

    Kind kind() const { return _kind; }
    bool isMalformed() const { return _kind == Kind::malformed; }
    bool isUnsupported() const { return _kind == Kind::unsupported; }
    const QString& code() const { return _code; }
    const QString& schemaName() const { return _schemaName; }
    std::int64_t schemaVersion() const { return _version; }
    const QString& eventKind() const { return _eventKind; }
    // The payload's canonical snapshot (opaque and unsupported values) or the finding's JSON.
    const JsonObject& payload() const { return _payload; }
    const std::optional<DentalFindingEvent>& findingEvent() const { return _finding; }
    // {"event_kind","payload","schema_name","schema_version"} as JSON text (opaque and
    // unsupported values; empty otherwise).
    const QString& canonicalValue() const { return _canonical; }

    QString toString() const;
    bool operator==(const DentalCoreValueDecodeResult& other) const;

private:
    DentalCoreValueDecodeResult() = default;
    Kind _kind = Kind::malformed;
    QString _code;
    QString _schemaName;
    std::int64_t _version = 0;
    QString _eventKind;
    JsonObject _payload;
    std::optional<DentalFindingEvent> _finding;
    QString _canonical;
};

// The five schemas of module "dental.core" (findings, plan events, procedures, plan snapshots,
// image records), their event kinds and the payload rules of each.
class DentalCoreResourceTypes {
public:
    DentalCoreResourceTypes() = delete;

    static const QString& moduleId();
    static bool isReserved(const QString& schemaName);
    static QSet<QString> eventKindsFor(const QString& schemaName);
    // Never raises for bad input; only errors other than format and argument errors escape.
    static DentalCoreValueDecodeResult decodeReaderValue(const JsonValue& eventKind, const JsonValue& payload,
                                                         const QString& schemaName, std::int64_t schemaVersion);
};
