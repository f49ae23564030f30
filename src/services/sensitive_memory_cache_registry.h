#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// Components that hold decrypted clinical data in memory register a clearer that
// forgets it; the security-relevant moments of the application (database closed
// for a restore or after a refused open, registry teardown, a change of the
// device's standing, a sign-out, a new authorisation) call clearAll.
//
// Long operations that carry decrypted data through several steps read
// generation() when they start and stop with their own error when it has changed.
//
// A clearer is known by its owner (the object whose memory it clears): registering
// the same owner twice keeps one entry, in its first place.
class SensitiveMemoryCacheRegistry {
public:
    using Clearer = std::function<void()>;

    SensitiveMemoryCacheRegistry() = delete;

    static void registerClearer(const void* owner, Clearer clearer);
    static void unregisterClearer(const void* owner);
    // Raises the generation first, then runs every clearer in order (on a copy of
    // the set, so clearers may register or unregister). A failing clearer does not
    // stop the others; the first failure is raised again after all have run.
    static void clearAll();
    static std::uint64_t generation();
};
