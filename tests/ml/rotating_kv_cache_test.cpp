// The rotating cache keeps a sliding window; attention over what it returns
// matches attention over the whole history limited to the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "array_testing.h"
#include "mlx/fast.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "ml/kv_cache.h"
#include "ml/rotating_kv_cache.h"
#include "ml/runtime.h"

namespace mirel::ml {
namespace {

using namespace mirel::ml::testing;

class RotatingKVCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { useCpuDevice(); }
};

// [1, 1, n, 1] keys whose value is their position.
mx::array positions(int first, int n) {
  return mx::reshape(mx::astype(mx::arange(first, first + n), mx::float32), {1, 1, n, 1});
}

std::vector<int> asInts(const mx::array& a) {
  std::vector<int> out;
  for (double d : values(a)) out.push_back(static_cast<int>(d));
  return out;
}

std::vector<int> range(int first, int last) {  // first ... last
  std::vector<int> r;
  for (int p = first; p <= last; ++p) r.push_back(p);
  return r;
}

TEST_F(RotatingKVCacheTest, SingleUpdatesKeepTheNewestWindow) {
  struct Case {
    int keep;
    std::vector<int> heldAfter20;
  } cases[] = {{0, range(12, 19)}, {2, {0, 1, 14, 15, 16, 17, 18, 19}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("keep " + std::to_string(c.keep));
    RotatingKVCache cache(8, c.keep, 3);
    for (int p = 0; p < 20; ++p) {
      auto [k, v] = cache.updateAndFetch(positions(p, 1), positions(p, 1));
      ASSERT_EQ(cache.offset(), p + 1);
      const std::vector<int> held = asInts(k);
      ASSERT_EQ(held.size(), static_cast<std::size_t>(std::min(p + 1, 8)));
      if (p < 8) EXPECT_EQ(held, range(0, p)) << "before the window fills, in time order";
      EXPECT_EQ(asInts(v), held);
    }
    EXPECT_EQ(cache.offset(), 20);
    EXPECT_EQ(cache.size(), 8);
    auto [k, v] = cache.updateAndFetch(positions(20, 1), positions(20, 1));
    std::vector<int> held = asInts(k);
    std::sort(held.begin(), held.end());
    std::vector<int> want = c.heldAfter20;
    want.erase(want.begin() + c.keep);  // the oldest evictable one makes room for 20
    want.push_back(20);
    EXPECT_EQ(held, want);
  }
}

TEST_F(RotatingKVCacheTest, MultiPositionUpdateAfterAWrapIsInTimeOrder) {
  struct Case {
    int before, length;
    std::vector<int> returned, heldAfter;
  } cases[] = {
      {10, 5, range(3, 14), range(7, 14)},  // wrapped storage, then 5 at once
      {3, 5, range(0, 7), range(0, 7)},     // not yet full
      {0, 12, range(0, 11), range(4, 11)},  // more than the window at once
      {8, 1, range(0, 8), range(1, 8)},     // exactly full, then one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.length));
    RotatingKVCache cache(8);
    for (int p = 0; p < c.before; ++p) cache.updateAndFetch(positions(p, 1), positions(p, 1));
    auto [k, v] = cache.updateAndFetch(positions(c.before, c.length), positions(c.before, c.length));
    if (c.length > 1 || c.before == 0) EXPECT_EQ(asInts(k), c.returned);
    EXPECT_EQ(cache.offset(), c.before + c.length);
    // What is held afterwards: one more single update shows it.
    auto [next, nv] = cache.updateAndFetch(positions(c.before + c.length, 1), positions(c.before + c.length, 1));
    std::vector<int> held = asInts(next);
    std::sort(held.begin(), held.end());
    std::vector<int> want(c.heldAfter.begin() + 1, c.heldAfter.end());
    if (c.heldAfter.size() < 8) want.insert(want.begin(), c.heldAfter.front());
    want.push_back(c.before + c.length);
    EXPECT_EQ(held, want);
  }
}

// Four query heads over two key/value heads, keys and values random per
// position: a 5-position update after a wrap, masked by the window, attends
// exactly as 5 single updates do.
TEST_F(RotatingKVCacheTest, MultiPositionUpdateEqualsOneByOne) {
  const int window = 8, dims = 4, total = 15, first = 10;
  auto q = floats(randomValues(4 * total * dims, 1), {1, 4, total, dims});
  auto k = floats(randomValues(2 * total * dims, 2), {1, 2, total, dims});
  auto v = floats(randomValues(2 * total * dims, 3), {1, 2, total, dims});
  auto at = [](const mx::array& a, int begin, int end) {
    return mx::slice(a, {0, 0, begin, 0}, {1, a.shape(1), end, dims});
  };
  RotatingKVCache single(window), batched(window);
  for (int p = 0; p < first; ++p) {
    single.updateAndFetch(at(k, p, p + 1), at(v, p, p + 1));
    batched.updateAndFetch(at(k, p, p + 1), at(v, p, p + 1));
  }
  std::vector<mx::array> oneByOne;
  for (int p = first; p < total; ++p) {
    auto [ks, vs] = single.updateAndFetch(at(k, p, p + 1), at(v, p, p + 1));
    oneByOne.push_back(mx::fast::scaled_dot_product_attention(at(q, p, p + 1), ks, vs, 0.5f));
  }
  auto [kb, vb] = batched.updateAndFetch(at(k, first, total), at(v, first, total));
  ASSERT_EQ(kb.shape(2), window - 1 + total - first);
  const mx::array together = mx::fast::scaled_dot_product_attention(
      at(q, first, total), kb, vb, 0.5f, "", slidingWindowMask(total - first, kb.shape(2), window));
  auto d = compare(values(together), values(mx::concatenate(oneByOne, 2)));
  EXPECT_LT(d.worst, 1e-6) << "at " << d.at;
  EXPECT_EQ(batched.offset(), single.offset());
}

// A streaming encoder's chunks: runs of a few positions, many times over,
// through the in-place appends and the moves to the front of a fresh buffer,
// then single updates and chunks again. Every update returns the window
// before its first position and its own positions, in time order, and the
// arrays a caller still holds from earlier updates keep their values.
TEST_F(RotatingKVCacheTest, RepeatedChunksReturnTheWindowInTimeOrder) {
  struct Case {
    int window, step;
    std::vector<int> chunks;  // 1: a single update
  } cases[] = {
      {8, 3, {3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2, 4}},
      {10, 4, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
      {6, 2, {2, 5, 1, 5, 2, 2, 2, 1, 5, 5, 5, 5, 1, 1}},
      {5, 8, {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window) + ", step " + std::to_string(c.step));
    RotatingKVCache cache(c.window, 0, c.step);
    std::vector<std::pair<mx::array, std::vector<int>>> returned;
    int next = 0;
    for (int n : c.chunks) {
      auto [k, v] = cache.updateAndFetch(positions(next, n), positions(next, n));
      next += n;
      const std::vector<int> held = asInts(k);
      ASSERT_EQ(asInts(v), held);
      if (n == 1 && next > c.window) {
        std::vector<int> sorted = held;  // a full window's single update: storage order
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, range(next - c.window, next - 1)) << "after " << next;
      } else {
        const int first = n == 1 ? std::max(0, next - c.window) : std::max(0, next - n - (c.window - 1));
        EXPECT_EQ(held, range(first, next - 1)) << "after " << next;
      }
      EXPECT_EQ(cache.size(), std::min(next, c.window));
      returned.emplace_back(k, held);
    }
    for (const auto& [k, held] : returned) EXPECT_EQ(asInts(k), held) << "an earlier update's keys changed";
    EXPECT_EQ(cache.offset(), next);
  }
}

TEST_F(RotatingKVCacheTest, RefusesUnusableSettings) {
  struct Case {
    int maxSize, keep, step;
  } cases[] = {{0, 0, 256}, {8, 8, 256}, {8, -1, 256}, {8, 0, 0}};
  for (auto c : cases) EXPECT_THROW(RotatingKVCache(c.maxSize, c.keep, c.step), std::invalid_argument);
}

TEST_F(RotatingKVCacheTest, SlidingWindowMaskSeesTheWindowUpToEachPosition) {
  // Three queries, the newest of six keys, window 3: query 0 is key 3.
  std::vector<double> want = {0, 1, 1, 1, 0, 0,  //
                              0, 0, 1, 1, 1, 0,  //
                              0, 0, 0, 1, 1, 1};
  mx::array mask = slidingWindowMask(3, 6, 3);
  ASSERT_EQ(mask.shape(), (mx::Shape{3, 6}));
  EXPECT_EQ(values(mask), want);
  // A window past the history is the plain causal mask.
  EXPECT_EQ(values(slidingWindowMask(2, 5, 100)), values(causalMask(2, 3)));
}

}  // namespace
}  // namespace mirel::ml
