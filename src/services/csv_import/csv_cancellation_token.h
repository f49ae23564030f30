#pragma once

#include <atomic>
#include <memory>

// A cooperative stop flag shared by the screen that starts an import operation and
// the operation itself. Copies share one flag, so the screen keeps a copy and the
// pipeline stages keep theirs; the operation may run on a worker thread while the
// screen sets the flag. Once set it stays set: a new operation gets a new token.
class CsvCancellationToken {
public:
    CsvCancellationToken();

    bool isCancelled() const noexcept { return _flag->load(std::memory_order_acquire); }
    void cancel() noexcept { _flag->store(true, std::memory_order_release); }
    // Throws CsvImportCancelled when the flag is set.
    void throwIfCancelled() const;

private:
    std::shared_ptr<std::atomic<bool>> _flag;
};
