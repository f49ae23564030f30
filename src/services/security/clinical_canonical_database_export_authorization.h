#pragma once

// What the clinic database export operations require before they read anything: a
// permission that is redeemed exactly once. `consume` throws when it is not (or no
// longer) valid.
class ClinicalCanonicalDatabaseExportAuthorization {
public:
    virtual ~ClinicalCanonicalDatabaseExportAuthorization() = default;
    virtual void consume() = 0;
};
