/*
 * Counts every request for the cue before checking active(), so requests register even without
 * haptics.
 */
#include "theme/clinical_haptics.h"

#include <atomic>

namespace {
std::atomic<int> calls{0};
} // namespace

void ClinicalHaptics::armed()
{
    calls.fetch_add(1, std::memory_order_relaxed);
    if (!active())
        return;
}

int ClinicalHaptics::armedCount() { return calls.load(std::memory_order_relaxed); }
