// The tensor library's thread pool and its fixed partition of work.
//
// Work is always cut into chunks whose bounds depend only on the problem
// (never on the number of threads); threads take whole chunks. A kernel that
// computes each output inside one chunk in a fixed order therefore gives the
// same bits on 1, 2 or 8 threads.
#pragma once

#include <cstdint>
#include <functional>

namespace qiro::tensor {

// Number of threads that run kernels (the calling thread included). Starts
// at the number of cores the process may run on (its affinity mask, else
// the online cores), at most 64. Setting it waits for running
// kernels to finish; n < 1 means 1. Thread-safe.
void set_num_threads(int n);
int num_threads();

// Calls fn(begin, end) for the chunks [0, grain), [grain, 2·grain), … of
// [0, count) on the pool, and returns when every chunk is done. The calling
// thread takes chunks too. A call made from inside a chunk runs its chunks
// serially on that thread. fn must not throw. grain < 1 means 1.
void parallel_for(int64_t count, int64_t grain,
                  const std::function<void(int64_t begin, int64_t end)>& fn);

// Calls fn(begin, end) for ranges that together cover [0, count) once, on
// the pool, and returns when all are done. Unlike parallel_for, the ranges
// depend on the number of threads and on timing: each thread claims a share
// of what is left (large at first, shrinking toward the end, so that the
// threads finish together), every range but the last a multiple of `grain`
// items long and at least `grain`. Only for work whose results do not
// depend on how the items are grouped, such as rows of a product each
// computed alone. A call made from inside a chunk runs [0, count) at once
// on that thread. fn must not throw. grain < 1 means 1.
void parallel_for_shares(int64_t count, int64_t grain,
                         const std::function<void(int64_t begin, int64_t end)>& fn);

// A grain that gives about `target_chunks` chunks for `count` items, rounded
// up to a multiple of `multiple`; depends only on its arguments.
int64_t grain_for(int64_t count, int64_t target_chunks = 64, int64_t multiple = 1);

}  // namespace qiro::tensor
