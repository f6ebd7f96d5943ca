#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "media/budget/limits.h"
#include "media/budget/pixels.h"

namespace {

using budget::Lease;
using budget::Pixels;

// Polls until `ok` holds (bounded); the waiting threads have no other signal.
bool Eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 2000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok();
}

TEST(Pixels, GrantsRefusesTheImpossibleAndReleases) {
  Pixels px(100);
  Lease a, b;
  ASSERT_FALSE(px.Acquire(base::Context::Background(), 60, &a));
  ASSERT_FALSE(px.Acquire(base::Context::Background(), 40, &b));
  EXPECT_EQ(px.Stats().in_use, 100);
  auto err = px.Acquire(base::Context::Background(), 101, &b);
  EXPECT_EQ(err.message(), "a picture of 101 pixels is larger than the whole pixel budget (100 pixels)");
  EXPECT_TRUE(err.Is(budget::ErrPixelBudget()));
  EXPECT_EQ(b.count(), 40);  // a refusal leaves the lease alone
  a.Release();
  Lease moved = std::move(b);
  EXPECT_EQ(px.Stats().in_use, 40);
  moved = Lease();
  auto s = px.Stats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.peak, 100);
  EXPECT_EQ(s.granted, 2);
  EXPECT_EQ(s.refused, 1);
}

TEST(Pixels, WaitersAreServedInArrivalOrderAndLeaveWhenCancelled) {
  Pixels px(100);
  Lease held;
  ASSERT_FALSE(px.Acquire(base::Context::Background(), 90, &held));
  // A large request first, then a small one that would fit now: the small
  // one must not overtake (or the large one could starve). Once the large
  // one is served the small one no longer fits beside it, so the order in
  // which they are served is the order they record.
  std::vector<int> order;
  std::mutex mu;
  auto take = [&](int id, int64_t n, const base::Context& ctx, base::Error* err) {
    Lease l;
    *err = px.Acquire(ctx, n, &l);
    std::lock_guard lk(mu);
    if (!*err) order.push_back(id);
  };
  auto [gone_ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error e_big, e_gone, e_small;
  std::thread big(take, 1, 95, base::Context::Background(), &e_big);
  ASSERT_TRUE(Eventually([&] { return px.Stats().waiting == 1; }));
  std::thread gone(take, 2, 50, gone_ctx, &e_gone);
  ASSERT_TRUE(Eventually([&] { return px.Stats().waiting == 2; }));
  std::thread small(take, 3, 10, base::Context::Background(), &e_small);
  ASSERT_TRUE(Eventually([&] { return px.Stats().waiting == 3; }));
  cancel();  // the client of the middle waiter leaves
  gone.join();
  EXPECT_EQ(e_gone.message(), "cancelled while waiting for the pixel budget");
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty());
  }
  held.Release();
  big.join();
  small.join();
  EXPECT_FALSE(e_big) << e_big.message();
  EXPECT_FALSE(e_small) << e_small.message();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(px.Stats().in_use, 0);
  EXPECT_LE(px.Stats().peak, 100);
}

TEST(Pixels, ManyThreadsNeverExceedTheTotal) {
  Pixels px(1000);
  std::atomic<int64_t> held{0}, most{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Lease l;
        ASSERT_FALSE(px.Acquire(base::Context::Background(), 100 + 97 * ((t + i) % 9), &l));
        int64_t now = held += l.count();
        for (int64_t m = most; now > m && !most.compare_exchange_weak(m, now);) {}
        held -= l.count();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), 1000);
  EXPECT_EQ(px.Stats().in_use, 0);
}

TEST(Limits, FollowFreeMemoryWithinBoundsAndTakeOverrides) {
  constexpr int64_t kMi = int64_t(1) << 20;
  struct Case {
    uint64_t free_bytes;
    int64_t pixels, pages, input;
  } cases[] = {
      {0, 32 * kMi, 200, 4 * kMi},                                    // unreadable: the smallest
      {uint64_t(8) << 30, 256 * kMi, 1024, 64 * kMi},                 // 8 GiB free
      {uint64_t(1) << 40, 1024 * kMi, 2000, 64 * kMi},                // capped
  };
  for (const auto& c : cases) {
    auto l = budget::LimitsForFreeMemory(c.free_bytes);
    EXPECT_EQ(l.pixels, c.pixels) << c.free_bytes;
    EXPECT_EQ(l.pdf_pages, c.pages) << c.free_bytes;
    EXPECT_EQ(l.input_bytes, c.input) << c.free_bytes;
  }
  static std::map<std::string, const char*> env;
  env = {{"ZARU_PIXEL_BUDGET", "1234"}, {"ZARU_PDF_PAGES", "-5"}, {"ZARU_INPUT_BYTES", "12x"}};
  auto l = budget::WithOverrides(budget::LimitsForFreeMemory(0), [](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second;
  });
  EXPECT_EQ(l.pixels, 1234);
  EXPECT_EQ(l.pdf_pages, 200);  // not a positive integer: the default stays
  EXPECT_EQ(l.input_bytes, 4 * kMi);
}

}  // namespace
