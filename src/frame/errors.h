// Raising messages: the one place that fills the error handler's code and
// parameters and calls its operations. Every module reports through these.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "frame/message_table.h"
#include "tessera/tessera.h"

namespace tessera {

enum class msg : int32_t {
#define TESSERA_MESSAGE_NAME(code, name, text) name = code,
  TESSERA_MESSAGES(TESSERA_MESSAGE_NAME)
#undef TESSERA_MESSAGE_NAME
};

inline constexpr int32_t kLastMessageCode = 144;

// Both objects begin with the header fields, so either may be viewed as one.
inline jpeg_object_header* header_of(jpeg_object_header* obj) { return obj; }
inline jpeg_object_header* header_of(jpeg_compressor* obj) {
  return reinterpret_cast<jpeg_object_header*>(obj);
}
inline jpeg_object_header* header_of(jpeg_decompressor* obj) {
  return reinterpret_cast<jpeg_object_header*>(obj);
}
inline jpeg_object_header* header_of(const jpeg_decompressor* obj) {
  return reinterpret_cast<jpeg_object_header*>(const_cast<jpeg_decompressor*>(obj));
}
inline jpeg_object_header* header_of(const jpeg_compressor* obj) {
  return reinterpret_cast<jpeg_object_header*>(const_cast<jpeg_compressor*>(obj));
}

// Stores the code and up to eight int parameters in the handler.
void set_message(jpeg_object_header* obj, msg code, std::initializer_list<int32_t> params);
// Stores the code and one string parameter (cut to 79 characters).
void set_message_text(jpeg_object_header* obj, msg code, const char* text);

// Fatal: calls on_fatal, which is not expected to return. If a caller's
// handler does return, the object is marked failed and control leaves the
// API call in progress at once (see api_guard in frame/lifecycle.h); outside
// any guarded call (the create calls) the caller continues.
void fatal_current(jpeg_object_header* obj);

template <class Obj, class... P>
void raise_error(Obj* obj, msg code, P... params) {
  static_assert(sizeof...(P) <= 8, "at most eight message parameters");
  jpeg_object_header* h = header_of(obj);
  set_message(h, code, {static_cast<int32_t>(params)...});
  fatal_current(h);
}

template <class Obj>
void raise_error_text(Obj* obj, msg code, const char* text) {
  jpeg_object_header* h = header_of(obj);
  set_message_text(h, code, text);
  fatal_current(h);
}

// Refuses a null pointer an API call cannot do without: message 132 with
// `what` (at most 79 characters) naming it. True when it is there.
template <class Obj>
bool require_argument(Obj* obj, bool present, const char* what) {
  if (!present) raise_error_text(obj, msg::missing_argument, what);
  return present;
}

template <class Obj, class... P>
void warn(Obj* obj, msg code, P... params) {
  static_assert(sizeof...(P) <= 8, "at most eight message parameters");
  jpeg_object_header* h = header_of(obj);
  set_message(h, code, {static_cast<int32_t>(params)...});
  h->error_handler->on_message(h, -1);
}

template <class Obj, class... P>
void trace(Obj* obj, int32_t level, msg code, P... params) {
  static_assert(sizeof...(P) <= 8, "at most eight message parameters");
  jpeg_object_header* h = header_of(obj);
  set_message(h, code, {static_cast<int32_t>(params)...});
  h->error_handler->on_message(h, level);
}

// Raises message 20 with the current state unless it is one of `allowed`.
template <class Obj>
void require_state(Obj* obj, std::initializer_list<int32_t> allowed) {
  for (int32_t s : allowed)
    if (obj->lifecycle_state == s) return;
  raise_error(obj, msg::bad_state, obj->lifecycle_state);
}

}  // namespace tessera
