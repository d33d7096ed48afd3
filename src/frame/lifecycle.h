// Creation, abort and destruction shared by both objects. The decoder and
// encoder front ends call init_object and then add their own modules.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "tessera/tessera.h"

namespace tessera {

// Steps common to both create calls: version and size checks, clearing the
// record (keeping error_handler and user_context), is_decoder, allocator.
// Returns false when an error left the object uncreated (a caller's on_fatal
// returned after a size mismatch, or the allocator could not be made); the
// create call must then stop.
bool init_object(jpeg_object_header* obj, int32_t version, size_t record_size,
                 size_t library_size, bool is_decoder);

// The guard at the top of every API call on an object. A failed object
// (its on_fatal returned) or one without an allocator refuses the call. The
// outermost guarded call in progress provides the jump target that a
// returning on_fatal leaves by; calls the library makes to its own API
// inside it find the target set and leave it alone. The guard owns nothing:
// if a caller's handler jumps past it, fatal_current has already cleared
// the target, and a target left by a caller's other jumps is recognised as
// stale by its frame address (a live outer call is higher on the stack).
class api_guard {
 public:
  explicit api_guard(jpeg_object_header* obj) : obj_(obj) {
    fatal_exit_state* state = fatal_exit_of(obj);
    if (state == nullptr || state->failed) {
      refused_ = true;
      return;
    }
    const auto here = reinterpret_cast<uintptr_t>(this);
    if (state->exit == nullptr || state->frame <= here) {
      state->exit = &exit;
      state->frame = here;
      installed_ = true;
    }
  }
  ~api_guard() {
    if (!installed_) return;
    fatal_exit_state* state = fatal_exit_of(obj_);
    if (state != nullptr && state->exit == &exit) {
      state->exit = nullptr;
      state->frame = 0;
    }
  }
  api_guard(const api_guard&) = delete;
  api_guard& operator=(const api_guard&) = delete;

  bool refused() const { return refused_; }
  bool installed() const { return installed_; }

  std::jmp_buf exit;

 private:
  jpeg_object_header* obj_;
  bool refused_ = false;
  bool installed_ = false;
};

}  // namespace tessera

// One line at the top of an API call: returns the given value (nothing for
// a void call) at once on a failed object, and again if a returning on_fatal
// ends the call.
#define TESSERA_API_GUARD(obj, ...)                                    \
  ::tessera::api_guard tessera_api_guard_(::tessera::header_of(obj)); \
  if (tessera_api_guard_.refused()) return __VA_ARGS__;               \
  if (tessera_api_guard_.installed())                                 \
    if (setjmp(tessera_api_guard_.exit) != 0) return __VA_ARGS__
