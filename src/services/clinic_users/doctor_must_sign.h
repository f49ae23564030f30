#pragma once

#include "runtime/state_error.h"
#include "services/clinic_users/clinic_actor.h"

// A signature, or a paper that carries one, refused because the device's signed-in user is not
// a doctor on the roster. A state error whose text is ClinicActor::kDoctorMustSign, the sentence
// staff are shown; callers that tell this refusal from other failures catch this type.
class DoctorMustSign : public StateError {
public:
    DoctorMustSign() : StateError(ClinicActor::kDoctorMustSign) {}
};
