#pragma once

#include <QString>

// Wipes texts that held secret material (a key in base64url, a decoded document)
// once this code owns their only reference. A text still shared with another
// owner cannot be wiped without touching that owner's copy, so it is only released.
class SecretText {
public:
    static void wipe(QString& text) noexcept;
};
