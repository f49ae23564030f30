#pragma once

// Why a national identity number is being checked.
enum class NationalIdValidationContext {
    registration,  // a new patient: 12 digits
    replacement,   // a new number replacing a stored one: 12 digits
    existing,      // a value already kept by the clinic: 4 digits
    storage,       // anything storage allows: blank, 4 or 12 digits
};
