#pragma once

// Start-up hardening of a process that holds keys and plaintext (the program, the SQL shell).
class ProcessHardening {
public:
    // Core files off for this process: not dumpable (PR_SET_DUMPABLE 0, which also keeps
    // other processes of the user from attaching to it or reading its memory) and a core file
    // limit of 0, soft and hard, which child processes inherit. Call first thing in main(),
    // before any secret is read. True when both took effect.
    static bool disableCoreDumps() noexcept;
};
