#pragma once

#include <QString>
#include <QStringView>

// The value rules the dental record codecs share: identifiers, wire names, canonical
// timestamps, content hashes and relative media references.
class DentalCoreValueRules {
public:
    DentalCoreValueRules() = delete;

    // Not empty, equal to its trimmed form, at most 128 code points, no code point below 32 or
    // equal to 127.
    static bool isIdentifier(QStringView text);
    // ^[a-z][a-z0-9_.]{0,127}$ (schema names, event kinds, decision tokens).
    static bool isWireName(QStringView text);
    // ^[a-z][a-z0-9_]{0,maxTail}$: the narrower token of the finding records (maxTail 63).
    static bool isWireToken(QStringView text, int maxTail = 63);
    // YYYY-MM-DDTHH:MM:SS.ffffffZ exactly as the clinical resource codec writes the instant.
    static bool isCanonicalTimestamp(QStringView text);
    // ^[0-9a-f]{64}$.
    static bool isContentHash(QStringView text);
    // Not empty, not absolute, no backslash, no ':', no control code point, and every
    // '/'-separated segment non-empty and neither "." nor "..".
    static bool isRelativeMediaReference(QStringView text);
};
