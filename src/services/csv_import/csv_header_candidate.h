#pragma once

#include <QString>

// One column of the analysed layout: its header cell (trimmed; empty without a
// header) and the unique name the mapper and the screens show.
struct CsvHeaderCandidate {
    int index = 0;
    QString sourceName;
    QString displayName;
    bool generated = false;

    bool operator==(const CsvHeaderCandidate&) const = default;
};
