#pragma once

// How much a start-up notice matters, in order of increasing severity.
enum class ClinicalNoticeSeverity {
    informational,
    serious,
};
