// The marker walk as an API call, for callers who survey a datastream
// without decoding it (the tessera tool's info and limit checks among them);
// the library's own users call the template in decode/marker_walk.h.
#include "decode/marker_walk.h"

#include "tessera/tessera.h"

namespace {

static_assert(TESSERA_WALK_STOP == 0 && TESSERA_WALK_NEXT_SEGMENT == 1 &&
              TESSERA_WALK_SCAN_DATA == 2);

int result_code(tessera::walk_result result) {
  switch (result) {
    case tessera::walk_result::not_jpeg:
      return TESSERA_WALK_NOT_JPEG;
    case tessera::walk_result::ended:
      return TESSERA_WALK_ENDED;
    case tessera::walk_result::reached_eoi:
      return TESSERA_WALK_REACHED_EOI;
    case tessera::walk_result::bad_length:
      return TESSERA_WALK_BAD_LENGTH;
    case tessera::walk_result::stopped:
      return TESSERA_WALK_STOPPED;
  }
  return TESSERA_WALK_STOPPED;
}

}  // namespace

extern "C" {

TESSERA_API int tessera_walk_markers(tessera_walk_next_byte next_byte, tessera_walk_visit visit,
                                     void* context, int in_scan) {
  if (next_byte == nullptr || visit == nullptr) return TESSERA_WALK_INVALID_ARGUMENT;
  // A byte outside 0..255 other than the end would be taken for a marker
  // code, so anything negative is the end.
  auto next = [&] {
    const int c = next_byte(context);
    return c < 0 ? tessera::kWalkEnd : (c & 0xFF);
  };
  return result_code(tessera::walk_markers(next, in_scan != 0, [&](int marker, size_t length) {
    switch (visit(context, marker, length)) {
      case TESSERA_WALK_NEXT_SEGMENT:
        return tessera::walk_step::next_segment;
      case TESSERA_WALK_SCAN_DATA:
        return tessera::walk_step::scan_data;
      default:
        return tessera::walk_step::stop;
    }
  }));
}

}  // extern "C"
