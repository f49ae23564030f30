#pragma once

#include "runtime/json_value.h"
#include "services/dental/core/dental_tooth_id.h"

#include <QList>
#include <QString>
#include <optional>
#include <variant>

enum class DentalFindingEventKind { added, corrected, resolved, enteredInError };

enum class DentalFindingKind {
    caries,
    existingRestoration,
    missing,
    crown,
    rootCanalTreated,
    implant,
    fracture,
    watch,
    other,
};

class DentalFindingKinds {
public:
    DentalFindingKinds() = delete;
    static QString wireName(DentalFindingKind kind);
    static std::optional<DentalFindingKind> fromWire(QStringView wire);
    // Missing, crown, root canal treated and implant findings name no surface.
    static bool forbidsSurfaces(DentalFindingKind kind);
    static QString eventKindWireName(DentalFindingEventKind kind);
    static std::optional<DentalFindingEventKind> eventKindFromWire(QStringView wire);
};

// One event of a tooth finding's chain ("dental.finding_event.v1" payload): a finding added,
// corrected, resolved or entered in error, each later event naming the one it changes. Built
// only through its named constructors, which enforce every rule and build the canonical JSON
// once (at most 16,384 bytes), so every event that exists is one a payload can carry.
// Refusals are FormatErrors whose message is a "dental_finding_" code.
class DentalFindingEvent {
public:
    static constexpr qsizetype MaxJsonBytes = 16'384;
    static constexpr qsizetype MaxExtensions = 32;
    static constexpr qsizetype MaxNoteBytes = 2'048;
    static constexpr qsizetype MaxSurfaceEntries = 7;

    static DentalFindingEvent added(QString eventId, QString patientId, DentalToothId tooth, DentalFindingKind kind,
                                    const QList<DentalSurface>& surfaces, std::optional<QString> note = std::nullopt,
                                    const JsonObject& extensions = {});
    static DentalFindingEvent corrected(QString eventId, QString patientId, DentalToothId tooth, DentalFindingKind kind,
                                        const QList<DentalSurface>& surfaces, QString referencesEventId,
                                        std::optional<QString> note = std::nullopt, const JsonObject& extensions = {});
    static DentalFindingEvent resolved(QString eventId, QString patientId, DentalToothId tooth, QString referencesEventId,
                                       std::optional<QString> note = std::nullopt, const JsonObject& extensions = {});
    static DentalFindingEvent enteredInError(QString eventId, QString patientId, DentalToothId tooth,
                                             QString referencesEventId, std::optional<QString> note = std::nullopt,
                                             const JsonObject& extensions = {});

    struct Decoded;
    struct Unsupported;
    struct Malformed;
    using DecodeResult = std::variant<Decoded, Unsupported, Malformed>;
    // Never raises for bad input: a broken rule gives Malformed with its code, a kind, finding
    // kind or surface this device does not know gives Unsupported with the payload's snapshot.
    static DecodeResult decode(const JsonValue& payload);

    const QString& eventId() const { return _eventId; }
    const QString& patientId() const { return _patientId; }
    DentalToothId toothFdi() const { return _tooth; }
    DentalFindingEventKind eventKind() const { return _kind; }
    // Added and corrected events only.
    std::optional<DentalFindingKind> findingKind() const { return _findingKind; }
    // Without repeats, in surface order; empty for resolved and entered-in-error events.
    const QList<DentalSurface>& surfaces() const { return _surfaces; }
    const std::optional<QString>& referencesEventId() const { return _reference; }
    const std::optional<QString>& note() const { return _note; }
    const JsonObject& extensions() const { return _extensions; }

    // The payload (a canonical snapshot) and its JSON text.
    const JsonObject& toJson() const { return _json; }
    const QString& canonicalJson() const { return _canonical; }

    bool operator==(const DentalFindingEvent& other) const { return _canonical == other._canonical; }

    // The eight keys of a finding; every other payload key is an extension.
    static const QStringList& reservedKeys();

private:
    DentalFindingEvent(DentalFindingEventKind kind, QString eventId, QString patientId, DentalToothId tooth,
                       std::optional<DentalFindingKind> findingKind, const QList<DentalSurface>& surfaces,
                       std::optional<QString> reference, std::optional<QString> note, const JsonObject& extensions);

    DentalFindingEventKind _kind;
    QString _eventId;
    QString _patientId;
    DentalToothId _tooth;
    std::optional<DentalFindingKind> _findingKind;
    QList<DentalSurface> _surfaces;
    std::optional<QString> _reference;
    std::optional<QString> _note;
    JsonObject _extensions;
    JsonObject _json;
    QString _canonical;
};

struct DentalFindingEvent::Decoded {
    DentalFindingEvent event;
    bool operator==(const Decoded&) const = default;
};
struct DentalFindingEvent::Unsupported {
    JsonObject payload;  // canonical snapshot
    bool operator==(const Unsupported& other) const;
};
struct DentalFindingEvent::Malformed {
    QString code;
    QString toString() const { return QStringLiteral("DentalFindingMalformed(") + code + u')'; }
    bool operator==(const Malformed&) const = default;
};

inline size_t qHash(const DentalFindingEvent& event, size_t seed = 0) noexcept
{
    return qHash(event.canonicalJson(), seed);
}
