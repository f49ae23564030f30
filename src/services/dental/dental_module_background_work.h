#pragma once

// Background work a dental module schedules. No module of this system schedules any, so every
// module's list is empty.
struct DentalModuleBackgroundWork {};
