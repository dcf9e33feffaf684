// The descriptor budget: its size for a limit, and places taken from many threads at once.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/budget.h"

namespace {

TEST(DescriptorBudget, SizeForTheLimit) {
  const std::pair<rlim_t, size_t> cases[] = {
      {0, 0},       {64, 16},       {1024, 256},    {4095, 1023},    {4096, 1024},
      {8192, 5120}, {20000, 16928}, {35840, 32768}, {524288, 32768}, {RLIM_INFINITY, 32768},
  };
  for (const auto& [limit, want] : cases) EXPECT_EQ(core::descriptorBudgetFor(limit), want) << "limit " << limit;
}

TEST(DescriptorBudget, EveryPlaceOnceAcrossThreads) {
  const size_t size = core::descriptorBudget();
  ASSERT_GT(size, 0u);
  std::mutex mu;
  std::vector<core::BudgetToken> held;
  std::vector<std::string> refusals;
  std::vector<std::thread> takers;
  for (int i = 0; i < 8; ++i)
    takers.emplace_back([&] {
      for (;;) {
        auto t = core::takeDescriptors();
        std::lock_guard lock(mu);
        if (!t) {
          refusals.push_back(t.error().text());
          return;
        }
        held.push_back(std::move(*t));
      }
    });
  for (auto& t : takers) t.join();
  EXPECT_EQ(held.size(), size);
  EXPECT_EQ(core::descriptorsTaken(), size);
  ASSERT_EQ(refusals.size(), 8u);
  for (const auto& r : refusals) EXPECT_EQ(r, "demasiados archivos y conexiones abiertos");

  // A token moved on keeps its one place; released or destroyed, it gives it back once.
  core::BudgetToken moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(core::descriptorsTaken(), size);
  EXPECT_FALSE(core::takeDescriptors());
  moved.release();
  moved.release();
  EXPECT_EQ(core::descriptorsTaken(), size - 1);
  // Several places come all at once or not at all.
  EXPECT_FALSE(core::takeDescriptors(2));
  EXPECT_EQ(core::descriptorsTaken(), size - 1);
  auto again = core::takeDescriptors();
  EXPECT_TRUE(again && *again);
  held.clear();
  auto pair = core::takeDescriptors(2);
  EXPECT_TRUE(pair && *pair);
  again->release();
  EXPECT_EQ(core::descriptorsTaken(), 2u);
  pair->release();
  EXPECT_EQ(core::descriptorsTaken(), 0u);
}

}  // namespace
