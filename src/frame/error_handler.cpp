// The standard error handler: message table, composing texts with their
// parameters, warning counting and trace levels, and the default fatal exit.
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/worker_pool.h"

namespace tessera {
namespace {

// The text of every code at its index, null where a code has none, then the
// null entry that ends the table.
constexpr std::array<const char*, kLastMessageCode + 2> make_message_table() {
  std::array<const char*, kLastMessageCode + 2> table{};
#define TESSERA_MESSAGE_TEXT(code, name, text) table[code] = text;
  TESSERA_MESSAGES(TESSERA_MESSAGE_TEXT)
#undef TESSERA_MESSAGE_TEXT
  return table;
}
constexpr std::array<const char*, kLastMessageCode + 2> kMessageTable = make_message_table();

#define TESSERA_MESSAGE_CODE(code, name, text) code,
constexpr int32_t kMessageCodes[] = {TESSERA_MESSAGES(TESSERA_MESSAGE_CODE)};
#undef TESSERA_MESSAGE_CODE
static_assert(kMessageCodes[sizeof(kMessageCodes) / sizeof(kMessageCodes[0]) - 1] ==
              kLastMessageCode);

void standard_write_message(jpeg_object_header* obj) {
  char buffer[JPEG_MESSAGE_LENGTH];
  obj->error_handler->compose_message(obj, buffer);
  std::fprintf(stderr, "%s\n", buffer);
}

void standard_on_fatal(jpeg_object_header* obj) {
  obj->error_handler->write_message(obj);
  jpeg_destroy(obj);
  std::exit(1);
}

void standard_on_message(jpeg_object_header* obj, int32_t level) {
  jpeg_error_handler* h = obj->error_handler;
  if (level < 0) {
    // Only the first warning of an image is written unless tracing is deep.
    if (h->warning_count == 0 || h->trace_depth >= 3) h->write_message(obj);
    h->warning_count++;
  } else if (h->trace_depth >= level) {
    h->write_message(obj);
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void standard_compose_message(jpeg_object_header* obj, char* buffer) {
  jpeg_error_handler* h = obj->error_handler;
  const int32_t code = h->message_code;
  const char* format = nullptr;
  if (code > 0 && code <= h->last_message_code) {
    format = h->message_table[code];
  } else if (h->addon_table != nullptr && code >= h->first_addon_code &&
             code <= h->last_addon_code) {
    format = h->addon_table[code - h->first_addon_code];
  }
  if (format == nullptr) {
    h->message_params.i[0] = code;
    format = h->message_table[0];
  }
  const char* percent = std::strchr(format, '%');
  if (percent != nullptr && percent[1] == 's') {
    // The string parameter may fill all 80 bytes; never read past them.
    char text[sizeof(h->message_params.s) + 1];
    std::memcpy(text, h->message_params.s, sizeof(h->message_params.s));
    text[sizeof(h->message_params.s)] = '\0';
    std::snprintf(buffer, JPEG_MESSAGE_LENGTH, format, text);
  } else {
    const int32_t* p = h->message_params.i;
    std::snprintf(buffer, JPEG_MESSAGE_LENGTH, format, p[0], p[1], p[2], p[3], p[4], p[5], p[6],
                  p[7]);
  }
}
#pragma GCC diagnostic pop

void standard_reset(jpeg_object_header* obj) {
  obj->error_handler->warning_count = 0;
  obj->error_handler->message_code = 0;
}

}  // namespace

void set_message(jpeg_object_header* obj, msg code, std::initializer_list<int32_t> params) {
  jpeg_error_handler* h = obj->error_handler;
  h->message_code = static_cast<int32_t>(code);
  int32_t* out = h->message_params.i;
  for (int32_t value : params) *out++ = value;
}

void set_message_text(jpeg_object_header* obj, msg code, const char* text) {
  jpeg_error_handler* h = obj->error_handler;
  h->message_code = static_cast<int32_t>(code);
  std::strncpy(h->message_params.s, text, sizeof(h->message_params.s) - 1);
  h->message_params.s[sizeof(h->message_params.s) - 1] = '\0';
}

void fatal_current(jpeg_object_header* obj) {
  // A job's error is captured on its thread and raised again on the
  // caller's; the capturing handler never returns.
  if (is_worker_view(obj)) obj->error_handler->on_fatal(obj);
  // No worker outlives an error: they are idle whenever the caller's thread
  // raises one.
  stop_workers(obj);
  fatal_exit_state* state = fatal_exit_of(obj);
  if (state == nullptr) {
    obj->error_handler->on_fatal(obj);
    return;
  }
  // The exit is taken out first: a handler that leaves by a jump or an
  // exception of its own must not leave a target behind in a dead frame.
  std::jmp_buf* exit = state->exit;
  state->exit = nullptr;
  state->frame = 0;
  obj->error_handler->on_fatal(obj);
  // The handler returned. It may have destroyed the object meanwhile.
  state = fatal_exit_of(obj);
  if (state != nullptr) state->failed = true;
  if (exit != nullptr) std::longjmp(*exit, 1);
}

}  // namespace tessera

extern "C" TESSERA_API jpeg_error_handler* jpeg_std_error(jpeg_error_handler* handler) {
  using namespace tessera;
  handler->on_fatal = standard_on_fatal;
  handler->on_message = standard_on_message;
  handler->write_message = standard_write_message;
  handler->compose_message = standard_compose_message;
  handler->reset = standard_reset;
  handler->trace_depth = 0;
  handler->warning_count = 0;
  handler->message_code = 0;
  handler->message_table = kMessageTable.data();
  handler->last_message_code = kLastMessageCode;
  handler->addon_table = nullptr;
  handler->first_addon_code = 0;
  handler->last_addon_code = 0;
  return handler;
}
