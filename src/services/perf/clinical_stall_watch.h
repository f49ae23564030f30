#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <utility>

// Names the guarded section that is currently running ("search-project",
// "sync-outbox-append", ...), so that a stall can be attributed. A section ends
// when its action returns or fails; nested sections give the outer name back when
// they end. Sections may run on several threads at once: the current one is the
// most recently entered of those still running.
class ClinicalStallWatch {
public:
    ClinicalStallWatch() = delete;

    template <class Action>
    static decltype(auto) guard(const QString& section, Action&& action)
    {
        const Scope scope(section);
        return std::forward<Action>(action)();
    }

    static std::optional<QString> currentSection();

private:
    class Scope {
    public:
        explicit Scope(const QString& section) : _token(enter(section)) {}
        ~Scope() { leave(_token); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::uint64_t _token;
    };
    static std::uint64_t enter(const QString& section);
    static void leave(std::uint64_t token);
};
