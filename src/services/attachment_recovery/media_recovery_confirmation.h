#pragma once

#include <QString>

// What a confirmed adoption came to: it stopped before its file was completely written (no save
// was attempted), it was committed and read back, or the file was written and a save attempted
// without proof that it succeeded.
enum class MediaRecoveryConfirmation { notStarted, saved, unconfirmed };

// "MediaRecoveryConfirmation." and the value's name.
QString mediaRecoveryConfirmationText(MediaRecoveryConfirmation value);
