#pragma once

#include <QSet>
#include <QString>
#include <optional>

// The one text form of the shared setting "messaging_opt_out_v1": a compact JSON array of
// canonical phones (PhoneIdentity), unique, sorted by UTF-16 code unit, at most 4,096 of them
// and 262,144 bytes of UTF-8. Refusals are FormatError with the "messaging_opt_out_" codes.
class MessagingOptOutCodec {
public:
    MessagingOptOutCodec() = delete;

    static constexpr qsizetype kMaxPhones = 4096;
    static constexpr qsizetype kMaxBytes = 262144;

    // Absent gives the empty set; a valid but unsorted or non-canonical list decodes to its
    // canonical set.
    static QSet<QString> decode(const std::optional<QString>& text);
    static QString encode(const QSet<QString>& phones);
    // The encoding of the decoded value; absent gives "[]".
    static QString canonicalize(const std::optional<QString>& text);
};
