#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>

// The visit note's formats on an appointment row: the addenda list and its merge, the text that
// stands in for a concurrently signed note, the content hash kept at signing, and the merge of an
// incoming visit row's note with the local one. Pure functions; nothing here touches storage.
// Used by the visit note store and by the sync apply engine.
class EncounterNote {
public:
    EncounterNote() = delete;

    static const QString kConcurrentPrefix;  // "Concurrent note from another device — "

    // The merged addenda of both sides as compact JSON text: entries without a time or with
    // blank text dropped, one entry per "at|author|sha256(text)" key (the incoming side wins a
    // repeated key), ordered by that key in code-unit order. Each side may be the stored text,
    // an already decoded array, or null.
    static QString mergeAddenda(const JsonValue& local, const JsonValue& incoming);
    // The addenda decoder: any JSON array (text or value), its object elements kept; anything
    // else reads as empty.
    static QList<JsonObject> decodeList(const JsonValue& value);
    static QString bodyAsAddendumText(const JsonObject& row);
    // Lower-case hex SHA-256 of the four SOAP boxes (untrimmed) joined by U+001F.
    static QString contentHash(const JsonObject& row);
    static bool isSigned(const JsonObject& row);

    // The note of an incoming visit row merged with the local row's (both as stored): addenda
    // merged; an unsigned local note yields to the incoming one; a signed local note is kept
    // over an unsigned incoming one; of two signed notes the one signed first (compared as
    // instants) keeps the boxes and the other becomes an addendum. Returns the incoming row
    // with its note columns replaced.
    static JsonObject mergeIncoming(const JsonObject& local, const JsonObject& incoming);
};
