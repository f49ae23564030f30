/*
 * Copies the hook under the mutex and calls the copy, so a hook may itself call set().
 */
#include "runtime/named_step_hook.h"

void NamedStepHook::set(Hook hook)
{
    std::lock_guard lock(_mutex);
    _hook = std::move(hook);
}

void NamedStepHook::note(const char* step) const
{
    Hook hook;
    {
        std::lock_guard lock(_mutex);
        hook = _hook;
    }
    if (hook)
        hook(QString::fromLatin1(step));
}
