/*
 * Both calls run before their results are combined, so a failed setrlimit does not skip prctl.
 */
#include "runtime/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

bool ProcessHardening::disableCoreDumps() noexcept
{
    const rlimit none{0, 0};
    const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
    const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return limited && undumpable;
}
