#pragma once

#include "services/clinic_users/clinic_role.h"

#include <QString>
#include <optional>

// One member of the clinic's staff on this device's roster. Immutable.
struct ClinicUser {
    QString id;       // random UUID v4, lower case; never changes
    QString name;     // trimmed, not empty
    ClinicRole role = ClinicRole::assistant;
    bool active = true;  // false once the user's access was stopped
    QString pinSalt;  // standard Base64 of the 16-byte salt, or ""
    QString pinHash;  // standard Base64 of the 32-byte derived key, or ""

    bool hasPin() const { return !pinSalt.isEmpty() && !pinHash.isEmpty(); }
    // Takes part in the sign-in: active and with a PIN.
    bool isGated() const { return active && hasPin(); }

    ClinicUser copyWith(bool newActive, std::optional<QString> newName = std::nullopt,
                        std::optional<ClinicRole> newRole = std::nullopt, std::optional<QString> newSalt = std::nullopt,
                        std::optional<QString> newHash = std::nullopt) const
    {
        ClinicUser copy = *this;
        copy.active = newActive;
        if (newName)
            copy.name = *newName;
        if (newRole)
            copy.role = *newRole;
        if (newSalt)
            copy.pinSalt = *newSalt;
        if (newHash)
            copy.pinHash = *newHash;
        return copy;
    }

    bool operator==(const ClinicUser&) const = default;
};
