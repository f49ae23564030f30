#pragma once

struct DentalLifecycleRoutines;

// Binds the validators of the dental core records (charts, plans, procedures, plan snapshots,
// images) to their owners.
void registerDentalCoreAdmissions(DentalLifecycleRoutines& routines);
