#pragma once

// A route surface that decides whether a back request (Escape, the back control, a barrier
// tap, the close button) may close it. Actions that pop with a result are not asked.
class ClinicalPopGuard {
public:
    virtual ~ClinicalPopGuard() = default;
    virtual bool allowsPop() const = 0;
};
