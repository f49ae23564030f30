#pragma once

#include <memory>
#include <type_traits>
#include <utility>

// What a widget keeps of something a service gave it to hold (a subscription, a lease), without
// knowing its type: the held object lives until the hold is released or destroyed.
class ClinicalHold {
public:
    ClinicalHold() = default;
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, ClinicalHold>>>
    ClinicalHold(T&& held) : _held(std::make_shared<std::decay_t<T>>(std::forward<T>(held)))
    {
    }

    void release() { _held.reset(); }
    bool isHeld() const { return bool(_held); }

private:
    std::shared_ptr<void> _held;
};
