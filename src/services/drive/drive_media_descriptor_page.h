#pragma once

#include "services/security/drive_media_descriptor.h"

#include <QList>
#include <QString>
#include <optional>

// One page of the local Drive media index: at most 20 descriptors in ascending object id, and
// the object id to continue after when more rows exist.
struct DriveMediaDescriptorPage {
    QList<DriveMediaDescriptor> descriptors;
    std::optional<QString> nextCursor;
};
