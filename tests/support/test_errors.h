// Test error handler: turns on_fatal into a C++ exception carrying the
// message code and composed text, and records warnings and trace messages,
// so that any test can assert "raises message N with these parameters".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/tessera.h"

namespace tessera_test {

struct jpeg_error : std::runtime_error {
  jpeg_error(int32_t message_code, const std::string& text, const jpeg_message_params& p)
      : std::runtime_error(text), code(message_code), params(p) {}
  int32_t code;
  jpeg_message_params params;
};

struct recorded_message {
  int32_t code;
  int32_t level;
  std::string text;
};

// The record starts with the library's handler, so a pointer to it serves as
// the object's error_handler; the callbacks cast back to reach the lists.
struct test_error_handler {
  jpeg_error_handler base;
  std::vector<recorded_message> warnings;
  std::vector<recorded_message> traces;  // written trace messages (level <= trace_depth)
  std::vector<std::string> written;      // every text write_message produced

  test_error_handler();
  test_error_handler(const test_error_handler&) = delete;
  test_error_handler& operator=(const test_error_handler&) = delete;

  jpeg_error_handler* get() { return &base; }
  bool has_warning(int32_t code) const;
  void clear();
};

// Composes the current message of `obj` through its handler.
std::string composed_text(jpeg_object_header* obj);

}  // namespace tessera_test

// Runs `stmt` and checks that it raises fatal message `expected_code`;
// `more_checks` then runs on the caught tessera_test::jpeg_error `e_`.
#define TESSERA_EXPECT_RAISED_(stmt, expected_code, more_checks)       \
  do {                                                                 \
    bool raised_ = false;                                              \
    try {                                                              \
      stmt;                                                            \
    } catch (const tessera_test::jpeg_error& e_) {                     \
      raised_ = true;                                                  \
      EXPECT_EQ(e_.code, (expected_code)) << "message: " << e_.what(); \
      more_checks;                                                     \
    }                                                                  \
    EXPECT_TRUE(raised_) << "expected message " << (expected_code);    \
  } while (0)

// Runs `stmt` and checks that it raises fatal message `expected_code`.
#define EXPECT_JPEG_ERROR(stmt, expected_code) TESSERA_EXPECT_RAISED_(stmt, expected_code, (void)e_)

// Like EXPECT_JPEG_ERROR, and also checks the composed text.
#define EXPECT_JPEG_ERROR_TEXT(stmt, expected_code, expected_text) \
  TESSERA_EXPECT_RAISED_(stmt, expected_code,                      \
                         EXPECT_EQ(std::string(e_.what()), std::string(expected_text)))
