/*
 * Builds and reads one finding event on a tooth. Code that makes an event calls the factory for
 * its event kind, and decode checks an outside payload first and then calls the same factories, so
 * both paths end in the constructor. There the surfaces are put in order, the limits are applied,
 * and the JSON and its canonical text are built once. Broken rules raise; decode turns them into a
 * Malformed result, while well-formed names this reader does not know give Unsupported with the
 * payload kept.
 */
#include "services/dental/core/dental_finding_event.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/dental/core/dental_core_canonical_value.h"
#include "services/dental/core/dental_core_value_rules.h"
#include "services/sync/sync_canonical_json.h"

#include <algorithm>

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

struct KindRow {
    DentalFindingKind kind;
    const char* wire;
    bool forbidsSurfaces;
};

// The rows must stand in the order of the enum, because wireName and forbidsSurfaces use the enum
// value as an index. A kind inserted in only one of the two places would shift the names of those
// after it.
constexpr KindRow kKinds[] = {
    {DentalFindingKind::caries, "caries", false},
    {DentalFindingKind::existingRestoration, "existing_restoration", false},
    {DentalFindingKind::missing, "missing", true},
    {DentalFindingKind::crown, "crown", true},
    {DentalFindingKind::rootCanalTreated, "root_canal_treated", true},
    {DentalFindingKind::implant, "implant", true},
    {DentalFindingKind::fracture, "fracture", false},
    {DentalFindingKind::watch, "watch", false},
    {DentalFindingKind::other, "other", false},
};

void requireIdentifier(const QString& text)
{
    if (!DentalCoreValueRules::isIdentifier(text))
        refuse("dental_finding_identifier_invalid");
}

void requireNote(const QString& note)
{
    // A note of blanks alone is refused. The limit counts UTF-8 bytes, not characters, so an "é"
    // uses two.
    if (note.trimmed().isEmpty() || note.toUtf8().size() > DentalFindingEvent::MaxNoteBytes)
        refuse("dental_finding_note_invalid");
}

JsonArray surfaceArray(const QList<DentalSurface>& surfaces)
{
    JsonArray out;
    for (const DentalSurface s : surfaces)
        out.append(DentalSurfaces::wireName(s));
    return out;
}

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

} // namespace

QString DentalFindingKinds::wireName(DentalFindingKind kind)
{
    return QString::fromLatin1(kKinds[int(kind)].wire);
}

std::optional<DentalFindingKind> DentalFindingKinds::fromWire(QStringView wire)
{
    // Unlike the lookups by kind, this searches by name. No match is an ordinary answer, which
    // decode treats as an unknown kind, not as an error.
    for (const KindRow& row : kKinds)
        if (wire == QLatin1String(row.wire))
            return row.kind;
    return std::nullopt;
}

bool DentalFindingKinds::forbidsSurfaces(DentalFindingKind kind)
{
    return kKinds[int(kind)].forbidsSurfaces;
}

QString DentalFindingKinds::eventKindWireName(DentalFindingEventKind kind)
{
    switch (kind) {
    case DentalFindingEventKind::added: return QStringLiteral("added");
    case DentalFindingEventKind::corrected: return QStringLiteral("corrected");
    case DentalFindingEventKind::resolved: return QStringLiteral("resolved");
    case DentalFindingEventKind::enteredInError: return QStringLiteral("entered_in_error");
    }
    return {};
}

std::optional<DentalFindingEventKind> DentalFindingKinds::eventKindFromWire(QStringView wire)
{
    // Compares against eventKindWireName, so the spelling is kept in one place, but a new event
    // kind must be added to this list as well or it will read as unknown.
    for (const auto kind : {DentalFindingEventKind::added, DentalFindingEventKind::corrected,
                            DentalFindingEventKind::resolved, DentalFindingEventKind::enteredInError})
        if (wire == eventKindWireName(kind))
            return kind;
    return std::nullopt;
}

const QStringList& DentalFindingEvent::reservedKeys()
{
    // Divides an event's own members from extensions: decoding treats any other key as an
    // extension, and the constructor refuses extensions that use one of these.
    static const QStringList keys{QStringLiteral("event_id"),   QStringLiteral("patient_id"),
                                  QStringLiteral("event_kind"), QStringLiteral("tooth_fdi"),
                                  QStringLiteral("finding_kind"), QStringLiteral("surfaces"),
                                  QStringLiteral("note"),       QStringLiteral("references_event_id")};
    return keys;
}

bool DentalFindingEvent::Unsupported::operator==(const Unsupported& other) const
{
    // Payloads are compared through their canonical encoding.
    return SyncCanonicalJson::encode(JsonValue(payload)) == SyncCanonicalJson::encode(JsonValue(other.payload));
}

DentalFindingEvent::DentalFindingEvent(DentalFindingEventKind kind, QString eventId, QString patientId,
                                       DentalToothId tooth, std::optional<DentalFindingKind> findingKind,
                                       const QList<DentalSurface>& surfaces, std::optional<QString> reference,
                                       std::optional<QString> note, const JsonObject& extensions)
    : _kind(kind), _eventId(std::move(eventId)), _patientId(std::move(patientId)), _tooth(tooth),
      _findingKind(findingKind), _reference(std::move(reference)), _note(std::move(note))
{
    // Only these two kinds hold a finding kind and surfaces. For the others, whatever was passed
    // is dropped: the finding kind is reset below and _surfaces stays empty.
    const bool carriesFinding = kind == DentalFindingEventKind::added || kind == DentalFindingEventKind::corrected;
    if (carriesFinding) {
        // A missing kind is an argument error, not a format error. The added and corrected
        // factories take a plain kind, so calls through them meet this condition already.
        if (!_findingKind)
            throw ArgumentError(QStringLiteral("findingKind"), QStringLiteral("dental_finding_fields_required"));
        QList<DentalSurface> given;
        for (const DentalSurface s : surfaces) {
            // The limit applies to the entries as given, before duplicates go, so a long list that
            // repeats one surface is refused too.
            if (given.size() == MaxSurfaceEntries)
                refuse("dental_finding_surfaces_too_many");
            given << s;
        }
        // std::unique removes only neighbouring equals, so the sort must come first: values 3, 1,
        // 3 become 1, 3, 3 and then 1, 3. It also gives the same set of surfaces the same JSON
        // whatever order it was given in.
        std::sort(given.begin(), given.end());
        given.erase(std::unique(given.begin(), given.end()), given.end());
        if (DentalFindingKinds::forbidsSurfaces(*_findingKind) && !given.isEmpty())
            refuse("dental_finding_surface_unexpected");
        for (const DentalSurface s : given)
            if (!_tooth.acceptsSurface(s))
                refuse("dental_finding_surface_impossible");
        _surfaces = given;
    } else {
        _findingKind.reset();
    }

    const JsonObject snapshot = DentalCoreCanonicalValue::snapshotMap(JsonValue(extensions));
    // Extensions share one JSON object with the event's own members. Without this test an
    // extension called "note" on an event without a note would be written out as if it were the
    // event's note.
    for (const QString& k : snapshot.keys())
        if (reservedKeys().contains(k))
            refuse("dental_finding_extension_key_reserved");
    if (snapshot.size() > MaxExtensions)
        refuse("dental_finding_unknown_fields_too_many");
    _extensions = snapshot;

    requireIdentifier(_eventId);
    requireIdentifier(_patientId);
    if (_reference) {
        requireIdentifier(*_reference);
        // An event cannot refer to itself; the reference has to name a different event id.
        if (*_reference == _eventId)
            refuse("dental_finding_reference_self_invalid");
    }
    if (_note)
        requireNote(*_note);

    // Starts from the extensions and adds the event's own members. Absent optional members are
    // left out, not written as null, because decodeSnapshot refuses a note or reference that is
    // null.
    JsonObject json = _extensions;
    json.insert(key("event_id"), _eventId);
    json.insert(key("event_kind"), DentalFindingKinds::eventKindWireName(_kind));
    if (carriesFinding) {
        json.insert(key("finding_kind"), DentalFindingKinds::wireName(*_findingKind));
        json.insert(key("surfaces"), surfaceArray(_surfaces));
    }
    if (_note)
        json.insert(key("note"), *_note);
    json.insert(key("patient_id"), _patientId);
    if (_reference)
        json.insert(key("references_event_id"), *_reference);
    json.insert(key("tooth_fdi"), _tooth.toothFdi());
    _json = DentalCoreCanonicalValue::snapshotMap(JsonValue(json));
    const QByteArray text = SyncCanonicalJson::encodeUtf8(JsonValue(_json));
    // Measured on the finished UTF-8 text, extensions included, so parts that each keep their own
    // limit can still be too large together.
    if (text.size() > MaxJsonBytes)
        refuse("dental_finding_value_too_large");
    _canonical = QString::fromUtf8(text);
}

DentalFindingEvent DentalFindingEvent::added(QString eventId, QString patientId, DentalToothId tooth,
                                             DentalFindingKind kind, const QList<DentalSurface>& surfaces,
                                             std::optional<QString> note, const JsonObject& extensions)
{
    // Takes no reference and passes none on, matching the rule in decodeSnapshot that an added
    // event must not carry one.
    return DentalFindingEvent(DentalFindingEventKind::added, std::move(eventId), std::move(patientId), tooth, kind,
                              surfaces, std::nullopt, std::move(note), extensions);
}

DentalFindingEvent DentalFindingEvent::corrected(QString eventId, QString patientId, DentalToothId tooth,
                                                 DentalFindingKind kind, const QList<DentalSurface>& surfaces,
                                                 QString referencesEventId, std::optional<QString> note,
                                                 const JsonObject& extensions)
{
    // The reference is a plain string here, not an optional, so a correction cannot be made
    // without giving one.
    return DentalFindingEvent(DentalFindingEventKind::corrected, std::move(eventId), std::move(patientId), tooth, kind,
                              surfaces, std::move(referencesEventId), std::move(note), extensions);
}

DentalFindingEvent DentalFindingEvent::resolved(QString eventId, QString patientId, DentalToothId tooth,
                                                QString referencesEventId, std::optional<QString> note,
                                                const JsonObject& extensions)
{
    // Passes no finding kind and no surfaces: a resolved event names only the tooth and the event
    // it refers to.
    return DentalFindingEvent(DentalFindingEventKind::resolved, std::move(eventId), std::move(patientId), tooth,
                              std::nullopt, {}, std::move(referencesEventId), std::move(note), extensions);
}

DentalFindingEvent DentalFindingEvent::enteredInError(QString eventId, QString patientId, DentalToothId tooth,
                                                      QString referencesEventId, std::optional<QString> note,
                                                      const JsonObject& extensions)
{
    return DentalFindingEvent(DentalFindingEventKind::enteredInError, std::move(eventId), std::move(patientId), tooth,
                              std::nullopt, {}, std::move(referencesEventId), std::move(note), extensions);
}

namespace {

DentalFindingEvent::DecodeResult decodeSnapshot(const JsonObject& p)
{
    using E = DentalFindingEvent;
    // Checked before the members are walked, on the whole payload with unknown members included.
    if (SyncCanonicalJson::encodeUtf8(JsonValue(p)).size() > E::MaxJsonBytes)
        refuse("dental_finding_value_too_large");
    JsonObject extensions;
    // Members outside the reserved keys are not refused but carried into the event, so they are
    // still there when it is written out again.
    for (const auto& [k, v] : p)
        if (!E::reservedKeys().contains(k))
            extensions.insert(k, v);
    if (extensions.size() > E::MaxExtensions)
        refuse("dental_finding_unknown_fields_too_many");

    const auto identifier = [&p](const char* name) {
        const JsonValue& v = p.value(key(name));
        // A value that is not a string is an invalid field, while empty text passes this test and
        // is refused as an invalid identifier.
        if (!v.isString())
            refuse("dental_finding_field_invalid");
        requireIdentifier(v.toString());
        return v.toString();
    };
    const QString eventId = identifier("event_id");
    const QString patientId = identifier("patient_id");
    const JsonValue& kindValue = p.value(key("event_kind"));
    if (!kindValue.isString())
        refuse("dental_finding_field_invalid");
    // Form and meaning are tested apart. "Added" with a capital is malformed at once, while a
    // well-formed but unknown "archived" goes on and becomes unsupported after the other members
    // have been checked.
    if (!DentalCoreValueRules::isWireToken(kindValue.toString()))
        refuse("dental_finding_wire_token_invalid");

    const std::optional<DentalToothId> tooth = DentalToothId::tryParse(p.value(key("tooth_fdi")));
    if (!tooth)
        refuse("dental_finding_tooth_invalid");

    std::optional<QString> note;
    // find also answers for a member that is null, so "note": null counts as present and is
    // refused for not being a string.
    if (const JsonValue* v = p.find(key("note"))) {
        if (!v->isString())
            refuse("dental_finding_field_invalid");
        requireNote(v->toString());
        note = v->toString();
    }
    std::optional<QString> reference;
    if (const JsonValue* v = p.find(key("references_event_id"))) {
        if (!v->isString())
            refuse("dental_finding_identifier_invalid");
        requireIdentifier(v->toString());
        reference = v->toString();
    }

    const JsonValue* findingValue = p.find(key("finding_kind"));
    std::optional<DentalFindingKind> findingKind;
    // Starts true so that an absent finding_kind is not taken for an unknown one; absence is
    // judged later, by event kind.
    bool findingKnown = true;
    if (findingValue) {
        if (!findingValue->isString() || !DentalCoreValueRules::isWireToken(findingValue->toString()))
            refuse("dental_finding_wire_token_invalid");
        findingKind = DentalFindingKinds::fromWire(findingValue->toString());
        findingKnown = findingKind.has_value();
    }

    const JsonValue* surfacesValue = p.find(key("surfaces"));
    QList<DentalSurface> surfaces;
    bool surfacesKnown = true;
    if (surfacesValue) {
        if (!surfacesValue->isArray())
            refuse("dental_finding_surfaces_invalid");
        for (const JsonValue& s : surfacesValue->toArray()) {
            if (!s.isString())
                refuse("dental_finding_surfaces_invalid");
            if (!DentalCoreValueRules::isWireToken(s.toString()))
                refuse("dental_finding_wire_token_invalid");
            // An unknown surface name is remembered, not refused. The known ones are still
            // collected so that they can be tested against the tooth.
            if (const std::optional<DentalSurface> surface = DentalSurfaces::fromWire(s.toString()))
                surfaces << *surface;
            else
                surfacesKnown = false;
        }
    }

    if (reference && *reference == eventId)
        refuse("dental_finding_reference_self_invalid");
    if (surfacesValue) {
        // Looks at the array as given, not at the collected list, which lacks unknown names. A
        // missing tooth with a single unknown surface is therefore still refused.
        if (findingKind && DentalFindingKinds::forbidsSurfaces(*findingKind) && !surfacesValue->toArray().isEmpty())
            refuse("dental_finding_surface_unexpected");
        for (const DentalSurface s : surfaces)
            if (!tooth->acceptsSurface(s))
                refuse("dental_finding_surface_impossible");
    }

    // Resolved only after the checks that hold for any event kind, so an unknown kind with an
    // impossible surface is malformed, not unsupported.
    const std::optional<DentalFindingEventKind> kind = DentalFindingKinds::eventKindFromWire(kindValue.toString());
    if (!kind)
        return E::Unsupported{p};

    switch (*kind) {
    case DentalFindingEventKind::added:
    case DentalFindingEventKind::corrected:
        // Both members must be present, but an empty surfaces array is enough.
        if (!findingValue || !surfacesValue)
            refuse("dental_finding_fields_required");
        if (*kind == DentalFindingEventKind::added && reference)
            refuse("dental_finding_reference_unexpected");
        if (*kind == DentalFindingEventKind::corrected && !reference)
            refuse("dental_finding_reference_required");
        // Comes after the presence rules, so a correction of an unknown finding kind without a
        // reference is malformed. Past this point findingKind holds a value, because the member is
        // present and its name was recognised.
        if (!findingKnown || !surfacesKnown)
            return E::Unsupported{p};
        // The constructor can still refuse, for instance for too many surface entries, which is
        // not tested above; decode catches that as well.
        if (*kind == DentalFindingEventKind::added)
            return E::Decoded{E::added(eventId, patientId, *tooth, *findingKind, surfaces, note, extensions)};
        return E::Decoded{E::corrected(eventId, patientId, *tooth, *findingKind, surfaces, *reference, note, extensions)};
    case DentalFindingEventKind::resolved:
    case DentalFindingEventKind::enteredInError:
        // Presence alone is refused, so even an empty surfaces array is not accepted on a resolved
        // or entered_in_error event.
        if (findingValue || surfacesValue)
            refuse("dental_finding_fields_unexpected");
        if (!reference)
            refuse("dental_finding_reference_required");
        if (*kind == DentalFindingEventKind::resolved)
            return E::Decoded{E::resolved(eventId, patientId, *tooth, *reference, note, extensions)};
        return E::Decoded{E::enteredInError(eventId, patientId, *tooth, *reference, note, extensions)};
    }
    return E::Unsupported{p};
}

} // namespace

DentalFindingEvent::DecodeResult DentalFindingEvent::decode(const JsonValue& payload)
{
    try {
        // Works on a canonical snapshot, and both steps stand inside the try, so refusals from the
        // snapshot, the checks above and the constructor all become Malformed.
        return decodeSnapshot(DentalCoreCanonicalValue::snapshotMap(payload));
    } catch (const FormatError& e) {
        // The message of a FormatError serves as the code, with a general one in its place when it
        // is empty. An ArgumentError is given the general code whatever it says.
        return Malformed{e.message().isEmpty() ? QStringLiteral("dental_finding_value_invalid") : e.message()};
    } catch (const ArgumentError&) {
        return Malformed{QStringLiteral("dental_finding_value_invalid")};
    }
}
