#include "runtime/process_hardening.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child, so that this test process keeps its own settings: afterwards the child is not
// dumpable and its core limit is 0, soft and hard (it could not raise it again).
TEST(ProcessHardening, TurnsCoreFilesOff)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = ProcessHardening::disableCoreDumps() ? 0 : 1;
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
            status |= 2;
        rlimit core{};
        if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0)
            status |= 4;
        const rlimit raised{RLIM_INFINITY, RLIM_INFINITY};
        if (::geteuid() != 0 && ::setrlimit(RLIMIT_CORE, &raised) == 0)
            status |= 8;
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
