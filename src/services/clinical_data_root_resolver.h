#pragma once

#include <QString>

// Resolves the clinical data root: the absolute folder that holds the clinic
// database and the media folders. Throws when it cannot be resolved.
class ClinicalDataRootResolver {
public:
    virtual ~ClinicalDataRootResolver() = default;
    virtual QString resolveClinicalDataRoot() const = 0;
};
