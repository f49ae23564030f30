#pragma once

#include <QString>
#include <cstdint>

// The Google account Drive may run under while a transport authorization is active: the
// account's issuer, its subject and the registry's binding generation of that account.
struct ClinicalDriveBindingIdentity {
    QString issuer;
    QString subject;
    std::int64_t bindingGeneration = 0;

    bool operator==(const ClinicalDriveBindingIdentity&) const = default;
    bool matches(const ClinicalDriveBindingIdentity& other) const { return *this == other; }
};
