// Test error handler: exceptions for fatal errors, lists for the rest.
#include "support/test_errors.h"

#include <algorithm>

namespace tessera_test {
namespace {

// Turns the library's error callbacks into things a test can inspect. A fatal error leaves as a
// jpeg_error exception, while other messages are composed to text and stored in the handler's
// lists. The cast relies on base being the first member.
test_error_handler* self(jpeg_object_header* obj) {
  return reinterpret_cast<test_error_handler*>(obj->error_handler);
}

void throw_on_fatal(jpeg_object_header* obj) {
  std::string text = composed_text(obj);
  throw jpeg_error(obj->error_handler->message_code, text, obj->error_handler->message_params);
}

void record_message(jpeg_object_header* obj, int32_t level) {
  test_error_handler* h = self(obj);
  recorded_message m{h->base.message_code, level, composed_text(obj)};
  // Negative levels are warnings. With trace_depth 1, a level 1 message is kept and a level 2
  // message is dropped.
  if (level < 0) {
    h->warnings.push_back(m);
    h->base.warning_count++;
  } else if (level <= h->base.trace_depth) {
    h->traces.push_back(m);
  }
}

void record_write(jpeg_object_header* obj) { self(obj)->written.push_back(composed_text(obj)); }

}  // namespace

test_error_handler::test_error_handler() {
  // Comes first because it fills in the library's defaults, which would otherwise replace the
  // callbacks set below.
  jpeg_std_error(&base);
  base.on_fatal = throw_on_fatal;
  base.on_message = record_message;
  base.write_message = record_write;
}

bool test_error_handler::has_warning(int32_t code) const {
  return std::any_of(warnings.begin(), warnings.end(),
                     [code](const recorded_message& m) { return m.code == code; });
}

void test_error_handler::clear() {
  warnings.clear();
  traces.clear();
  written.clear();
  // Reset together with the list so that the two keep agreeing.
  base.warning_count = 0;
}

std::string composed_text(jpeg_object_header* obj) {
  char buffer[JPEG_MESSAGE_LENGTH];
  obj->error_handler->compose_message(obj, buffer);
  return buffer;
}

}  // namespace tessera_test
