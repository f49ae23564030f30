#pragma once

#include "runtime/halvyra_error.h"

// The one failure of the drive-v4 format layer, of archive-key transfers and of media
// descriptors: malformed, oversize, wrong kind, clinic, epoch or object id, a bad epoch key or
// failed authentication are deliberately not told apart. Carries nothing; its text is
// the class name.
class DriveObjectRejected : public HalvyraError {
public:
    DriveObjectRejected() : HalvyraError(QStringLiteral("DriveObjectRejected")) {}
    const char* typeName() const noexcept override { return "DriveObjectRejected"; }
};
