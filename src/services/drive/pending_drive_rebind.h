#pragma once

#include "runtime/instant.h"

#include <QString>
#include <optional>

// A prepared, unfinished move of the clinic to another Google account, kept on this device in
// the setting "drive_rebind_pending" as {"pending_id","expected_email","expires_at"} in that
// order (the expiry as "YYYY-MM-DDTHH:MM:SS.mmm[uuu]Z"). An empty setting means no move.
class PendingDriveRebind {
public:
    static const QString kSettingKey;  // "drive_rebind_pending"

    QString pendingId;      // canonical lower-case UUID, variant 8, 9, a or b
    QString expectedEmail;  // not blank; kept as stored
    Instant expiresAt;      // UTC

    // Nothing for a missing, blank or malformed text: not JSON, not an object, a pending id
    // that is not a canonical lower-case UUID, a blank e-mail, or an expiry that is not an
    // ISO-8601 date and time (one without a zone is read in local time). Other members are
    // ignored.
    static std::optional<PendingDriveRebind> decode(const std::optional<QString>& text);
    QString encode() const;
    // True when `now` is not before the expiry.
    bool hasExpired(Instant now) const { return now >= expiresAt; }

    bool operator==(const PendingDriveRebind&) const = default;
};
