#pragma once

#include "services/visits/key_phrase.h"

#include <QList>
#include <QString>
#include <optional>
#include <utility>

// The stored list of key phrases ("template_phrases") and the expansion a visit note box runs
// as the doctor types.
class KeyPhrases {
public:
    KeyPhrases() = delete;

    // Bytes of a stored list beyond which it is not read (one arriving from a peer gives no
    // phrases) and not written.
    static constexpr qsizetype kMaxStoredBytes = 1024 * 1024;

    // The usable phrases of a stored list, in stored order, duplicates included; an absent,
    // blank, malformed or oversized text, or one that is not a list, gives none.
    static QList<KeyPhrase> decode(const std::optional<QString>& text);
    // The usable phrases as one compact JSON list, in list order.
    static QString encode(const QList<KeyPhrase>& phrases);

    // When the character before `cursor` (UTF-16 positions) is a space or a line break that
    // ends ";word" standing at the start of the text or after a space or line break, and a
    // phrase has the word as its trigger: the new cursor and text, the ";word" and the typed
    // character replaced by the phrase text and the typed character. Otherwise none. Only the
    // typed word is read, never the rest of the text.
    static std::optional<std::pair<int, QString>> expand(const QString& text, int cursor, const QList<KeyPhrase>& phrases);
};
