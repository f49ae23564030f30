/*
 * Converts a media entry to JSON and back and checks its values. Reading has two stages with
 * separate codes: fromJson tests the shape (member count, names in order, types), then validate
 * tests path, lengths and hashes. toJson tests nothing, so an entry that breaks the rules is
 * written as it stands and can be refused when read back.
 */
#include "services/backup/clinic_restore_media_entry.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"
#include "services/backup/clinic_composite_backup_container_codec.h"

namespace {
[[noreturn]] void refuse(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// Upper-case hex is refused, so equal digests are always equal strings.
bool isHash(const QString& text) { return text.size() == 64 && ByteCodecs::isLowerHex(text); }
// Zero is allowed, so an empty file is a valid entry; the upper bound is included.
bool isLength(qint64 n) { return n >= 0 && n <= ClinicRestoreMediaEntry::kMaxLength; }
}  // namespace

void ClinicRestoreMediaEntry::validatePath(const QString& path)
{
    // The limit counts UTF-8 bytes, not characters: 400 characters of three bytes each make 1,200
    // bytes and are refused.
    if (path.isEmpty() || path.toUtf8().size() > kMaxPathBytes
        || !ClinicCompositeBackupContainerCodec::isValidPath(path, false))
        refuse("restore_media_entry");
}

void ClinicRestoreMediaEntry::validate(const ClinicRestoreMediaEntry& entry)
{
    validatePath(entry.path);
    if (!isLength(entry.replacementLength) || !isHash(entry.replacementHash))
        refuse("restore_media_entry");
    // Length and hash of the original come together or not at all. hasOriginal looks at the length
    // alone, and the next test reads the hash whenever a length is present, so both rely on this.
    if (entry.originalLength.has_value() != entry.originalHash.has_value())
        refuse("restore_media_entry");
    if (entry.originalLength && (!isLength(*entry.originalLength) || !isHash(*entry.originalHash)))
        refuse("restore_media_entry");
}

QString ClinicRestoreMediaEntry::identity() const { return ClinicCompositeBackupContainerCodec::pathIdentity(path); }

QByteArray ClinicRestoreMediaEntry::toJson() const
{
    QByteArray out = "{\"path\":";
    JsonWriter::appendString(out, path);
    out += ",\"replacementLength\":" + QByteArray::number(replacementLength) + ",\"replacementHash\":";
    JsonWriter::appendString(out, replacementHash);
    out += ",\"originalLength\":";
    out += originalLength ? QByteArray::number(*originalLength) : QByteArray("null");
    out += ",\"originalHash\":";
    if (originalHash)
        JsonWriter::appendString(out, *originalHash);
    else
        out += "null";
    out += '}';
    return out;
}

ClinicRestoreMediaEntry ClinicRestoreMediaEntry::fromJson(QByteArrayView json)
{
    const JsonReader::Result parsed = JsonReader::read(json);
    if (!parsed || !parsed.value.isObject())
        refuse("restore_media_entry_schema");
    const JsonObject& o = parsed.value.toObject();
    static const char* const kNames[] = {"path", "replacementLength", "replacementHash", "originalLength",
                                         "originalHash"};
    // The exact count makes the fixed indexes below valid and, with the ordered names, rules out
    // missing, extra or repeated members.
    if (o.size() != 5)
        refuse("restore_media_entry_schema");
    for (int i = 0; i < 5; ++i)
        if (o.members()[size_t(i)].first != QLatin1String(kNames[i]))
            refuse("restore_media_entry_schema");
    const JsonValue& path = o.members()[0].second;
    const JsonValue& replacementLength = o.members()[1].second;
    const JsonValue& replacementHash = o.members()[2].second;
    const JsonValue& originalLength = o.members()[3].second;
    const JsonValue& originalHash = o.members()[4].second;
    if (!path.isString() || !replacementLength.isInteger() || !replacementHash.isString()
        || !(originalLength.isNull() || originalLength.isInteger()) || !(originalHash.isNull() || originalHash.isString()))
        refuse("restore_media_entry_schema");
    ClinicRestoreMediaEntry entry;
    entry.path = path.toString();
    entry.replacementLength = replacementLength.toInteger();
    entry.replacementHash = replacementHash.toString();
    // Null leaves the field empty. If only one of the two is null, the shape passes and validate
    // refuses the entry with "restore_media_entry".
    if (!originalLength.isNull())
        entry.originalLength = originalLength.toInteger();
    if (!originalHash.isNull())
        entry.originalHash = originalHash.toString();
    validate(entry);
    return entry;
}
