/*
 * Turns a drive-v4 kind into its fixed text; rewording one changes the derived key, so objects
 * sealed earlier would stop opening.
 */
#include "services/security/drive_object_kind.h"

QString driveObjectKindWireText(DriveObjectKind kind)
{
    switch (kind) {
    case DriveObjectKind::segment: return QStringLiteral("segment");
    case DriveObjectKind::snapshot: return QStringLiteral("snapshot");
    case DriveObjectKind::media: return QStringLiteral("media");
    case DriveObjectKind::archiveKeyTransfer: return QStringLiteral("archiveKeyTransfer");
    case DriveObjectKind::mediaDescriptor: return QStringLiteral("mediaDescriptor");
    }
    // Reached only when the value matches no enumerator, such as a cast integer.
    return QString();
}
