#pragma once

#include "runtime/json_value.h"

#include <QByteArray>
#include <QString>

// The application's one canonical JSON text, used wherever a document is hashed,
// compared byte for byte or stored as the exact form of an event.
//
// A value is first made into a snapshot: an immutable deep copy whose objects
// hold their members in canonical key order (ascending UTF-16 code units) and
// which has passed every limit below. Snapshot containers are frozen
// JsonArray/JsonObject data marked as snapshots; snapshotting a snapshot gives
// the same object back, and a snapshot nested in a new value is accounted
// against the limits from what it remembers of itself, without a second
// traversal. The canonical text is the compact JsonWriter text of a snapshot.
//
// Failures: FormatError with the messages below, or for a real that is not
// finite "Canonical JSON numbers must be finite.". JsonObject keys are always
// text and JsonValue holds only JSON kinds, so the refusals of non-text keys and
// of unsupported values cannot arise from this type.
class SyncCanonicalJson {
public:
    static constexpr int MaxDepth = 16;  // levels below the top value (level 0)
    static constexpr std::int64_t MaxStructuralTokens = 32'768;
    static constexpr qsizetype MaxEntries = 4'096;
    static constexpr std::int64_t MaxStringBytes = 1'048'576;
    static constexpr std::int64_t MaxDocumentBytes = 2'097'152;

    // The canonical text of value (snapshotting it unless it is a snapshot).
    static QString encode(const JsonValue& value);
    // The same text as UTF-8, the form in which it is stored, hashed and sent.
    static QByteArray encodeUtf8(const JsonValue& value);
    // Lower-case hex SHA-256 of encodeUtf8(value).
    static QString sha256Hex(const JsonValue& value);
    // The immutable snapshot of value; value itself when it already is one.
    static JsonValue snapshot(const JsonValue& value);
    // True for an array or object made by snapshot().
    static bool isSnapshot(const JsonValue& value);

private:
    static bool isSnapshotContainer(const JsonValue& value);
    static bool trySnapshotScalarMap(const JsonObject& map, JsonValue& out);
    static JsonValue snapshotTree(const JsonValue& value);
};
