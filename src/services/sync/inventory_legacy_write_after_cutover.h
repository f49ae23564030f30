#pragma once

#include "runtime/state_error.h"

// A write to the legacy stock settings or a stock issue document after the store room was cut
// over to the dental inventory records; nothing was written. The message is its code,
// "inventory_legacy_write_after_cutover".
class InventoryLegacyWriteAfterCutover : public StateError {
public:
    InventoryLegacyWriteAfterCutover() : StateError(QStringLiteral("inventory_legacy_write_after_cutover")) {}
};
