/*
 * Combines two copies of a visit note, each held as columns on a row, into one row without
 * touching storage. The merge starts from the incoming row, folds both addenda lists together, and
 * then picks whose boxes stand by signature, signing instant and, on a tie, content hash. The
 * signed note that loses is flattened to labelled text and goes through the same addenda merge,
 * which drops repeats by key. No state is shared between calls, so the result depends on the two
 * rows alone.
 */
#include "services/visits/encounter_note.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <QCryptographicHash>
#include <algorithm>
#include <map>

namespace {

// The order is part of the format: contentHash joins the boxes in this sequence and
// bodyAsAddendumText pairs them by index with its labels. Reordering would change the hash of the
// same note and mislabel its text.
const QStringList& soapFields()
{
    static const QStringList f{QStringLiteral("note_subjective"), QStringLiteral("note_objective"),
                               QStringLiteral("note_assessment"), QStringLiteral("note_plan")};
    return f;
}

// The body columns that travel with a signed note when its side is kept.
const QStringList& bodyFields()
{
    static const QStringList f{QStringLiteral("note_subjective"),   QStringLiteral("note_objective"),
                               QStringLiteral("note_assessment"),   QStringLiteral("note_plan"),
                               QStringLiteral("note_content_hash"), QStringLiteral("note_signed_at"),
                               QStringLiteral("note_signed_by"),    QStringLiteral("note_author_device")};
    return f;
}

QString textOf(const JsonObject& o, const QString& key)
{
    const JsonValue* v = o.find(key);
    return v ? ValueText::of(*v) : QString();
}

QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Signing times as instants; a time that does not parse sorts by its text after every parsed one.
int compareSignedAt(const QString& a, const QString& b)
{
    const auto pa = ClinicDateUtils::parseIso8601(TextUtils::trim(a));
    const auto pb = ClinicDateUtils::parseIso8601(TextUtils::trim(b));
    if (pa && pb) {
        if (pa->isBefore(*pb))
            return -1;
        return pb->isBefore(*pa) ? 1 : 0;
    }
    // At most one side parsed by this point, so the optionals differ exactly when one did; two
    // unparsed times compare equal here and fall through to their text.
    if (pa != pb)
        return pa ? -1 : 1;
    return TextUtils::compareUtf16(a, b);
}

JsonObject addendumFrom(const JsonObject& row)
{
    return JsonObject{{"at", textOf(row, QStringLiteral("note_signed_at"))},
                      {"author", textOf(row, QStringLiteral("note_signed_by"))},
                      {"device", textOf(row, QStringLiteral("note_author_device"))},
                      {"text", EncounterNote::bodyAsAddendumText(row)}};
}

}  // namespace

const QString EncounterNote::kConcurrentPrefix = QString::fromUtf16(u"Concurrent note from another device \u2014 ");

QList<JsonObject> EncounterNote::decodeList(const JsonValue& value)
{
    JsonValue decoded = value;
    if (value.isString()) {
        const QString text = TextUtils::trim(value.toString());
        if (text.isEmpty())
            return {};
        const auto read = JsonReader::read(text.toUtf8());
        if (!read.ok())
            return {};
        decoded = read.value;
    }
    QList<JsonObject> out;
    for (const JsonValue& element : decoded.toArray())
        if (element.isObject())
            out.append(element.toObject());
    return out;
}

QString EncounterNote::mergeAddenda(const JsonValue& local, const JsonValue& incoming)
{
    struct Less {
        bool operator()(const QString& a, const QString& b) const { return TextUtils::lessUtf16(a, b); }
    };
    std::map<QString, JsonObject, Less> byKey;
    for (const JsonValue* side : {&local, &incoming}) {
        for (const JsonObject& entry : decodeList(*side)) {
            const QString at = TextUtils::trim(textOf(entry, QStringLiteral("at")));
            const QString author = TextUtils::trim(textOf(entry, QStringLiteral("author")));
            const QString text = textOf(entry, QStringLiteral("text"));
            if (at.isEmpty() || TextUtils::trim(text).isEmpty())
                continue;
            const QString device = TextUtils::trim(textOf(entry, QStringLiteral("device")));
            // Time and author are trimmed for the key but the text is hashed as it stands, so two
            // entries whose texts differ only in trailing spaces both stay.
            const QString key = at + u'|' + author + u'|' + sha256Hex(text);
            // The entry is rebuilt from known members, so any other member it carried is not
            // written back.
            JsonObject kept{{"at", at}, {"author", author}, {"device", device}, {"text", text}};
            // Who entered it, when the device keeps a staff roster (ClinicActor's members).
            for (const char* member : {"entered_by_user_id", "entered_by_name", "entered_by_role"}) {
                const JsonValue& value = entry.value(QString::fromLatin1(member));
                if (value.isString())
                    kept.insert(QString::fromLatin1(member), value.toString());
            }
            // A repeated key replaces the whole entry, including who entered it, rather than
            // combining the two.
            byKey[key] = std::move(kept);
        }
    }
    JsonArray array;
    for (const auto& [key, entry] : byKey)
        array.append(entry);
    return QString::fromUtf8(JsonWriter::write(JsonValue(array)));
}

// Blank boxes are left out with their labels: a subjective box of "cough" and a plan of "rest"
// give the prefix followed by "S: cough  P: rest". With all four blank the prefix remains, so
// mergeAddenda does not drop the entry as empty.
QString EncounterNote::bodyAsAddendumText(const JsonObject& row)
{
    static const char16_t* const kLabels[] = {u"S: ", u"O: ", u"A: ", u"P: "};
    QStringList parts;
    for (int i = 0; i < 4; ++i) {
        const QString value = TextUtils::trim(textOf(row, soapFields()[i]));
        if (!value.isEmpty())
            parts.append(QString::fromUtf16(kLabels[i]) + value);
    }
    return kConcurrentPrefix + parts.join(QStringLiteral("  "));
}

QString EncounterNote::contentHash(const JsonObject& row)
{
    QStringList boxes;
    for (const QString& field : soapFields())
        boxes.append(textOf(row, field));
    // The separator keeps box boundaries in the hash: "ab" then "c" differs from "a" then "bc",
    // and an empty box still holds its place.
    return sha256Hex(boxes.join(QChar(0x1F)));
}

bool EncounterNote::isSigned(const JsonObject& row)
{
    return !TextUtils::trim(textOf(row, QStringLiteral("note_signed_at"))).isEmpty();
}

JsonObject EncounterNote::mergeIncoming(const JsonObject& local, const JsonObject& incoming)
{
    JsonObject out = incoming;
    // Merged ahead of the signature checks so that every return below carries both sides' addenda.
    out.insert(QStringLiteral("note_addenda"),
               mergeAddenda(local.value(QStringLiteral("note_addenda")), incoming.value(QStringLiteral("note_addenda"))));
    auto keepLocalBody = [&] {
        for (const QString& field : bodyFields())
            out.insert(field, local.value(field));
    };
    auto addAddendum = [&](const JsonObject& from) {
        out.insert(QStringLiteral("note_addenda"),
                   mergeAddenda(out.value(QStringLiteral("note_addenda")), JsonArray{addendumFrom(from)}));
    };
    if (!isSigned(local))
        return out;
    if (!isSigned(incoming)) {
        // Hash, signature and author columns move together with the boxes, so the kept signature
        // still describes the kept text.
        keepLocalBody();
        return out;
    }
    int order = compareSignedAt(textOf(local, QStringLiteral("note_signed_at")),
                                textOf(incoming, QStringLiteral("note_signed_at")));
    if (order == 0) {
        // Signed in the same instant: the same note stands as it came; two different notes keep
        // one (the lower content hash, the same choice on every device) and add the other.
        order = TextUtils::compareUtf16(contentHash(local), contentHash(incoming));
        // The hash covers only the boxes, so equal boxes signed at one instant add no addendum
        // even when the signers differ.
        if (order == 0)
            return out;
    }
    // With local signed at 09:00 and incoming at 09:05, the local boxes stay and the 09:05 note
    // becomes an addendum. On the other device the sides are swapped, order is positive, and the
    // incoming 09:00 boxes already in the result stand, giving the same outcome.
    if (order < 0) {
        keepLocalBody();
        addAddendum(incoming);
    } else {
        addAddendum(local);
    }
    return out;
}
