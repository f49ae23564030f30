#pragma once

// What a script text is: it picks the default style and the type ramp.
enum class ClinicalTextRole { body = 0, heading = 1, metadata = 2, status = 3 };

// The type ramp of a role: chips (the status role) grow Devanagari a little more on
// compact screens.
enum class ClinicalTextRamp { standard, chip };
