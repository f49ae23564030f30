/*
 * Turns the stored opt-out text into a set of canonical phones and back, refusing bad input as a
 * whole and never dropping single entries. Both directions canonicalize each phone and enforce the
 * size limits, so whatever encode returns is in one fixed form. The canonicalize method simply
 * chains the two.
 */
#include "services/outreach/messaging_opt_out_codec.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "services/phone_identity.h"

#include <QStringList>
#include <algorithm>

namespace {
[[noreturn]] void refuse(const char* code) { throw FormatError(QString::fromLatin1(code)); }
}  // namespace

QSet<QString> MessagingOptOutCodec::decode(const std::optional<QString>& text)
{
    if (!text)
        return {};
    // An absent row means that nobody has opted out, but a row that exists and is blank is treated
    // as damaged.
    if (TextUtils::trim(*text).isEmpty())
        refuse("messaging_opt_out_value_unreadable");
    const QByteArray utf8 = text->toUtf8();
    if (utf8.size() > kMaxBytes)
        refuse("messaging_opt_out_value_too_large");
    const JsonReader::Result read = JsonReader::read(utf8);
    if (!read)
        refuse("messaging_opt_out_value_unreadable");
    const JsonArray* items = read.value.arrayPtr();
    // The raw item count is limited here, so 4,097 entries are refused even if duplicates would
    // shrink the set.
    if (!items || items->size() > kMaxPhones)
        refuse("messaging_opt_out_value_invalid");
    QSet<QString> phones;
    for (const JsonValue& item : *items) {
        if (!item.isString() || TextUtils::trim(item.toString()).isEmpty())
            refuse("messaging_opt_out_phone_invalid");
        const QString canonical = PhoneIdentity::canonical(item.toString());
        if (canonical.isEmpty())
            refuse("messaging_opt_out_phone_invalid");
        // Two spellings of one phone fold into a single entry.
        phones.insert(canonical);
    }
    return phones;
}

QString MessagingOptOutCodec::encode(const QSet<QString>& phones)
{
    QSet<QString> canonical;
    for (const QString& phone : phones) {
        const QString c = PhoneIdentity::canonical(phone);
        if (c.isEmpty())
            refuse("messaging_opt_out_phone_invalid");
        canonical.insert(c);
    }
    if (canonical.size() > kMaxPhones)
        refuse("messaging_opt_out_value_too_large");
    QStringList sorted(canonical.cbegin(), canonical.cend());
    // A QSet has no stable iteration order; sorting makes equal sets give identical text.
    std::sort(sorted.begin(), sorted.end());  // QString's operator< compares UTF-16 code units
    JsonArray array;
    for (const QString& phone : sorted)
        array.append(phone);
    const QByteArray out = JsonWriter::write(array);
    // At the full 4,096 phones this leaves 64 bytes per entry on average, quotes and commas
    // included.
    if (out.size() > kMaxBytes)
        refuse("messaging_opt_out_value_too_large");
    return QString::fromUtf8(out);
}

QString MessagingOptOutCodec::canonicalize(const std::optional<QString>& text)
{
    return encode(decode(text));
}
