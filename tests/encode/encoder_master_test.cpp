// Compression master: parameter and scan-script validation, frame and scan
// geometry, and the pass sequence, driven with recording stand-in modules.
#include "encode/encoder_master.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode/color_encoder.h"
#include "encode/downsampler.h"
#include "encode/encoder_coef_buffer.h"
#include "encode/encoder_main_buffer.h"
#include "encode/encoder_prep_buffer.h"
#include "encode/forward_dct.h"
#include "encode/huff_encoder.h"
#include "encode/marker_writer.h"
#include "support/memory_sink.h"
#include "support/test_errors.h"

namespace {

using tessera_test::memory_sink;
using tessera_test::test_error_handler;

// What the stand-in modules were asked to do, in order.
std::vector<std::string> calls;

void log(const std::string& s) { calls.push_back(s); }

struct master_fixture : ::testing::Test {
  test_error_handler errors;
  jpeg_compressor obj{};
  memory_sink sink;
  jpeg_progress_hook progress{};

  color_encoder fake_color{};
  downsampler fake_down{};
  encoder_prep_buffer fake_prep{};
  forward_dct fake_fdct{};
  entropy_encoder fake_entropy{};
  encoder_coef_buffer fake_coef{};
  encoder_main_buffer fake_main{};

  void SetUp() override {
    // The record is a global shared by the tests, so entries of an earlier one must go.
    calls.clear();
    obj.error_handler = errors.get();
    jpeg_create_compress(&obj);
    sink.attach(&obj);
    image(CS_RGB, 4, 64, 48);
  }
  void TearDown() override { jpeg_destroy_compress(&obj); }

  // Sets the defaults last, since they depend on the input color space. Tests must change settings
  // after this call, and several rely on it to undo the changes of a previous case.
  void image(color_space in, int32_t channels, uint32_t width, uint32_t height) {
    obj.input_color_space = in;
    obj.input_channels = channels;
    obj.image_width = width;
    obj.image_height = height;
    jpeg_set_defaults(&obj);
  }

  // The master and a real marker writer whose header operations are
  // replaced by recorders, plus stand-ins for every pipeline module.
  void start(bool coefficients_only = false) {
    obj.sink->init(&obj);
    // Parameter and script errors are raised in here, which is why the validation tests expect
    // them from start().
    tessera::create_encoder_master(&obj, coefficients_only);
    tessera::create_marker_writer(&obj);
    // Replaced after the real writer exists, so headers are logged instead of written.
    obj.marker_writer->emit_frame_header = [](jpeg_compressor*) { log("frame"); };
    obj.marker_writer->emit_scan_header = [](jpeg_compressor* o) {
      log("scan Ss" + std::to_string(o->Ss) + " Ah" + std::to_string(o->Ah) + " n" +
          std::to_string(o->scan_component_count));
    };
    fake_color.setup_pass = [](jpeg_compressor*) { log("color"); };
    fake_down.setup_pass = [](jpeg_compressor*) { log("down"); };
    // Buffer modes are logged as numbers. In the sequences below, coef 0 passes data straight
    // through, coef 3 saves it while passing it on and coef 2 replays what was saved.
    fake_prep.setup_pass = [](jpeg_compressor*, buffer_mode m) {
      log("prep " + std::to_string(m));
    };
    fake_fdct.setup_pass = [](jpeg_compressor*) { log("fdct"); };
    fake_entropy.setup_pass = [](jpeg_compressor*, bool gather) { log(gather ? "stats" : "emit"); };
    fake_entropy.close_pass = [](jpeg_compressor*) { log("close"); };
    fake_coef.setup_pass = [](jpeg_compressor*, buffer_mode m) {
      log("coef " + std::to_string(m));
    };
    fake_main.setup_pass = [](jpeg_compressor*, buffer_mode m) {
      log("main " + std::to_string(m));
    };
    obj.color_encoder = &fake_color;
    obj.downsampler = &fake_down;
    obj.prep_buffer = &fake_prep;
    obj.fdct = &fake_fdct;
    obj.entropy = &fake_entropy;
    obj.coef_buffer = &fake_coef;
    obj.main_buffer = &fake_main;
  }

  // Runs every pass the way the compression calls do.
  void run_all_passes() {
    // The condition comes last because prepare_pass() decides whether its pass is the last one.
    do {
      obj.master->prepare_pass(&obj);
      // When the flag is set, the headers have been held back and begin_pass() writes them. In
      // other output passes prepare_pass() has already done so.
      if (obj.master->needs_begin_pass) obj.master->begin_pass(&obj);
      obj.master->end_pass(&obj);
    } while (!obj.master->last_pass);
  }
};

TEST_F(master_fixture, TinyGrayImage) {
  image(CS_GRAY, 1, 1, 1);
  start();
  const jpeg_component& c = obj.components[0];
  EXPECT_EQ(c.width_blocks, 1u);
  EXPECT_EQ(c.height_blocks, 1u);
  EXPECT_EQ(obj.imcu_rows, 1u);
  EXPECT_EQ(obj.master->pass_count, 1);
  EXPECT_EQ(obj.scan_count, 1);
  EXPECT_FALSE(obj.progressive);
}

// With 2x2 luminance an MCU covers 16x16 samples. Width 17 gives 3 luminance blocks, 9 chroma
// samples (8.5 rounded up), 2 chroma blocks and 2 MCUs; height 9 gives 2 luminance blocks, 5
// chroma samples and 1 chroma block.
TEST_F(master_fixture, Geometry420OddWidth) {
  image(CS_RGB, 4, 17, 9);
  start();
  // The MCU fields checked below belong to a scan and are filled in here, not by start().
  obj.master->prepare_pass(&obj);
  const jpeg_component* y = &obj.components[0];
  const jpeg_component* cb = &obj.components[1];
  EXPECT_EQ(y->width_blocks, 3u);
  EXPECT_EQ(cb->width_blocks, 2u);
  EXPECT_EQ(y->height_blocks, 2u);
  EXPECT_EQ(cb->height_blocks, 1u);
  EXPECT_EQ(cb->sampled_width, 9u);
  EXPECT_EQ(cb->sampled_height, 5u);
  EXPECT_EQ(y->sampled_width, 17u);
  EXPECT_EQ(y->index, 0);
  EXPECT_EQ(cb->index, 1);
  EXPECT_EQ(y->scaled_block, 8);
  EXPECT_EQ(obj.max_h_factor, 2);
  EXPECT_EQ(obj.imcu_rows, 1u);
  EXPECT_EQ(obj.mcus_per_row, 2u);
  EXPECT_EQ(obj.mcu_rows_in_scan, 1u);
  // The last MCU has 3 mod 2 = 1 real luminance column. Where the remainder is 0 the count is the
  // full factor, as for the chroma columns here and the luminance rows below.
  EXPECT_EQ(y->last_col_blocks, 1);
  EXPECT_EQ(cb->last_col_blocks, 1);
  EXPECT_EQ(y->last_row_blocks, 2);
  EXPECT_EQ(y->mcu_blocks, 4);
  EXPECT_EQ(y->mcu_width_samples, 16);
  EXPECT_EQ(obj.blocks_per_mcu, 6);
  const int32_t order[] = {0, 0, 0, 0, 1, 2};
  for (int i = 0; i < 6; i++) EXPECT_EQ(obj.mcu_block_component[i], order[i]);
}

TEST_F(master_fixture, NonInterleavedScanGeometry) {
  image(CS_RGB, 4, 40, 24);  // luminance 5 x 3 blocks
  // obj keeps a pointer to the script, and static storage keeps it valid through TearDown.
  static const jpeg_scan_entry script[] = {{1, {0}, 0, 63, 0, 0}, {2, {1, 2}, 0, 63, 0, 0}};
  obj.scan_script = script;
  obj.scan_count = 2;
  start();
  obj.master->prepare_pass(&obj);
  const jpeg_component& y = obj.components[0];
  // With one component in the scan an MCU is a single block, so the scan is counted in luminance
  // blocks: 40 / 8 = 5 across and 24 / 8 = 3 down.
  EXPECT_EQ(obj.mcus_per_row, 5u);
  EXPECT_EQ(obj.mcu_rows_in_scan, 3u);
  EXPECT_EQ(obj.blocks_per_mcu, 1);
  EXPECT_EQ(y.mcu_blocks, 1);
  EXPECT_EQ(y.mcu_width_samples, 8);
  EXPECT_EQ(y.last_row_blocks, 1);  // 3 block rows, 2 per iMCU row
}

TEST_F(master_fixture, RestartRowsFollowEachScan) {
  image(CS_RGB, 4, 640, 32);
  obj.restart_rows = 1;
  obj.restart_interval = 3;  // overridden
  // The script is progressive, so each of these scans takes a statistics pass and then an output
  // pass.
  static const jpeg_scan_entry script[] = {{3, {0, 1, 2}, 0, 0, 0, 1}, {1, {0}, 1, 63, 0, 0}};
  obj.scan_script = script;
  obj.scan_count = 2;
  start();
  obj.master->prepare_pass(&obj);
  // One row of the interleaved scan is 640 / 16 = 40 MCUs.
  EXPECT_EQ(obj.restart_interval, 40u);
  obj.master->end_pass(&obj);
  obj.master->prepare_pass(&obj);  // output of scan 0
  obj.master->end_pass(&obj);
  obj.master->prepare_pass(&obj);  // statistics of scan 1
  EXPECT_EQ(obj.scan_component_count, 1);
  // The luminance-only scan has MCUs one block wide, 640 / 8 = 80 to a row, so the interval must
  // be worked out again for each scan.
  EXPECT_EQ(obj.restart_interval, 80u);

  // The interval is capped at what a DRI segment can hold.
  image(CS_GRAY, 1, 65500, 8);
  // 65500 samples make 8188 blocks a row, and 8000 rows of them come to 65504000 MCUs, far above
  // the cap.
  obj.restart_rows = 8000;
  start();
  obj.master->prepare_pass(&obj);
  EXPECT_EQ(obj.restart_interval, 65535u);

  // So is an interval the caller sets directly.
  image(CS_GRAY, 1, 64, 8);
  // image() must have cleared restart_rows: 8000 rows of 8 MCUs would give 64000 here, not the
  // cap.
  obj.restart_interval = 70000;
  start();
  obj.master->prepare_pass(&obj);
  EXPECT_EQ(obj.restart_interval, 65535u);
}

struct pass_case {
  const char* name;
  bool optimize;
  bool coefficients_only;
  int script;  // 0 none, 1 three sequential scans
  // The complete log of the run, so an extra or missing call fails as well as a misplaced one.
  std::vector<std::string> expected;
};

TEST_F(master_fixture, PassSequences) {
  static const jpeg_scan_entry three_scans[] = {
      {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
  // These stages handle samples, so they are set up once, in the pass that reads the image. Later
  // passes work from saved coefficients, and the transcoding cases never use them.
  const std::vector<std::string> main_setup = {"color", "down", "prep 0", "fdct"};
  auto with_main = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = main_setup;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // With fixed tables each scan takes one pass; with optimized tables it takes two, statistics and
  // then output. The first pass uses coef 0 if it is the sole one and coef 3 if others must replay
  // its data. Three optimized scans thus make six passes, with the frame header logged once, just
  // before the first scan header.
  const pass_case cases[] = {
      {"one scan, fixed tables", false, false, 0,
       with_main({"emit", "coef 0", "main 0", "frame", "scan Ss0 Ah0 n3", "close"})},
      {"one scan, optimized", true, false, 0,
       with_main({"stats", "coef 3", "main 0", "close", "emit", "coef 2", "frame",
                  "scan Ss0 Ah0 n3", "close"})},
      {"three scans, fixed tables", false, false, 1,
       with_main({"emit", "coef 3", "main 0", "frame", "scan Ss0 Ah0 n1", "close", "emit", "coef 2",
                  "scan Ss0 Ah0 n1", "close", "emit", "coef 2", "scan Ss0 Ah0 n1", "close"})},
      {"three scans, optimized", true, false, 1,
       with_main({"stats",           "coef 3", "main 0", "close",  "emit",  "coef 2", "frame",
                  "scan Ss0 Ah0 n1", "close",  "stats",  "coef 2", "close", "emit",   "coef 2",
                  "scan Ss0 Ah0 n1", "close",  "stats",  "coef 2", "close", "emit",   "coef 2",
                  "scan Ss0 Ah0 n1", "close"})},
      {"transcoding, fixed tables",
       false,
       true,
       0,
       {"emit", "coef 2", "frame", "scan Ss0 Ah0 n3", "close"}},
      {"transcoding, optimized",
       true,
       true,
       0,
       {"stats", "coef 2", "close", "emit", "coef 2", "frame", "scan Ss0 Ah0 n3", "close"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Also drops the scan script of the previous case, without which the transcoding cases would
    // run three scans.
    image(CS_RGB, 4, 64, 48);
    obj.optimize_huffman = k.optimize;
    if (k.script == 1) {
      obj.scan_script = three_scans;
      obj.scan_count = 3;
    }
    start(k.coefficients_only);
    calls.clear();
    run_all_passes();
    EXPECT_EQ(calls, k.expected);
    // end_pass() advances the index, so after the last pass it equals the count.
    EXPECT_EQ(obj.master->pass_index, obj.master->pass_count);
  }
}

TEST_F(master_fixture, ProgressivePassesSkipDcRefinementStatistics) {
  jpeg_simple_progression(&obj);
  obj.progress = &progress;
  // An empty callback, so that a progress report has something to call.
  progress.on_progress = [](jpeg_object_header*) {};
  start();
  EXPECT_TRUE(obj.progressive);
  EXPECT_TRUE(obj.optimize_huffman) << "progressive scans always use optimized tables";
  EXPECT_EQ(obj.master->pass_count, 20);
  calls.clear();
  std::vector<int> passes_done;
  int prepared = 0;
  // begin_pass() is never called in this loop, so the headers counted below come from
  // prepare_pass().
  do {
    obj.master->prepare_pass(&obj);
    prepared++;
    passes_done.push_back(progress.passes_done);
    EXPECT_EQ(progress.passes_total, 20);
    EXPECT_FALSE(obj.master->needs_begin_pass) << "statistics first: headers wait";
    obj.master->end_pass(&obj);
  } while (!obj.master->last_pass);
  // Ten scans of two passes make 20, less the skipped one. Refinement of DC sends raw bits and
  // needs no Huffman table, so there is nothing to gather.
  EXPECT_EQ(prepared, 19);
  EXPECT_EQ(passes_done.back(), 19);
  // Scan index 6 is the DC refinement: its statistics pass (12) is skipped
  // and its output pass (13) follows the output of scan 5 (pass 11).
  EXPECT_EQ(passes_done[11], 11);
  // Scan n has its statistics pass at 2n and its output pass at 2n + 1. The number still counts
  // the skipped pass, so it jumps from 11 to 13 and can reach the total.
  EXPECT_EQ(passes_done[12], 13);
  EXPECT_EQ(passes_done[13], 14);
  int frames = 0, scans = 0, stats = 0;
  for (const auto& c : calls) {
    frames += c == "frame";
    // rfind with position 0 tests for a prefix; the rest of the entry varies with the scan.
    scans += c.rfind("scan", 0) == 0;
    stats += c == "stats";
  }
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(scans, 10);
  EXPECT_EQ(stats, 9);
  EXPECT_EQ(calls.front(), "color");
}

TEST_F(master_fixture, RawInputSkipsSampleStages) {
  obj.raw_input = 1;
  start();
  calls.clear();
  obj.master->prepare_pass(&obj);
  // Raw input is already converted and downsampled, so color, down and prep are absent. No header
  // is logged yet either: they wait for begin_pass().
  EXPECT_EQ(calls, (std::vector<std::string>{"fdct", "emit", "coef 0", "main 0"}));
  EXPECT_TRUE(obj.master->needs_begin_pass);
  EXPECT_TRUE(obj.master->last_pass);
  obj.master->begin_pass(&obj);
  EXPECT_FALSE(obj.master->needs_begin_pass);
}

// ---- Validation ---------------------------------------------------------

struct image_case {
  const char* name;
  void (*change)(jpeg_compressor*);
  int code;
  // First message parameter; 0 means it is not checked.
  int32_t param0;
};

TEST_F(master_fixture, ImageValidation) {
  // The size cases sit on the limit: 65501 is refused here, while 65500 on both sides is accepted
  // at the end of the test.
  const image_case cases[] = {
      {"zero width", [](jpeg_compressor* o) { o->image_width = 0; }, 32, 0},
      {"zero height", [](jpeg_compressor* o) { o->image_height = 0; }, 32, 0},
      {"no components", [](jpeg_compressor* o) { o->component_count = 0; }, 32, 0},
      {"no input channels", [](jpeg_compressor* o) { o->input_channels = 0; }, 32, 0},
      {"too wide", [](jpeg_compressor* o) { o->image_width = 65501; }, 41, 65500},
      {"too tall", [](jpeg_compressor* o) { o->image_height = 70000; }, 41, 65500},
      {"precision 10", [](jpeg_compressor* o) { o->precision = 10; }, 15, 10},
      {"11 components", [](jpeg_compressor* o) { o->component_count = 11; }, 26, 11},
      {"h factor 5", [](jpeg_compressor* o) { o->components[2].h_factor = 5; }, 18, 0},
      {"v factor 0", [](jpeg_compressor* o) { o->components[1].v_factor = 0; }, 18, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    image(CS_RGB, 4, 64, 48);
    k.change(&obj);
    EXPECT_JPEG_ERROR(start(), k.code);
    if (k.param0) {
      EXPECT_EQ(errors.base.message_params.i[0], k.param0);
    }
    // Returns obj to a state from which the next case can start again.
    jpeg_abort_compress(&obj);
  }
  image(CS_GRAY, 1, 65500, 65500);
  start();  // the largest image passes
}

struct script_case {
  const char* name;
  std::vector<jpeg_scan_entry> script;
  int code;    // 0 = valid
  // For codes 17 and 19 this is the number of the offending entry, counted from 1; for 26 it is
  // the component count. Zero is not checked.
  int32_t at;  // first message parameter
};

TEST_F(master_fixture, ScriptValidation) {
  using e = jpeg_scan_entry;
  // Leaves the lowest DC bit for a later refinement (Al = 1).
  const e dc_all = {3, {0, 1, 2}, 0, 0, 0, 1};
  // The numbers after the component indices are Ss, Se, Ah and Al. A refinement must take Ah from
  // the previous Al and lower it by one: after Al = 3, an entry with Ah 3 and Al 1 skips a bit and
  // fails as entry 3. Bands 1 to 10 and 5 to 63 clash because 5 to 10 would be sent for the first
  // time twice.
  const script_case cases[] = {
      {"sequential, one scan per component",
       {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}},
       0,
       0},
      {"five components in an entry", {{5, {0, 1, 2, 3}, 0, 63, 0, 0}}, 26, 5},
      {"no components in an entry", {{0, {0}, 0, 63, 0, 0}}, 26, 0},
      {"component index too large", {{3, {0, 1, 3}, 0, 63, 0, 0}}, 19, 1},
      {"negative component index", {dc_all, {1, {-1}, 1, 63, 0, 0}}, 19, 2},
      {"indices out of order", {{3, {0, 2, 1}, 0, 63, 0, 0}}, 19, 1},
      {"index repeated in an entry", {{2, {1, 1}, 0, 63, 0, 0}}, 19, 1},
      {"component sent twice",
       {{1, {0}, 0, 63, 0, 0}, {1, {0}, 0, 63, 0, 0}, {2, {1, 2}, 0, 63, 0, 0}},
       19,
       2},
      {"progressive entry in sequential script",
       {{3, {0, 1, 2}, 0, 63, 0, 0}, {1, {0}, 1, 63, 0, 0}},
       17,
       2},
      {"successive approximation in sequential script",
       {{3, {0, 1, 2}, 0, 63, 0, 0}, {1, {0}, 0, 63, 0, 1}},
       17,
       2},
      {"sequential component missing", {{2, {0, 1}, 0, 63, 0, 0}}, 45, 0},
      {"progressive DC only", {dc_all}, 0, 0},
      {"DC refinement", {dc_all, {3, {0, 1, 2}, 0, 0, 1, 0}}, 0, 0},
      {"DC refinement repeats Al", {dc_all, {3, {0, 1, 2}, 0, 0, 1, 1}}, 17, 2},
      {"DC scan with AC band", {{3, {0, 1, 2}, 0, 5, 0, 0}}, 17, 1},
      {"AC scan with two components", {dc_all, {2, {0, 1}, 1, 63, 0, 0}}, 17, 2},
      {"AC before DC", {{1, {0}, 1, 63, 0, 0}, dc_all}, 17, 1},
      {"first scan with Ah", {{3, {0, 1, 2}, 0, 0, 1, 0}}, 17, 1},
      {"Se below Ss", {dc_all, {1, {0}, 5, 4, 0, 0}}, 17, 2},
      {"Se beyond 63", {dc_all, {1, {0}, 1, 64, 0, 0}}, 17, 2},
      {"Al beyond 10", {{3, {0, 1, 2}, 0, 0, 0, 11}}, 17, 1},
      {"AC refinement without first scan", {dc_all, {1, {0}, 1, 63, 1, 0}}, 17, 2},
      {"AC refinement skipping a bit",
       {dc_all, {1, {0}, 1, 63, 0, 3}, {1, {0}, 1, 63, 3, 1}},
       17,
       3},
      {"AC band coded twice", {dc_all, {1, {0}, 1, 10, 0, 0}, {1, {0}, 5, 63, 0, 0}}, 17, 3},
      {"progressive DC missing for a component",
       {{2, {0, 1}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}},
       45,
       0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    image(CS_RGB, 4, 64, 48);
    obj.scan_script = k.script.data();
    obj.scan_count = static_cast<int32_t>(k.script.size());
    if (k.code == 0) {
      start();
    } else {
      EXPECT_JPEG_ERROR(start(), k.code);
      if (k.at) {
        EXPECT_EQ(errors.base.message_params.i[0], k.at);
      }
      if (k.code == 26) {
        // The second parameter is the limit of four components in a scan.
        EXPECT_EQ(errors.base.message_params.i[1], 4);
      }
    }
    jpeg_abort_compress(&obj);
  }
  image(CS_RGB, 4, 64, 48);
  // The script itself is the valid first case, so the error comes from the zero count alone.
  // Entries are numbered from 1, and 0 here points at none of them.
  obj.scan_script = cases[0].script.data();
  obj.scan_count = 0;
  EXPECT_JPEG_ERROR_TEXT(start(), 19, "Invalid scan script at entry 0");
}

TEST_F(master_fixture, ScanLevelLimits) {
  // More than four components need a script.
  image(CS_UNKNOWN, 6, 16, 16);
  // Six components are acceptable for the frame; the limit of four applies to a scan, so the error
  // waits for prepare_pass().
  start();
  EXPECT_JPEG_ERROR_TEXT(obj.master->prepare_pass(&obj), 26, "Too many color components: 6, max 4");
  jpeg_abort_compress(&obj);

  // 4x4 + 4x4 = 32 blocks: too many for one MCU, fine in separate scans.
  image(CS_UNKNOWN, 2, 64, 64);
  // Set after image(), which would put the default factors back. Each factor of 4 is valid by
  // itself, so start() accepts them.
  for (int c = 0; c < 2; c++) obj.components[c].h_factor = obj.components[c].v_factor = 4;
  start();
  EXPECT_JPEG_ERROR_TEXT(obj.master->prepare_pass(&obj), 13,
                         "Sampling factors too large for interleaved scan");
  jpeg_abort_compress(&obj);
  static const jpeg_scan_entry separate[] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}};
  // image() is not called again, so the 4x4 factors still hold. In a scan of one component they do
  // not enlarge the MCU, which is a single block.
  obj.scan_script = separate;
  obj.scan_count = 2;
  start();
  obj.master->prepare_pass(&obj);
  EXPECT_EQ(obj.blocks_per_mcu, 1);
}

}  // namespace
