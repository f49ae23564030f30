#pragma once

#include "app/clinic_services.h"
#include "app/platform.h"

#include <memory>

// The program's object graph, built in one place and in the start-up order: every service,
// store, transport, worker and hook the program runs for the life of the process, over the
// given platform parts. The program's entry calls it once the boot splash shows; the tests
// that run what staff get call it with stand-ins for the parts they control.
std::unique_ptr<ClinicServices> compose(const Platform& platform);
