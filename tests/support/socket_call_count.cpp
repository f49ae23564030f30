/*
 * Puts counting socket() and connect() in front of the C library's: each call marks the wrapper as
 * seen, adds one to a shared atomic, then goes on to the real function with its arguments and
 * result unchanged.
 */
#include "support/socket_call_count.h"

#include <atomic>

#include <dlfcn.h>
#include <sys/socket.h>

namespace {
std::atomic<long> g_calls{0};
std::atomic<bool> g_seen{false};

template <typename F>
F next(const char* name)
{
    // RTLD_NEXT skips this program's own definition; an ordinary lookup could find the wrapper
    // again and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int socket(int domain, int type, int protocol)
{
    using Fn = int (*)(int, int, int);
    static const Fn real = next<Fn>("socket");
    g_seen.store(true);
    g_calls.fetch_add(1);
    return real(domain, type, protocol);
}

extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length)
{
    using Fn = int (*)(int, const struct sockaddr*, socklen_t);
    static const Fn real = next<Fn>("connect");
    g_seen.store(true);
    g_calls.fetch_add(1);
    return real(fd, address, length);
}

long SocketCallCount::total() { return g_calls.load(); }

bool SocketCallCount::active() { return g_seen.load(); }
