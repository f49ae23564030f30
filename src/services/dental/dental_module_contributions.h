#pragma once

// What the dental modules would publish into the running application through the dental
// runtime's slots (the inventory module's is InventoryModuleContribution). The runtime is
// reader-only and composes no module contribution, so no value of these types is ever made;
// the types name the slots (kSlot, the slot's type name) and the screens' scopes.
struct DentalCoreModuleContribution {
    static constexpr const char* kSlot = "DentalCoreModuleContribution";
};
struct DentalOperationsModuleContribution {
    static constexpr const char* kSlot = "DentalOperationsModuleContribution";
};
struct PeriodontalModuleContribution {
    static constexpr const char* kSlot = "PeriodontalModuleContribution";
};
struct ImagingModuleContribution {
    static constexpr const char* kSlot = "ImagingModuleContribution";
};
struct LabModuleContribution {
    static constexpr const char* kSlot = "LabModuleContribution";
};
struct ImplantModuleContribution {
    static constexpr const char* kSlot = "ImplantModuleContribution";
};
struct EndodonticModuleContribution {
    static constexpr const char* kSlot = "EndodonticModuleContribution";
};
struct ProsthodonticModuleContribution {
    static constexpr const char* kSlot = "ProsthodonticModuleContribution";
};
struct PaediatricModuleContribution {
    static constexpr const char* kSlot = "PaediatricModuleContribution";
};
struct SurgeryPathologyModuleContribution {
    static constexpr const char* kSlot = "SurgeryPathologyModuleContribution";
};
struct OrthodonticModuleContribution {
    static constexpr const char* kSlot = "OrthodonticModuleContribution";
};
struct PatientExperienceRuntimeContribution {
    static constexpr const char* kSlot = "PatientExperienceRuntimeContribution";
};
