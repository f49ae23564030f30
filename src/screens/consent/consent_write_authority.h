#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// The write-authority callback the consent screens hand to every ledger write and filing: the
// hub's own check on the UI thread, and on any thread the database binding the hub was opened
// on (same handle, same read-binding generation, no tenant rebinding under way). A negative
// answer is final. Thread-safe: the stores ask it inside their transactions.
class ConsentWriteAuthority {
public:
    struct Binding {
        std::uintptr_t handle = 0;
        std::uint64_t generation = 0;
        bool operator==(const Binding&) const = default;
    };

    ConsentWriteAuthority(std::function<bool()> uiCheck, std::function<Binding()> binding, std::function<bool()> rebinding);

    // The callback; the object lives as long as any copy of it.
    static std::function<bool()> make(std::function<bool()> uiCheck, std::function<Binding()> binding,
                                      std::function<bool()> rebinding);

    bool operator()() const;

private:
    std::function<bool()> _uiCheck;
    std::function<Binding()> _binding;
    std::function<bool()> _rebinding;
    Binding _opened;
    mutable std::atomic<bool> _revoked{false};
};
