#pragma once

// What the clinic's inventory module would publish into the running application once its
// stock had moved to the inventory records. This build's inventory module is reader-only and
// publishes nothing, so no value of this type is ever made.
struct InventoryModuleContribution {
    static constexpr const char* kSlot = "InventoryModuleContribution";
};
