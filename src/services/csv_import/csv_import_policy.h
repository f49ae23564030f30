#pragma once

// The commit policy chosen on the import screen; it is bound into the commit's
// authorisation digest. It holds no limits (those are CsvImportLimits).
struct CsvImportPolicy {
    bool updateMatchedPatients = true;

    bool operator==(const CsvImportPolicy&) const = default;
};
