#pragma once

// The visit type of a bill. The declaration order is stored: the index is the
// value of the bill map's "type".
enum class BillType { newPatient = 0, oldPatient = 1, freePatient = 2 };
