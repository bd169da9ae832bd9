#include "../src/stages.h"

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "qiro/tensor/parallel.h"

namespace qiro::chat {
namespace {

// Each stage's items run once, only after every item of the stage before
// and its `after` are done; an `after` runs once, on a stage without items
// too. On 1 and 8 threads, with shares and fixed claims, and from inside a
// chunk of the pool (the whole of it on that thread).
TEST(Stages, EachStageAfterTheOneBefore) {
  const int before = tensor::num_threads();
  const std::vector<std::pair<int64_t, bool>> shape = {{1000, true}, {7, false}, {0, true}, {3000, true}, {1, false}};
  for (int threads : {1, 8}) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads" << (nested ? ", inside a chunk" : ""));
      tensor::set_num_threads(threads);
      const size_t n = shape.size();
      std::vector<std::unique_ptr<std::atomic<int>[]>> hits;
      std::vector<std::atomic<int64_t>> done(n);
      std::vector<int> afters(n, 0);
      std::atomic<int> out_of_order{0};
      std::vector<Stage> stages(n);
      for (size_t s = 0; s < n; ++s) {
        hits.emplace_back(new std::atomic<int>[size_t(shape[s].first) + 1]());
        stages[s].items = shape[s].first;
        stages[s].grain = 16;
        stages[s].shares = shape[s].second;
        stages[s].run = [&, s](int64_t i0, int64_t i1) {
          if (s > 0 && (done[s - 1].load() != shape[s - 1].first || afters[s - 1] != 1)) ++out_of_order;
          for (int64_t i = i0; i < i1; ++i) ++hits[s][size_t(i)];
          done[s] += i1 - i0;
        };
        stages[s].after = [&, s] {
          if (done[s].load() != shape[s].first) ++out_of_order;
          ++afters[s];
          return true;
        };
      }
      bool ran = false;
      if (nested) {
        tensor::parallel_for(2, 1, [&](int64_t b, int64_t) {
          if (b == 0) ran = run_stages(stages);
        });
      } else {
        ran = run_stages(stages);
      }
      EXPECT_TRUE(ran);
      EXPECT_EQ(out_of_order.load(), 0);
      for (size_t s = 0; s < n; ++s) {
        EXPECT_EQ(afters[s], 1) << "stage " << s;
        int wrong = 0;
        for (int64_t i = 0; i < shape[s].first; ++i) wrong += hits[s][size_t(i)] != 1;
        EXPECT_EQ(wrong, 0) << "stage " << s;
      }
    }
  }
  tensor::set_num_threads(before);
}

// An `after` that answers false ends the run there: no later item or
// `after` runs, and run_stages answers false.
TEST(Stages, AFalseAfterSkipsTheRest) {
  const int before = tensor::num_threads();
  for (int threads : {1, 8}) {
    tensor::set_num_threads(threads);
    std::atomic<int> first{0}, later{0};
    int later_afters = 0;
    Stage stages[] = {
        {500, 8, true, [&](int64_t i0, int64_t i1) { first += int(i1 - i0); }, [] { return false; }},
        {500, 8, true, [&](int64_t, int64_t) { ++later; }, [&] { return ++later_afters > 0; }},
        {0, 1, false, nullptr, [&] { return ++later_afters > 0; }},
    };
    EXPECT_FALSE(run_stages(stages)) << threads;
    EXPECT_EQ(first.load(), 500);
    EXPECT_EQ(later.load(), 0);
    EXPECT_EQ(later_afters, 0);
  }
  tensor::set_num_threads(before);
}

}  // namespace
}  // namespace qiro::chat
