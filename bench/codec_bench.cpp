// Decoding and encoding speed beside stb_image / stb_image_write in one
// process. Run pinned to one core, by hand:
//   taskset -c 2 build/release/bench/codec_bench [decode|encode|kernels|lossless|twelve|all|arith] [arguments
//   of that half]
// and one image on several threads (pins itself to 1, 2, 4 and 8 CPUs):
//   build/release/bench/codec_bench threads [runs] [first CPU] [case filter]
#include <cstdio>
#include <cstring>

#include "bench_support.h"

int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "all";
  int status = 0;
  if (std::strcmp(what, "decode") == 0 || std::strcmp(what, "all") == 0) {
    std::printf("== decoding ==\n");
    status |= run_decode_cases(argc > 1 ? argc - 1 : 1, argc > 1 ? argv + 1 : argv);
  }
  if (std::strcmp(what, "arith") == 0) {
    std::printf("== decoding: arithmetic twins ==\n");
    status |= run_decode_cases(argc - 1, argv + 1, true);
  }
  if (std::strcmp(what, "encode") == 0 || std::strcmp(what, "all") == 0) {
    std::printf("== encoding ==\n");
    status |= run_encode_cases(argc > 1 ? argc - 1 : 1, argc > 1 ? argv + 1 : argv);
  }
  if (std::strcmp(what, "threads") == 0) {
    std::printf("== one image on several threads ==\n");
    status |= run_thread_cases(argc - 1, argv + 1);
  }
  if (std::strcmp(what, "kernels") == 0 || std::strcmp(what, "all") == 0) {
    std::printf("== kernels ==\n");
    status |= run_kernel_cases(argc > 1 ? argc - 1 : 1, argc > 1 ? argv + 1 : argv);
  }
  if (std::strcmp(what, "lossless") == 0 || std::strcmp(what, "all") == 0) {
    std::printf("== lossless ==\n");
    status |= run_lossless_cases(argc > 1 ? argc - 1 : 1, argc > 1 ? argv + 1 : argv);
  }
  if (std::strcmp(what, "twelve") == 0 || std::strcmp(what, "all") == 0) {
    std::printf("== 12-bit DCT decoding ==\n");
    status |= run_twelve_bit_cases(argc > 1 ? argc - 1 : 1, argc > 1 ? argv + 1 : argv);
  }
  return status;
}
