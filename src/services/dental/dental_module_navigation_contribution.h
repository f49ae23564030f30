#pragma once

// A screen a dental module adds to the application's navigation. No module of this system adds
// one, so every module's list is empty.
struct DentalModuleNavigationContribution {};
