#include "storage/cipher_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

// Every part runs exactly once whoever runs it, the call returns only when all are done, a part
// that throws does not stop the others and its exception reaches the caller, and callers on
// several threads at once each get their own parts.
TEST(CipherWorkers, RunsEveryPartOnceAndRethrows)
{
    CipherWorkers& workers = CipherWorkers::instance();
    for (std::size_t parts : {0u, 1u, 2u, 4u, 9u, 33u}) {
        std::vector<std::atomic<int>> runs(parts);
        workers.run(parts, [&](std::size_t part) { runs[part].fetch_add(1); });
        for (std::size_t i = 0; i < parts; ++i)
            EXPECT_EQ(runs[i].load(), 1) << parts << " parts, part " << i;
    }

    std::vector<std::atomic<int>> runs(6);
    EXPECT_THROW(workers.run(6,
                             [&](std::size_t part) {
                                 runs[part].fetch_add(1);
                                 if (part == 3)
                                     throw std::runtime_error("part failed");
                             }),
                 std::runtime_error);
    for (auto& r : runs)
        EXPECT_EQ(r.load(), 1);

    std::atomic<int> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                std::atomic<int> mine{0};
                workers.run(5, [&](std::size_t) {
                    mine.fetch_add(1);
                    total.fetch_add(1);
                });
                EXPECT_EQ(mine.load(), 5);
            }
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(total.load(), 6 * 200 * 5);
}
