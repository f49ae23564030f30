#pragma once

#include <QString>

// The identifier form of the dental authority records (manifests, their ledgers, authority
// bundles and floors): 1 to 128 characters (at least `minimum`), ASCII letters and digits, with
// '.', '_' and '-' allowed after the first.
struct DentalIdentifier {
    static bool isBounded(const QString& s, qsizetype minimum = 1)
    {
        if (s.isEmpty() || s.size() < minimum || s.size() > 128)
            return false;
        for (qsizetype i = 0; i < s.size(); ++i) {
            const char16_t c = s.at(i).unicode();
            const bool alnum = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
            if (!alnum && (i == 0 || (c != u'.' && c != u'_' && c != u'-')))
                return false;
        }
        return true;
    }
};
