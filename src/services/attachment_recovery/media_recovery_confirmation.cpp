/*
 * Gives each confirmation outcome a fixed text through a switch with no default case.
 */
#include "services/attachment_recovery/media_recovery_confirmation.h"

QString mediaRecoveryConfirmationText(MediaRecoveryConfirmation value)
{
    switch (value) {
    case MediaRecoveryConfirmation::notStarted:
        return QStringLiteral("MediaRecoveryConfirmation.notStarted");
    case MediaRecoveryConfirmation::saved:
        return QStringLiteral("MediaRecoveryConfirmation.saved");
    case MediaRecoveryConfirmation::unconfirmed:
        return QStringLiteral("MediaRecoveryConfirmation.unconfirmed");
    }
    // Reached only by a value outside the three enumerators, which gets a null string.
    return QString();
}
