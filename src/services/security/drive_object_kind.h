#pragma once

#include <QString>

// The kinds of drive-v4 object, in declaration order. The wire text is part of the
// key derivation ("Halvyra/Drive/v4/" followed by it).
enum class DriveObjectKind { segment, snapshot, media, archiveKeyTransfer, mediaDescriptor };

QString driveObjectKindWireText(DriveObjectKind kind);
