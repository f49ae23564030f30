/*
 * Reads and writes the stored phrase list as JSON and replaces a typed ";word" with its phrase.
 * decode and encode both filter by isUsable, so an incomplete phrase is neither loaded nor stored.
 * expand changes nothing in place: it returns the new text and the cursor that belongs to it, and
 * the caller has to apply the two together.
 */
#include "services/visits/key_phrases.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"

namespace {
bool isBreak(QChar c) { return c == u' ' || c == u'\n'; }
}  // namespace

QList<KeyPhrase> KeyPhrases::decode(const std::optional<QString>& text)
{
    QList<KeyPhrase> out;
    if (!text || TextUtils::trim(*text).isEmpty())
        return out;
    // Three bytes at most for each UTF-16 unit: only a long text needs counting.
    if (text->size() * 3 > kMaxStoredBytes && TextUtils::utf8Length(*text) > kMaxStoredBytes)
        return out;
    const JsonReader::Result read = JsonReader::read(text->toUtf8());
    if (!read.ok() || !read.value.isArray())
        return out;
    // A bad entry is skipped on its own; the rest of the list still loads.
    for (const JsonValue& entry : read.value.toArray()) {
        const JsonObject* object = entry.objectPtr();
        if (!object)
            continue;
        KeyPhrase phrase = KeyPhrase::fromJson(*object);
        if (phrase.isUsable())
            out.append(std::move(phrase));
    }
    return out;
}

QString KeyPhrases::encode(const QList<KeyPhrase>& phrases)
{
    JsonArray list;
    for (const KeyPhrase& phrase : phrases)
        if (phrase.isUsable())
            list.append(phrase.toJson());
    return QString::fromUtf8(JsonWriter::write(list));
}

std::optional<std::pair<int, QString>> KeyPhrases::expand(const QString& text, int cursor, const QList<KeyPhrase>& phrases)
{
    if (phrases.isEmpty() || cursor <= 0 || cursor > text.size())
        return std::nullopt;
    const QChar typed = text.at(cursor - 1);
    if (!isBreak(typed))
        return std::nullopt;
    qsizetype semicolon = -1;
    // The scan starts left of the typed character and stops at the nearest semicolon, so ";a;b "
    // finds the second one and then fails the check on what stands before it.
    for (qsizetype i = cursor - 2; i >= 0; --i) {
        const QChar c = text.at(i);
        if (isBreak(c))
            return std::nullopt;
        if (c == u';') {
            semicolon = i;
            break;
        }
    }
    if (semicolon < 0)
        return std::nullopt;
    if (semicolon > 0 && !isBreak(text.at(semicolon - 1)))
        return std::nullopt;
    // With "see ;gar " and cursor 9 the semicolon is at 4, so 9 - 2 - 4 = 3 characters, "gar", are
    // taken.
    const QString candidate = KeyPhrase::normaliseTrigger(text.mid(semicolon + 1, cursor - 2 - semicolon));
    if (candidate.isEmpty())
        return std::nullopt;
    // When two phrases share a trigger, the earlier one in the list wins.
    for (const KeyPhrase& phrase : phrases) {
        if (phrase.trigger != candidate)
            continue;
        QString out;
        out.reserve(text.size() - (cursor - semicolon) + phrase.text.size() + 1);
        out.append(QStringView(text).left(semicolon));
        out.append(phrase.text);
        out.append(typed);
        out.append(QStringView(text).mid(cursor));
        // In the same example a phrase text of 6 characters puts the cursor at 4 + 6 + 1 = 11,
        // just after the typed space.
        return std::make_pair(int(semicolon + phrase.text.size() + 1), out);
    }
    return std::nullopt;
}
