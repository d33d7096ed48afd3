// The object's worker threads: the one place that knows how many threads
// an image runs on. A stage splits its work into numbered jobs and hands
// them to run_parallel; it never learns how many threads take them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// The tessera_set_threads setting of the object (1 when never set).
int32_t thread_setting(jpeg_object_header* obj);

// Starts the workers of an image of `pixels` pixels when the setting asks
// for more than one thread: their records come from POOL_PER_IMAGE
// (counted against memory_limit like any other), and they live until
// stop_workers, which releasing that pool runs (finish, abort, destroy) and
// so does every fatal error. The automatic setting (0) starts no more
// threads than the image has work for; a thread the system refuses to
// create is done without: the output is the same on any number of threads.
// `reserve` is what one thread may still need from here on: the records
// leave room for it under the limit, or no worker starts.
void start_workers(jpeg_object_header* obj, uint64_t pixels, size_t reserve = 0);

// The threads start_workers would run an image of `pixels` pixels on (it
// may start fewer), so that a stage can tell beforehand whether threads
// would help it at all.
int32_t threads_planned(jpeg_object_header* obj, uint64_t pixels);

// Threads that take jobs, the caller's included: 1 when no worker runs.
int32_t worker_threads(jpeg_object_header* obj);

// One job: `view` is the object to use inside the job (the object itself
// on one thread, a copy with an error handler of its own on a worker), and
// `index` says which of the jobs this is.
using parallel_job = void (*)(jpeg_object_header* view, void* context, uint32_t index);

// Runs job(…, 0) to job(…, count - 1) and returns when all are done. The
// caller takes jobs too. A job may raise errors and warnings through its
// view as usual: the warnings reach the object's handler afterwards in job
// order, and the error of the lowest failing job is raised on the caller's
// thread, with the warnings of the jobs before it, so the object reports
// exactly what running the jobs in order on one thread would have.
// Jobs must not allocate, and must write disjoint memory.
void run_parallel(jpeg_object_header* obj, uint32_t count, parallel_job job, void* context);

// run_parallel in two halves, so that the caller's thread can do other
// work on the object while the workers run the jobs (work the jobs must not
// touch): start_parallel hands the jobs to the workers and returns at once
// (without workers it runs them all itself); finish_parallel takes the jobs
// still waiting, waits for all and reports as run_parallel does. An error
// raised on the caller's thread in between is safe: the workers finish the
// started jobs and are joined before the error leaves.
void start_parallel(jpeg_object_header* obj, uint32_t count, parallel_job job, void* context);
void finish_parallel(jpeg_object_header* obj);

// Lets the workers end once a stage knows the image needs them no more
// (they are joined by stop_workers as ever, by then without waiting):
// later jobs run on the caller's thread, with the same results.
void retire_workers(jpeg_object_header* obj);

// Joins the workers (nothing when none run).
void stop_workers(jpeg_object_header* obj);

// Whether a fatal error raised on `obj` belongs to a job on a worker's view
// (it is then captured there instead of reaching the caller's handler).
bool is_worker_view(const jpeg_object_header* obj);

// CPUs the process may run on (its affinity mask), at least 1.
int32_t allowed_cpus();

}  // namespace tessera
