/*
 * Keeps one process-wide list of clearers behind a mutex, and beside it an atomic generation
 * counter that can be read without the lock.
 */
#include "services/sensitive_memory_cache_registry.h"

#include <QMutex>

#include <exception>
#include <vector>

namespace {
struct Entry {
    const void* owner;
    SensitiveMemoryCacheRegistry::Clearer clearer;
};
QMutex g_mutex;
std::vector<Entry> g_entries;
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

void SensitiveMemoryCacheRegistry::registerClearer(const void* owner, Clearer clearer)
{
    QMutexLocker lock(&g_mutex);
    for (const Entry& e : g_entries) {
        // The first clearer of an owner wins; a later one is dropped, even if it differs.
        if (e.owner == owner)
            return;
    }
    g_entries.push_back({owner, std::move(clearer)});
}

void SensitiveMemoryCacheRegistry::unregisterClearer(const void* owner)
{
    QMutexLocker lock(&g_mutex);
    std::erase_if(g_entries, [owner](const Entry& e) { return e.owner == owner; });
}

void SensitiveMemoryCacheRegistry::clearAll()
{
    // Raised before any clearing, so a running operation can notice the change while clearers are
    // still at work.
    g_generation.fetch_add(1);
    std::vector<Entry> snapshot;
    {
        QMutexLocker lock(&g_mutex);
        // QMutex is not recursive: running clearers under the lock would deadlock once one of them
        // registered or unregistered.
        snapshot = g_entries;
    }
    std::exception_ptr first;
    for (const Entry& e : snapshot) {
        try {
            e.clearer();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

std::uint64_t SensitiveMemoryCacheRegistry::generation() { return g_generation.load(); }
