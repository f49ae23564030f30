/*
 * Holds the built-in privacy notice and converts notices to and from their stored JSON text.
 * encode() writes what toJson() builds, and decode() reads it back item by item through
 * PrivacyNoticeItem::tryFromJson(). Text that is missing, unreadable or without a usable statement
 * makes decode() return builtIn(), so its callers get a notice with statements in each case. The
 * key names are repeated in the readers and writers and must stay the same on both sides.
 */
#include "services/privacy/privacy_notice.h"

#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"
#include "utils/value_text.h"

const QString PrivacyNotice::kSettingKey = QStringLiteral("template_privacy_notice");
// Consents point at a version, so a change to the built-in wording needs a new value here, or old
// and new consents would name the same version for different texts. builtIn() copies this constant
// on its first call, so it must not be called while another file's static objects are still being
// initialised.
const QString PrivacyNotice::kBuiltInVersion = QStringLiteral("2026-08-05");

std::optional<PrivacyNoticeItem> PrivacyNoticeItem::tryFromJson(const JsonValue& value)
{
    const JsonObject* object = value.objectPtr();
    // A string, number or array in the list is skipped rather than treated as an error.
    if (!object)
        return std::nullopt;
    PrivacyNoticeItem item;
    // Only the heading is trimmed, and it alone decides whether the item counts. The two bodies
    // are kept with their spacing, and an item with a blank body is still accepted.
    item.heading = ValueText::of(object->value(QStringLiteral("heading"))).trimmed();
    if (item.heading.isEmpty())
        return std::nullopt;
    item.body = ValueText::of(object->value(QStringLiteral("body")));
    item.bodyLocal = ValueText::of(object->value(QStringLiteral("body_local")));
    return item;
}

JsonValue PrivacyNoticeItem::toJson() const
{
    return JsonValue(JsonObject{{QStringLiteral("heading"), JsonValue(heading)},
                                {QStringLiteral("body"), JsonValue(body)},
                                {QStringLiteral("body_local"), JsonValue(bodyLocal)}});
}

PrivacyNotice PrivacyNotice::builtIn()
{
    // Created on the first call; callers receive a copy, so editing the result does not alter the
    // built-in text. The values are positional: version, items and local language, with heading,
    // body and local body inside each item. Reordering the struct fields would silently move
    // texts, since they are all strings.
    static const PrivacyNotice notice{
        kBuiltInVersion,
        {
            {QStringLiteral("What this clinic records"),
             QStringLiteral("Your name, contact details, date of birth, and the clinical record of each visit — what you "
                            "reported, what was found, the diagnosis, the treatment and the prescription. Any documents or "
                            "photographs added to your file, and your bills."),
             QString()},
            {QStringLiteral("Where it is kept"),
             QStringLiteral("In an encrypted database on this clinic's own computer. It is not stored on the software "
                            "supplier's servers, and the supplier cannot read it."),
             QString()},
            {QStringLiteral("Where it is copied"),
             QStringLiteral("If this clinic uses more than one device, your record is copied between them over the clinic's "
                            "own network, and backed up to a Google Drive account belonging to this clinic. Both copies are "
                            "encrypted. No other company receives your record."),
             QString()},
            {QStringLiteral("How long it is kept"),
             QStringLiteral("For the retention period this clinic has set, counted from your last visit. Records of a child "
                            "are kept until adulthood plus that period. Records connected to a legal matter are kept until "
                            "the matter ends."),
             QString()},
            {QStringLiteral("What you can ask for"),
             QStringLiteral("A copy of your record, and correction of anything wrong in it. You can ask this clinic to stop "
                            "sending you reminder, recall and birthday messages at any time, and it will stop."),
             QString()},
            {QStringLiteral("What cannot be deleted, and why"),
             QStringLiteral("The clinical record of treatment you received. This clinic is required to keep it, and it is "
                            "also the record of what was done and why if that is ever questioned. This is not a choice the "
                            "clinic is making."),
             QString()},
            {QStringLiteral("Messages"),
             QStringLiteral("Reminders and recalls are sent from this clinic's own WhatsApp number by a person at the clinic. "
                            "They are sent only if you have agreed, and stop as soon as you say so."),
             QString()},
            {QStringLiteral("What this software does not do"),
             QStringLiteral("It does not exchange your records with any health information exchange, insurer or government "
                            "system. It does not record audio of your consultation. It sends nothing to any advertiser."),
             QString()},
        },
        QString()};
    return notice;
}

PrivacyNotice PrivacyNotice::decode(const std::optional<QString>& text)
{
    // A setting that was never saved and one that holds only spaces are treated alike.
    if (!text || text->trimmed().isEmpty())
        return builtIn();
    const QByteArray utf8 = text->toUtf8();
    const JsonReader::Result read = JsonReader::read(utf8);
    if (!read.ok() || !read.value.isObject())
        return builtIn();
    // Refers into read, which therefore has to stay alive until the end of the function.
    const JsonObject& object = read.value.toObject();
    PrivacyNotice notice;
    // A missing "items" key, or one that is not an array, skips the loop and ends in the fallback
    // below. Damaged elements are dropped one at a time: of three items with one blank heading,
    // the other two are kept in their order.
    if (const JsonArray* items = object.value(QStringLiteral("items")).arrayPtr())
        for (const JsonValue& element : *items)
            if (auto item = PrivacyNoticeItem::tryFromJson(element))
                notice.items.append(*item);
    // A notice without statements would tell the patient nothing, so the whole built-in notice
    // replaces it, and the stored version and language are dropped too.
    if (notice.items.isEmpty())
        return builtIn();
    const QString version = object.contains(QStringLiteral("version"))
                                ? ValueText::of(object.value(QStringLiteral("version"))).trimmed()
                                : QString();
    // A missing or blank version takes the built-in one while the clinic's own items are kept, so
    // a consent always has a version to record.
    notice.version = version.isEmpty() ? kBuiltInVersion : version;
    notice.localLanguage = ValueText::of(object.value(QStringLiteral("local_language")));
    return notice;
}

JsonValue PrivacyNotice::toJson() const
{
    // A JSON array keeps the order of the statements, which is the order they are displayed in.
    JsonArray list;
    for (const PrivacyNoticeItem& item : items)
        list.append(item.toJson());
    return JsonValue(JsonObject{{QStringLiteral("version"), JsonValue(version)},
                                {QStringLiteral("local_language"), JsonValue(localLanguage)},
                                {QStringLiteral("items"), JsonValue(list)}});
}

// decode() converts the text back to UTF-8 before parsing, so second-language text survives the
// round trip.
QString PrivacyNotice::encode() const { return QString::fromUtf8(JsonWriter::write(toJson())); }
