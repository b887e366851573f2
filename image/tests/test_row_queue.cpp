// The queue between a load and a save on two threads: every row comes
// through once, in order and whole, the producer never gets more than the
// ring's rows ahead, and each side can end the other: close lets a waiting
// consumer go once the rows are taken, cancel lets a waiting producer go.
// Keeping all (a build without threads), the consumer comes after the
// producer on one thread and nothing waits. Labelled threads as well, so
// that ThreadSanitizer runs it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "RowQueue.h"

namespace {

void fillRow(uint8_t* row, size_t bytes, uint64_t index)
{
    for (size_t i = 0; i < bytes; ++i) row[i] = uint8_t(index * 31 + i);
}

bool rowIs(const uint8_t* row, size_t bytes, uint64_t index)
{
    for (size_t i = 0; i < bytes; ++i)
        if (row[i] != uint8_t(index * 31 + i)) return false;
    return true;
}

TEST(RowQueue, EveryRowComesOnceInOrderAndTheProducerStaysWithinTheRing)
{
    struct Case {
        size_t rowBytes, budget, capacity;
    };
    // The ring's rows: the budget's worth, never fewer than 2 nor more than 1024.
    const Case cases[] = {{1000, 10000, 10}, {4096, 100, 2}, {0, 100, 2}, {1, 1 << 20, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rowBytes) + "-byte rows");
        RowQueue queue(c.rowBytes, c.budget);
        const uint64_t rows = 5000;
        std::atomic<uint64_t> committed{0};
        std::thread producer([&] {
            for (uint64_t r = 0; r < rows; ++r) {
                uint8_t* slot = queue.next();
                if (slot == nullptr) return;
                fillRow(slot, c.rowBytes, r);
                queue.commit();
                committed.store(r + 1);
            }
            queue.close();
        });
        uint64_t taken = 0, wrong = 0, ahead = 0;
        while (const uint8_t* row = queue.front()) {
            // Row `taken` not yet popped: the producer has filled at most
            // the ring's other slots.
            if (committed.load() > taken + c.capacity) ++ahead;
            if (!rowIs(row, c.rowBytes, taken)) ++wrong;
            queue.pop();
            ++taken;
        }
        producer.join();
        EXPECT_EQ(taken, rows);
        EXPECT_EQ(wrong, 0u) << "rows overwritten or out of order";
        EXPECT_EQ(ahead, 0u) << "the producer ran past the ring";
        EXPECT_EQ(queue.front(), nullptr) << "a closed, empty queue stays empty";
    }
}

TEST(RowQueue, CloseLetsAWaitingConsumerGoAfterTheLastRow)
{
    RowQueue queue(8, 64);
    uint8_t* slot = queue.next();
    ASSERT_NE(slot, nullptr);
    fillRow(slot, 8, 0);
    queue.commit();
    std::vector<bool> got;
    std::thread consumer([&] {
        while (const uint8_t* row = queue.front()) {
            got.push_back(rowIs(row, 8, got.size()));
            queue.pop();
        }
    });
    // The consumer takes row 0 and waits; close ends its wait, not the row.
    queue.close();
    consumer.join();
    EXPECT_EQ(got, std::vector<bool>{true});
}

TEST(RowQueue, CancelLetsABlockedProducerGo)
{
    RowQueue queue(16, 32);  // two rows
    std::atomic<int> filled{0};
    std::atomic<bool> released{false};
    std::thread producer([&] {
        // The third slot waits for a pop that never comes.
        while (uint8_t* slot = queue.next()) {
            fillRow(slot, 16, uint64_t(filled.load()));
            queue.commit();
            ++filled;
        }
        released = true;
    });
    // The consumer looks at the first row, lets the ring fill, then gives up.
    ASSERT_NE(queue.front(), nullptr);
    while (filled.load() < 2) std::this_thread::yield();
    queue.cancel();
    producer.join();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(filled.load(), 2) << "the ring holds two rows";
    EXPECT_EQ(queue.next(), nullptr) << "a cancelled queue takes no more rows";
}

// Without threads the save runs once every row is made: the queue holds
// them all, across the blocks it takes as they come, and never waits.
TEST(RowQueue, KeepingAllHoldsEveryRowAndNeverWaits)
{
    for (const size_t rowBytes : {size_t(0), size_t(3), size_t(300000), size_t(1) << 20}) {
        SCOPED_TRACE(std::to_string(rowBytes) + "-byte rows");
        const auto queue = RowQueue::keepingAll(rowBytes);
        // More rows than a ring ever holds, and several blocks of them.
        const uint64_t rows = rowBytes > 1000 ? 9 : 5000;
        EXPECT_EQ(queue->front(), nullptr) << "no row made yet: nothing, and no wait";
        for (uint64_t r = 0; r < rows; ++r) {
            uint8_t* slot = queue->next();
            ASSERT_NE(slot, nullptr);
            fillRow(slot, rowBytes, r);
            queue->commit();
        }
        queue->close();
        uint64_t taken = 0, wrong = 0;
        while (const uint8_t* row = queue->front()) {
            if (!rowIs(row, rowBytes, taken)) ++wrong;
            queue->pop();
            ++taken;
        }
        EXPECT_EQ(taken, rows);
        EXPECT_EQ(wrong, 0u) << "rows overwritten or out of order";
        EXPECT_FALSE(queue->exhausted());
        queue->cancel();
        EXPECT_EQ(queue->next(), nullptr) << "a cancelled queue takes no more rows";
    }
}

}  // namespace
