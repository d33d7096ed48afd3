// The object's worker threads: started with an image, joined when its pool
// is released or an error is raised. Jobs run on copies of the object whose
// error handler captures what they raise, so that the caller's handler only
// ever runs on the caller's thread, in the order one thread would have.
#include "frame/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <new>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"

namespace tessera {
namespace {

// More threads than this cannot help any image this library codes.
constexpr int32_t kMaxThreads = 256;
// Messages one thread keeps from the jobs of one run_parallel call. The
// stages that run in parallel raise at most a handful; what goes past this
// is dropped, never reordered.
constexpr int32_t kMaxMessages = 64;
constexpr uint32_t kNoJob = UINT32_MAX;

struct captured_message {
  uint32_t job;
  int32_t level;
  int32_t code;
  jpeg_message_params params;
};

// One thread's state. The view comes first, so that the handler
// callbacks, which receive the view, find their slot at the same address.
struct worker_slot {
  union {
    jpeg_compressor compressor;
    jpeg_decompressor decompressor;
  } view;
  jpeg_error_handler handler;
  std::jmp_buf exit;
  uint32_t current_job;
  uint32_t failed_job;  // the lowest job that raised an error, or kNoJob
  int32_t error_code;
  jpeg_message_params error_params;
  int32_t message_count;
  captured_message messages[kMaxMessages];
  worker_pool* pool;
  pthread_t thread;
  bool started;
};

}  // namespace

struct worker_pool {
  pthread_mutex_t lock;
  pthread_cond_t work_ready;
  pthread_cond_t work_done;
  // Written under the lock; read without it too, by threads that look for
  // a change a little while before they sleep on the conditions.
  std::atomic<uint64_t> generation;  // one more for every batch of jobs
  std::atomic<bool> stopping;
  std::atomic<int32_t> busy;  // workers still running jobs of the current batch
  bool in_flight;             // started and not yet finished
  parallel_job job;
  void* context;
  uint32_t count;
  std::atomic<uint32_t> next_job;
  std::atomic<uint32_t> first_failure;
  int32_t slot_count;  // the caller's slot 0 and one per started worker
  worker_slot* slots;
};

namespace {

worker_slot* slot_of(jpeg_object_header* view) { return reinterpret_cast<worker_slot*>(view); }

void capture_fatal(jpeg_object_header* view) {
  worker_slot* slot = slot_of(view);
  std::longjmp(slot->exit, 1);
}

void capture_message(jpeg_object_header* view, int32_t level) {
  worker_slot* slot = slot_of(view);
  if (level >= 0 && slot->handler.trace_depth < level) return;
  if (slot->message_count == kMaxMessages) return;
  captured_message& m = slot->messages[slot->message_count++];
  m.job = slot->current_job;
  m.level = level;
  m.code = slot->handler.message_code;
  m.params = slot->handler.message_params;
}

size_t record_size(const jpeg_object_header* obj) {
  return obj->is_decoder ? sizeof(jpeg_decompressor) : sizeof(jpeg_compressor);
}

// Makes the slot's view a current copy of the object, reporting to the slot.
void prepare_slot(jpeg_object_header* obj, worker_slot* slot) {
  std::memcpy(static_cast<void*>(&slot->view), obj, record_size(obj));
  slot->handler = *obj->error_handler;
  slot->handler.on_fatal = capture_fatal;
  slot->handler.on_message = capture_message;
  reinterpret_cast<jpeg_object_header*>(&slot->view)->error_handler = &slot->handler;
  slot->failed_job = kNoJob;
  slot->message_count = 0;
}

// Runs one job under the slot's exit; false when it raised an error.
bool run_guarded(worker_slot* slot, uint32_t index) {
  worker_pool* pool = slot->pool;
  slot->current_job = index;
  if (setjmp(slot->exit) != 0) return false;
  pool->job(reinterpret_cast<jpeg_object_header*>(&slot->view), pool->context, index);
  return true;
}

// Takes jobs until none is left. Jobs past an error are not needed: the
// error of the lowest failing job is what the caller raises.
void take_jobs(worker_slot* slot) {
  worker_pool* pool = slot->pool;
  for (;;) {
    const uint32_t index = pool->next_job.fetch_add(1, std::memory_order_relaxed);
    if (index >= pool->count || index > pool->first_failure.load(std::memory_order_relaxed)) return;
    if (!run_guarded(slot, index)) {
      const jpeg_error_handler& h = slot->handler;
      slot->failed_job = index;
      slot->error_code = h.message_code;
      slot->error_params = h.message_params;
      uint32_t seen = pool->first_failure.load(std::memory_order_relaxed);
      while (index < seen &&
             !pool->first_failure.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
      }
      return;
    }
  }
}

// Looks for a new batch (or the end) for a while, about 50 microseconds.
constexpr int32_t kSpins = 2000;

inline void pause_a_moment() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void await_change(const std::atomic<uint64_t>& generation, uint64_t seen,
                  const std::atomic<bool>& stopping) {
  for (int32_t spin = 0; spin < kSpins; spin++) {
    if (generation.load(std::memory_order_acquire) != seen ||
        stopping.load(std::memory_order_acquire))
      return;
    pause_a_moment();
  }
}

void* worker_main(void* arg) {
  auto* slot = static_cast<worker_slot*>(arg);
  worker_pool* pool = slot->pool;
  uint64_t seen = 0;
  pthread_mutex_lock(&pool->lock);
  for (;;) {
    while (pool->generation.load(std::memory_order_relaxed) == seen &&
           !pool->stopping.load(std::memory_order_relaxed)) {
      // Batches come a fraction of a millisecond apart: a worker that
      // looks out for the next one a little while, instead of sleeping
      // at once, is running on its own CPU when it comes (a woken thread
      // may be put on the caller's CPU and wait there for it).
      pthread_mutex_unlock(&pool->lock);
      await_change(pool->generation, seen, pool->stopping);
      pthread_mutex_lock(&pool->lock);
      if (pool->generation.load(std::memory_order_relaxed) != seen ||
          pool->stopping.load(std::memory_order_relaxed))
        break;
      pthread_cond_wait(&pool->work_ready, &pool->lock);
    }
    if (pool->stopping.load(std::memory_order_relaxed)) break;
    seen = pool->generation.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&pool->lock);
    take_jobs(slot);
    pthread_mutex_lock(&pool->lock);
    if (--pool->busy == 0) pthread_cond_signal(&pool->work_done);
  }
  pthread_mutex_unlock(&pool->lock);
  return nullptr;
}

// Hands the captured messages to the object's handler in job order, up to
// (not including) job `until`; each slot's list is already in job order.
void replay_messages(jpeg_object_header* obj, worker_pool* pool, uint32_t until) {
  int32_t next[kMaxThreads] = {};
  for (;;) {
    worker_slot* from = nullptr;
    for (int32_t s = 0; s < pool->slot_count; s++) {
      worker_slot* slot = &pool->slots[s];
      if (next[s] == slot->message_count) continue;
      if (from == nullptr ||
          slot->messages[next[s]].job < from->messages[next[from - pool->slots]].job)
        from = slot;
    }
    if (from == nullptr) return;
    const captured_message& m = from->messages[next[from - pool->slots]++];
    if (m.job >= until) continue;
    obj->error_handler->message_code = m.code;
    obj->error_handler->message_params = m.params;
    obj->error_handler->on_message(obj, m.level);
  }
}

// A thread costs tens of microseconds to start and join: the automatic
// setting gives each at least this many pixels (a millisecond or so of work).
constexpr uint64_t kPixelsPerThread = 256 * 1024;

int32_t threads_wanted(int32_t setting, uint64_t pixels) {
  int32_t wanted = setting;
  if (setting <= 0) {
    const uint64_t by_size = std::max<uint64_t>(pixels / kPixelsPerThread, 1);
    wanted = static_cast<int32_t>(std::min<uint64_t>(by_size, uint64_t(allowed_cpus())));
  }
  return std::min(wanted, kMaxThreads);
}

}  // namespace

int32_t allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

int32_t thread_setting(jpeg_object_header* obj) {
  const thread_state* state = thread_state_of(obj);
  return state == nullptr ? 1 : state->setting;
}

void start_workers(jpeg_object_header* obj, uint64_t pixels, size_t reserve) {
  thread_state* state = thread_state_of(obj);
  if (state == nullptr || state->pool != nullptr) return;
  const int32_t threads = threads_wanted(state->setting, pixels);
  if (threads <= 1) return;
  // Threads only speed an image up: where their records (and the stages'
  // band buffers they bring, a few times that) would not fit comfortably
  // beside what one thread still needs under the memory limit, the image
  // runs on one thread, so that a limit one thread fits under is never the
  // error of a threaded run.
  const size_t records = sizeof(worker_pool) + static_cast<size_t>(threads) * sizeof(worker_slot);
  if (allocator_bytes_beside(obj, reserve) / 8 < records) return;
  auto* pool = alloc_small<worker_pool>(obj, POOL_PER_IMAGE);
  auto* slots = alloc_large<worker_slot>(obj, POOL_PER_IMAGE, static_cast<size_t>(threads));
  pthread_mutex_init(&pool->lock, nullptr);
  pthread_cond_init(&pool->work_ready, nullptr);
  pthread_cond_init(&pool->work_done, nullptr);
  new (&pool->generation) std::atomic<uint64_t>(0);
  new (&pool->stopping) std::atomic<bool>(false);
  new (&pool->busy) std::atomic<int32_t>(0);
  pool->in_flight = false;
  pool->job = nullptr;
  pool->context = nullptr;
  pool->count = 0;
  new (&pool->next_job) std::atomic<uint32_t>(0);
  new (&pool->first_failure) std::atomic<uint32_t>(kNoJob);
  pool->slots = slots;
  pool->slot_count = 1;
  slots[0].pool = pool;
  slots[0].started = false;
  state->pool = pool;
  for (int32_t s = 1; s < threads; s++) {
    worker_slot* slot = &slots[pool->slot_count];
    slot->pool = pool;
    slot->started = pthread_create(&slot->thread, nullptr, worker_main, slot) == 0;
    if (!slot->started) break;
    pool->slot_count++;
  }
}

int32_t threads_planned(jpeg_object_header* obj, uint64_t pixels) {
  const thread_state* state = thread_state_of(obj);
  return state == nullptr ? 1 : threads_wanted(state->setting, pixels);
}

int32_t worker_threads(jpeg_object_header* obj) {
  const thread_state* state = thread_state_of(obj);
  return state == nullptr || state->pool == nullptr ? 1 : state->pool->slot_count;
}

void start_parallel(jpeg_object_header* obj, uint32_t count, parallel_job job, void* context) {
  const thread_state* state = thread_state_of(obj);
  worker_pool* pool = state == nullptr ? nullptr : state->pool;
  if (pool == nullptr || pool->slot_count == 1 || count <= 1 ||
      pool->stopping.load(std::memory_order_relaxed)) {
    for (uint32_t i = 0; i < count; i++) job(obj, context, i);
    return;
  }
  for (int32_t s = 0; s < pool->slot_count; s++) prepare_slot(obj, &pool->slots[s]);
  pthread_mutex_lock(&pool->lock);
  pool->job = job;
  pool->context = context;
  pool->count = count;
  pool->next_job.store(0, std::memory_order_relaxed);
  pool->first_failure.store(kNoJob, std::memory_order_relaxed);
  pool->busy.store(pool->slot_count - 1, std::memory_order_relaxed);
  pool->generation.fetch_add(1, std::memory_order_release);
  pool->in_flight = true;
  pthread_cond_broadcast(&pool->work_ready);
  pthread_mutex_unlock(&pool->lock);
}

void finish_parallel(jpeg_object_header* obj) {
  const thread_state* state = thread_state_of(obj);
  worker_pool* pool = state == nullptr ? nullptr : state->pool;
  if (pool == nullptr || !pool->in_flight) return;
  pool->in_flight = false;
  take_jobs(&pool->slots[0]);

  // The last jobs are usually a moment from done.
  for (int32_t spin = 0; spin < kSpins && pool->busy.load(std::memory_order_acquire) > 0; spin++)
    pause_a_moment();
  pthread_mutex_lock(&pool->lock);
  while (pool->busy.load(std::memory_order_relaxed) > 0)
    pthread_cond_wait(&pool->work_done, &pool->lock);
  pthread_mutex_unlock(&pool->lock);

  const uint32_t failed = pool->first_failure.load(std::memory_order_relaxed);
  replay_messages(obj, pool, failed);
  if (failed == kNoJob) return;
  for (int32_t s = 0; s < pool->slot_count; s++) {
    const worker_slot& slot = pool->slots[s];
    if (slot.failed_job != failed) continue;
    obj->error_handler->message_code = slot.error_code;
    obj->error_handler->message_params = slot.error_params;
    break;
  }
  fatal_current(obj);
}

void run_parallel(jpeg_object_header* obj, uint32_t count, parallel_job job, void* context) {
  start_parallel(obj, count, job, context);
  finish_parallel(obj);
}

void retire_workers(jpeg_object_header* obj) {
  const thread_state* state = thread_state_of(obj);
  worker_pool* pool = state == nullptr ? nullptr : state->pool;
  if (pool == nullptr || pool->in_flight) return;
  pthread_mutex_lock(&pool->lock);
  pool->stopping.store(true, std::memory_order_relaxed);
  pthread_cond_broadcast(&pool->work_ready);
  pthread_mutex_unlock(&pool->lock);
}

void stop_workers(jpeg_object_header* obj) {
  thread_state* state = thread_state_of(obj);
  if (state == nullptr || state->pool == nullptr) return;
  worker_pool* pool = state->pool;
  state->pool = nullptr;
  pthread_mutex_lock(&pool->lock);
  pool->stopping.store(true, std::memory_order_relaxed);
  pthread_cond_broadcast(&pool->work_ready);
  pthread_mutex_unlock(&pool->lock);
  for (int32_t s = 1; s < pool->slot_count; s++) pthread_join(pool->slots[s].thread, nullptr);
  pthread_cond_destroy(&pool->work_done);
  pthread_cond_destroy(&pool->work_ready);
  pthread_mutex_destroy(&pool->lock);
}

bool is_worker_view(const jpeg_object_header* obj) {
  return obj->error_handler != nullptr && obj->error_handler->on_fatal == capture_fatal;
}

}  // namespace tessera

extern "C" TESSERA_API void tessera_set_threads(jpeg_object_header* obj, int threads) {
  using namespace tessera;
  TESSERA_API_GUARD(obj);
  if (obj->is_decoder)
    require_state(obj, {DEC_IDLE, DEC_IN_HEADER, DEC_HEADER_READY});
  else
    require_state(obj, {COMP_IDLE});
  thread_state_of(obj)->setting = threads < 0 ? 0 : threads;
}
