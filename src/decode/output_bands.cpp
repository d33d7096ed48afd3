// Output in bands. Once every scan of an image is in the whole-image
// arrays, each output row depends only on the arrays: a band of iMCU rows
// can be inverse-transformed, upsampled and color-converted anywhere. Every
// job of a band runs a pipeline of its own (main buffer, post-processor,
// upsampler, color decoder: the same modules one thread uses, each with
// state of its own) over a run of iMCU rows, into the band's rows; the
// caller's rows are then filled from the band in order.
//
// A pipeline with context rows (the triangle filter across rows) starts one
// iMCU row early, at the row above its run, so that the first rows of the
// run see the true row above; the rows of that lead-in row are discarded.
// The row below the run is read by the pipeline itself, as on one thread.
//
// A single-scan image is made from a ring of coefficient rows: while the
// workers make one band, the next band's rows are entropy-decoded into the
// ring, by jobs of the same batch where the scan's data allow decoding them
// in parallel (decode/parallel_huff), otherwise on the caller's thread.
// Where the data allow it, bands are fused instead: each job entropy-decodes
// the iMCU rows its pipeline reconstructs, one at a time into rows of its
// own, so that the coefficients are still in cache when they are
// transformed; the row above a job's run and the row below are decoded by
// the job too. The scan's last two rows are a band made from the ring, as
// is any band the data do not let the jobs decode.
#include "decode/output_bands.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "decode/color_decoder.h"
#include "decode/decoder_coef_buffer.h"
#include "decode/decoder_main_buffer.h"
#include "decode/huff_decoder.h"
#include "decode/input_controller.h"
#include "decode/merged_upsampler.h"
#include "decode/parallel_huff.h"
#include "decode/post_processor.h"
#include "decode/upsampler.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"
#include "frame/worker_pool.h"

namespace tessera {

namespace {

// A band's rows are bounded; a job covers at least this many iMCU rows when
// the image has them, so the lead-in row costs little.
constexpr uint64_t kMaxBandBytes = 16u << 20;
constexpr uint32_t kMaxJobs = 64;
constexpr uint64_t kMinRunRows = 4;
// Runs of bounded length, so that a band's jobs finish close together; in a
// single pass shorter, so that the ring of coefficient rows stays in cache
// between the entropy decoding and the reconstruction.
constexpr uint64_t kMaxRunRows = 16;
constexpr uint64_t kMaxSinglePassRunRows = 4;
// Fused bands decode a row above and a row below each run besides its own:
// their runs are longer, in bands of twice the rows. A run per thread, as
// every run costs those two rows (and a pipeline of its own to set up);
// on few threads at least four runs, so that a thread that is done early
// takes another (threads rarely run at the same speed on a shared
// machine), which there outweighs the rows.
constexpr uint64_t kMaxFusedRunRows = 24;
constexpr uint64_t kMaxFusedBandBytes = 2 * kMaxBandBytes;
constexpr uint32_t kMinFusedRuns = 4;

struct output_bands;
struct band_pipeline;

// A job's coefficient buffer in a single pass: its rows come from the
// band's ring of entropy-decoded rows, or in a fused band from the job's own
// entropy decoding.
struct ring_reader {
  decoder_coef_buffer pub;
  output_bands* bands;
  band_pipeline* pipeline;
};

struct band_pipeline {
  ring_reader ring;
  decoder_main_buffer* main_buffer;
  post_processor* post;
  ::upsampler* upsampler;
  color_decoder* color;
  sample_rows lead_in;  // rows of the lead-in iMCU row, discarded
  sample_rows output;   // lead-in rows, then the job's rows in the band
  uint32_t first_imcu;  // the job's run of iMCU rows
  uint32_t imcu_count;
  uint32_t index;
  // In fused bands, per component index: two iMCU rows of coefficients,
  // the even rows in the first, the odd in the second.
  block_rows coefs[MAX_COMPONENTS];
};

struct output_bands {
  decoder_main_buffer pub;  // stands in front of the object's main buffer
  decoder_main_buffer* inner;
  band_pipeline* jobs;
  uint32_t job_count;
  uint32_t imcu_per_job;
  uint32_t rows_per_imcu;  // output rows of one iMCU row
  uint32_t lead_in;        // iMCU rows a pipeline starts early: 0 or 1
  sample_rows band;        // the band's rows
  bool active;             // this output pass goes through the bands
  uint32_t next_imcu;      // first iMCU row of the next band
  uint32_t band_rows;      // rows in the band
  uint32_t band_next;      // next band row to hand out
  // A single pass: the caller's thread entropy-decodes the band's iMCU rows,
  // with the row above and the row below, into a ring of coefficient rows.
  bool single_pass;
  block_rows ring[MAX_COMPONENTS];      // per component index
  uint32_t ring_first;                  // iMCU row in the ring's first place
  parallel_huff* entropy;               // the ring's rows decoded on the workers, or null
  uint32_t entropy_jobs;                // of the current batch, before the band's pipelines
  uint32_t ring_width[MAX_COMPONENTS];  // blocks in a row of the ring
  // Fused bands: their jobs at most (0: no fused bands), the rows of a
  // job's run where the band's own rows take the band, and whether the
  // current batch makes one (its pipelines come first, then probes of the
  // data) with how many pipelines.
  uint32_t fused_count;
  uint32_t fused_per_job;
  bool fused_band;
  uint32_t fused_jobs;
  uint32_t most_band_imcu;  // iMCU rows the band's rows hold
};

int32_t decompress_from_ring(jpeg_decompressor* obj, sample_planes output) {
  const output_bands* self = reinterpret_cast<ring_reader*>(obj->coef_buffer)->bands;
  block_rows rows[MAX_COMPONENTS];
  for (int32_t ci = 0; ci < obj->component_count; ++ci)
    rows[ci] = self->ring[ci] + (obj->output_imcu_row - self->ring_first) *
                                    static_cast<uint32_t>(obj->components[ci].v_factor);
  return reconstruct_imcu_row(obj, rows, output);
}

// A fused band's pipeline: the row is entropy-decoded into the job's own
// coefficients, then transformed.
int32_t decompress_fused(jpeg_decompressor* obj, sample_planes output) {
  const auto* reader = reinterpret_cast<ring_reader*>(obj->coef_buffer);
  const band_pipeline* p = reader->pipeline;
  const uint32_t row = obj->output_imcu_row;
  // Only the band's last job keeps a row after decoding the next (the row
  // above the next band); the others reuse one row, which stays in cache,
  // and never touch the pages of their second.
  const uint32_t slot = p->index + 1 == reader->bands->fused_jobs ? row & 1 : 0;
  block_rows rows[MAX_COMPONENTS] = {};
  for (int32_t ci = 0; ci < obj->component_count; ++ci)
    rows[ci] = p->coefs[ci] + slot * static_cast<uint32_t>(obj->components[ci].v_factor);
  if (!fused_decode_row(header_of(obj), reader->bands->entropy, p->index, row, rows)) {
    // The band is made again; what this job makes meanwhile is of no use.
    for (int32_t ci = 0; ci < obj->component_count; ++ci)
      for (int32_t r = 0; r < obj->components[ci].v_factor; ++r)
        zero_fill(rows[ci][r], size_t{reader->bands->ring_width[ci]} * sizeof(coef_block));
  }
  return reconstruct_imcu_row(obj, rows, output);
}

output_bands* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<output_bands*>(obj->main_buffer);
}

size_t row_bytes(const jpeg_decompressor* obj) {
  return size_t{obj->output_width} * static_cast<uint32_t>(obj->output_channels);
}

// Four-byte RGB leaves the fourth byte of each pixel as the caller had it,
// so only the three color bytes are copied there.
void copy_row(const jpeg_decompressor* obj, const sample_t* from, sample_t* to) {
  int32_t space;
  std::memcpy(&space, &obj->output_color_space, sizeof space);
  if (space != CS_RGB || obj->output_channels != 4) {
    std::memcpy(to, from, row_bytes(obj));
    return;
  }
  for (uint32_t x = 0; x < obj->output_width; x++, from += 4, to += 4) {
    uint32_t band_pixel, caller_pixel;
    std::memcpy(&band_pixel, from, 4);
    std::memcpy(&caller_pixel, to, 4);
    // The bytes in memory order: the fourth is the most significant on a
    // little-endian machine, the least on a big-endian one.
    const uint32_t fourth = std::endian::native == std::endian::little ? 0xFF000000u : 0xFFu;
    band_pixel = (band_pixel & ~fourth) | (caller_pixel & fourth);
    std::memcpy(to, &band_pixel, 4);
  }
}

// One job: its pipeline from the first row it needs to the last of its run.
void run_pipeline(jpeg_object_header* view, void* context, uint32_t index) {
  auto* obj = reinterpret_cast<jpeg_decompressor*>(view);
  band_pipeline* p = &static_cast<output_bands*>(context)->jobs[index];
  const output_bands* bands = static_cast<output_bands*>(context);
  // A lone job runs on the object itself, which gets its own modules back.
  decoder_main_buffer* own_main = obj->main_buffer;
  post_processor* own_post = obj->post;
  ::upsampler* own_upsampler = obj->upsampler;
  color_decoder* own_color = obj->color_decoder;
  decoder_coef_buffer* own_coef = obj->coef_buffer;
  const uint32_t own_row = obj->output_imcu_row;
  obj->main_buffer = p->main_buffer;
  obj->post = p->post;
  obj->upsampler = p->upsampler;
  obj->color_decoder = p->color;
  if (bands->single_pass) obj->coef_buffer = &p->ring.pub;
  const uint32_t lead_in = p->first_imcu > 0 ? bands->lead_in : 0;
  const uint32_t start = p->first_imcu - lead_in;
  // The pipeline starts where the coefficient buffer's output row says.
  obj->output_imcu_row = start;
  if (p->color != nullptr) p->color->setup_pass(obj);
  p->upsampler->setup_pass(obj);
  p->post->setup_pass(obj, BUF_PASS_THROUGH);
  p->main_buffer->setup_pass(obj, BUF_PASS_THROUGH);
  const uint32_t first_row = start * bands->rows_per_imcu;
  const uint32_t end_row =
      std::min((p->first_imcu + p->imcu_count) * bands->rows_per_imcu, obj->output_height);
  const uint32_t rows = end_row - first_row;
  uint32_t done = 0;
  while (done < rows) {
    const uint32_t before = done;
    p->main_buffer->produce_rows(obj, p->output, &done, rows);
    // The arrays are complete, so the pipeline never waits for input.
    if (done == before) raise_error(obj, msg::cannot_suspend);
  }
  obj->main_buffer = own_main;
  obj->post = own_post;
  obj->upsampler = own_upsampler;
  obj->color_decoder = own_color;
  obj->coef_buffer = own_coef;
  obj->output_imcu_row = own_row;
}

// One job of a band's batch: a run of the next band's entropy-coded data,
// or one of the band's pipelines.
void run_band_step(jpeg_object_header* view, void* context, uint32_t index) {
  auto* self = static_cast<output_bands*>(context);
  if (self->fused_band) {
    if (index < self->fused_jobs)
      run_pipeline(view, context, index);
    else
      run_absorb_job(view, self->entropy, index);
  } else if (index < self->entropy_jobs)
    run_absorb_job(view, self->entropy, index);
  else
    run_pipeline(view, context, index - self->entropy_jobs);
}

// iMCU rows in the ring: the row above a band, the band, the next band
// (decoded while this one is made) and the row below that.
uint32_t ring_places(const output_bands* self) {
  return 2 * self->job_count * self->imcu_per_job + 2;
}

void setup_pass(jpeg_decompressor* obj, buffer_mode mode) {
  output_bands* self = state_of(obj);
  // Only complete input makes every row's coefficients final; while a
  // buffered-image file is still arriving, rows follow input one at a time.
  self->active =
      mode == BUF_PASS_THROUGH && !obj->quantize && (self->single_pass || obj->input_ctl->eoi_seen);
  self->next_imcu = 0;
  self->ring_first = 0;
  self->band_rows = 0;
  self->band_next = 0;
  obj->main_buffer = self->inner;
  self->inner->setup_pass(obj, mode);
  obj->main_buffer = &self->pub;
}

// Entropy-decodes the input up to iMCU row `last` into the ring; false when
// the source suspended (the next call goes on where this one stopped).
bool absorb_through(jpeg_decompressor* obj, uint32_t last) {
  output_bands* self = state_of(obj);
  while (obj->input_imcu_row <= last) {
    const uint32_t place = obj->input_imcu_row - self->ring_first;
    block_rows rows[MAX_COMPONENTS];
    for (int32_t ci = 0; ci < obj->component_count; ++ci)
      rows[ci] = self->ring[ci] + place * static_cast<uint32_t>(obj->components[ci].v_factor);
    if (obj->coef_buffer->absorb_into_rows(obj, rows) == INPUT_SUSPENDED) return false;
  }
  return true;
}

// Moves the ring on so that iMCU row `first` is in its first place.
void advance_ring(jpeg_decompressor* obj, uint32_t first) {
  output_bands* self = state_of(obj);
  const uint32_t places = ring_places(self);
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const auto v = static_cast<uint32_t>(obj->components[ci].v_factor);
    std::rotate(self->ring[ci], self->ring[ci] + (first - self->ring_first) * v,
                self->ring[ci] + places * v);
  }
  self->ring_first = first;
}

// The band's rows from `direct` on when it is not null, else the band's own.
void point_rows(output_bands* self, band_pipeline* p, uint32_t band_row, uint32_t rows_in_band,
                sample_rows direct) {
  const uint32_t lead_in_rows = p->first_imcu > 0 ? self->lead_in * self->rows_per_imcu : 0;
  for (uint32_t r = 0; r < lead_in_rows; r++) p->output[r] = p->lead_in[r];
  for (uint32_t r = 0; r < p->imcu_count * self->rows_per_imcu; r++)
    // Rows below the image are never made (nor are there caller's rows).
    p->output[lead_in_rows + r] = band_row + r >= rows_in_band ? nullptr
                                  : direct != nullptr          ? direct[band_row + r]
                                                               : self->band[band_row + r];
}

// Makes the next band as a fused band, with probes of the data ahead in
// the same batch; false where it cannot be one (input then stays where it
// was, and the ring as it was). Where the caller's rows hold the rest of
// the image the band takes all of it (the longer the runs, the less the
// rows above and below them cost).
bool make_fused_band(jpeg_decompressor* obj, sample_rows direct, uint32_t direct_rows) {
  output_bands* self = state_of(obj);
  if (self->fused_per_job == 0) return false;
  const uint32_t first = self->next_imcu;
  // Bands as even as the image allows, up to the scan's last two rows.
  if (first + 3 > obj->imcu_rows) return false;
  const uint32_t remaining = obj->imcu_rows - 2 - first;
  const bool all_rows =
      direct != nullptr && direct_rows >= obj->output_height - first * self->rows_per_imcu;
  const uint32_t most = all_rows ? remaining : self->fused_count * self->fused_per_job;
  const uint32_t bands = (remaining + most - 1) / most;
  const uint32_t imcu_rows = (remaining + bands - 1) / bands;
  const uint32_t jobs = std::min(self->fused_count, imcu_rows);
  uint32_t first_rows[kMaxJobs] = {};
  uint32_t own_rows[kMaxJobs] = {};
  // Runs that get shorter through the band (the last about half the first),
  // taken in order by the threads: the last to finish ends the band soon
  // after the others.
  const auto before = [jobs](uint64_t j) { return j * (4 * uint64_t{jobs} + 1 - j); };
  for (uint32_t j = 0; j < jobs; j++) {
    // A row at least for every run.
    uint32_t row = static_cast<uint32_t>(imcu_rows * before(j) / before(jobs));
    if (j > 0) row = std::max(row, own_rows[j - 1] - first + 1);
    own_rows[j] = first + std::min(row, imcu_rows - (jobs - j));
    first_rows[j] = own_rows[j] > 0 ? own_rows[j] - self->lead_in : 0;
  }
  const int32_t probes =
      plan_fused_band(obj, self->entropy, first_rows, own_rows, jobs, first + imcu_rows);
  if (probes < 0) return false;
  const uint32_t rows_in_band =
      std::min(imcu_rows * self->rows_per_imcu, obj->output_height - first * self->rows_per_imcu);
  for (uint32_t j = 0; j < jobs; j++) {
    band_pipeline* p = &self->jobs[j];
    p->first_imcu = own_rows[j];
    p->imcu_count = (j + 1 < jobs ? own_rows[j + 1] : first + imcu_rows) - own_rows[j];
    point_rows(self, p, (own_rows[j] - first) * self->rows_per_imcu, rows_in_band, direct);
    p->ring.pub.decompress_rows = decompress_fused;
  }
  self->fused_band = true;
  self->fused_jobs = jobs;
  start_parallel(header_of(obj), jobs + static_cast<uint32_t>(probes), run_band_step, self);
  finish_parallel(header_of(obj));
  self->fused_band = false;
  for (uint32_t j = 0; j < jobs; j++) self->jobs[j].ring.pub.decompress_rows = decompress_from_ring;
  if (!finish_fused_band(obj, self->entropy)) return false;
  self->next_imcu = first + imcu_rows;
  // What is left, the scan's last two rows, is one thread's: the workers
  // end meanwhile instead of when the image is finished.
  if (self->next_imcu + 2 >= obj->imcu_rows) retire_workers(header_of(obj));
  self->band_rows = rows_in_band;
  self->band_next = 0;
  // The row above the next band, for a band made from the ring (where it
  // reads across rows): the last job still has it.
  const band_pipeline* last = &self->jobs[jobs - 1];
  const uint32_t above = self->next_imcu - 1;
  self->ring_first = above;
  for (int32_t ci = 0; ci < obj->component_count && self->lead_in != 0; ++ci) {
    const auto v = static_cast<uint32_t>(obj->components[ci].v_factor);
    for (uint32_t r = 0; r < v; r++)
      std::memcpy(self->ring[ci][r], last->coefs[ci][(above & 1) * v + r],
                  size_t{self->ring_width[ci]} * sizeof(coef_block));
  }
  return true;
}

// Makes the next band of rows on the workers: straight into the caller's
// rows from `direct` on when it is not null (the caller has room for the
// whole band), else into the band's own rows. False when the source
// suspended before the band's coefficients were all there.
bool make_band(jpeg_decompressor* obj, sample_rows direct, uint32_t direct_rows) {
  output_bands* self = state_of(obj);
  if (self->single_pass && obj->input_imcu_row == self->next_imcu &&
      make_fused_band(obj, direct, direct_rows))
    return true;
  const uint32_t first = self->next_imcu;
  const uint32_t imcu_rows = std::min(self->job_count * self->imcu_per_job, obj->imcu_rows - first);
  // The row below the band is decoded too: the band's last rows need it
  // where the triangle filter reads across rows.
  if (self->single_pass) {
    const uint32_t last = std::min(first + imcu_rows, obj->imcu_rows - 1);
    if (self->entropy != nullptr)
      parallel_absorb(obj, self->entropy, last, self->ring, self->ring_first);
    if (!absorb_through(obj, last)) return false;
  }
  const uint32_t jobs = (imcu_rows + self->imcu_per_job - 1) / self->imcu_per_job;
  const uint32_t rows_in_band =
      std::min(imcu_rows * self->rows_per_imcu, obj->output_height - first * self->rows_per_imcu);
  for (uint32_t j = 0; j < jobs; j++) {
    band_pipeline* p = &self->jobs[j];
    p->first_imcu = first + j * self->imcu_per_job;
    p->imcu_count = std::min(self->imcu_per_job, first + imcu_rows - p->first_imcu);
    point_rows(self, p, j * self->imcu_per_job * self->rows_per_imcu, rows_in_band, direct);
  }
  if (!self->single_pass) {
    run_parallel(header_of(obj), jobs, run_pipeline, self);
  } else {
    // The next band's rows are entropy-decoded meanwhile: by jobs of their
    // own in the same batch where the data allow it, or on this thread.
    const uint32_t next_first = first + imcu_rows;
    const uint32_t ahead =
        std::min(next_first + self->job_count * self->imcu_per_job, obj->imcu_rows - 1);
    const bool decode_ahead = next_first < obj->imcu_rows && obj->input_imcu_row <= ahead;
    self->entropy_jobs =
        decode_ahead && self->entropy != nullptr
            ? plan_parallel_absorb(obj, self->entropy, ahead, self->ring, self->ring_first, true)
            : 0;
    start_parallel(header_of(obj), self->entropy_jobs + jobs, run_band_step, self);
    // A suspension here only stops the decoding ahead: the next band goes
    // on from where it stopped.
    if (decode_ahead && (self->entropy == nullptr || !parallel_absorb_planned(self->entropy)))
      absorb_through(obj, ahead);
    finish_parallel(header_of(obj));
    if (self->entropy != nullptr) finish_parallel_absorb(obj, self->entropy);
    self->entropy_jobs = 0;
  }
  self->next_imcu = first + imcu_rows;
  self->band_rows = rows_in_band;
  self->band_next = 0;
  // The next band starts with the row above it in the ring.
  if (self->single_pass && self->next_imcu < obj->imcu_rows) advance_ring(obj, self->next_imcu - 1);
  return true;
}

void produce_rows(jpeg_decompressor* obj, sample_rows output, uint32_t* row_counter,
                  uint32_t rows_available) {
  output_bands* self = state_of(obj);
  if (!self->active) {
    obj->main_buffer = self->inner;
    self->inner->produce_rows(obj, output, row_counter, rows_available);
    obj->main_buffer = &self->pub;
    return;
  }
  if (self->band_next == self->band_rows) {
    if (self->next_imcu >= obj->imcu_rows) return;
    // The caller's rows take the band directly when they hold all of it.
    const uint32_t first_row = self->next_imcu * self->rows_per_imcu;
    const uint32_t whole_band =
        std::min(self->most_band_imcu * self->rows_per_imcu, obj->output_height - first_row);
    const bool direct = rows_available - *row_counter >= whole_band;
    if (!make_band(obj, direct ? output + *row_counter : nullptr, rows_available - *row_counter))
      return;
    if (direct) {
      *row_counter += self->band_rows;
      self->band_next = self->band_rows;
      return;
    }
  }
  const uint32_t count = std::min(rows_available - *row_counter, self->band_rows - self->band_next);
  for (uint32_t r = 0; r < count; r++)
    copy_row(obj, self->band[self->band_next + r], output[*row_counter + r]);
  *row_counter += count;
  self->band_next += count;
}

}  // namespace

void create_output_bands(jpeg_decompressor* obj, bool merged) {
  if (obj->raw_output || obj->quantize) return;
  // In a single pass where each block becomes a few pixels (scaled to 1/4
  // and below) entropy decoding is nearly all the work: without it on the
  // workers, bands would only add the copying.
  // Nor are workers started then: they would only be started and joined.
  const bool single_pass = obj->coef_buffer->whole_image_arrays == nullptr;
  jpeg_object_header* h = header_of(obj);
  const uint64_t pixels = uint64_t{obj->output_width} * obj->output_height;
  if (single_pass && obj->min_scaled_block < 4 &&
      !parallel_huff_applies(obj, threads_planned(h, pixels)))
    return;
  // Called once the whole-image arrays are taken: what one thread may still
  // need is the tables of later scans.
  const size_t reserve = later_tables_bound();
  start_workers(h, pixels, reserve);
  const auto threads = static_cast<uint32_t>(worker_threads(h));
  if (threads <= 1 || obj->imcu_rows < 2) return;
  const bool parallel_entropy =
      single_pass && parallel_huff_applies(obj, static_cast<int32_t>(threads));
  if (single_pass && obj->min_scaled_block < 4 && !parallel_entropy) return;

  const uint32_t rows_per_imcu =
      static_cast<uint32_t>(obj->max_v_factor) * static_cast<uint32_t>(obj->min_scaled_block);
  const uint64_t imcu_bytes = uint64_t{rows_per_imcu} * row_bytes(obj);
  // A single pass decodes the next band while one is made: a job per
  // thread keeps the bands short, so that less of the work waits for the
  // first band's decoding and the last band's reconstruction.
  const uint32_t job_count = std::min({kMaxJobs, (single_pass ? 1 : 2) * threads, obj->imcu_rows});
  // As few runs as the jobs need to cover the image, as long as the band
  // stays within its bound.
  const uint64_t by_image = (obj->imcu_rows + job_count - 1) / job_count;
  const uint64_t by_memory = std::max<uint64_t>(kMaxBandBytes / (imcu_bytes * job_count), 1);
  // A job of a few rows at least, or the lead-in row costs too much.
  const auto imcu_per_job =
      static_cast<uint32_t>(std::min({by_image, std::max<uint64_t>(by_memory, kMinRunRows),
                                      single_pass ? kMaxSinglePassRunRows : kMaxRunRows}));

  // Bands are only a speed-up: where their rows (and each job's own stage
  // buffers, of about the same size again) would take more than a quarter
  // of what the memory limit leaves beside what one thread still needs, the
  // image is decoded on one thread, so that a limit one thread fits under is
  // not the error of a threaded decode.
  // The ring of a single pass: each component's block rows of two bands
  // (the one being made and the next, decoded meanwhile), with the row
  // above the first and the row below the second.
  // Fused bands add each job's two rows of coefficients, and their longer
  // runs a longer band; without room for them, bands are made from the ring.
  uint32_t fused_count =
      parallel_entropy ? std::min({kMaxJobs, std::max(kMinFusedRuns, threads), obj->imcu_rows}) : 0;
  uint32_t ring_width[MAX_COMPONENTS] = {};
  uint32_t ring_height[MAX_COMPONENTS] = {};
  uint64_t ring_bytes = 0;
  uint64_t fused_bytes = 0;
  if (single_pass) {
    for (int32_t ci = 0; ci < obj->component_count; ++ci) {
      const jpeg_component* comp = &obj->components[ci];
      ring_width[ci] =
          static_cast<uint32_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor));
      ring_height[ci] = (2 * job_count * imcu_per_job + 2) * static_cast<uint32_t>(comp->v_factor);
      ring_bytes += uint64_t{ring_width[ci]} * ring_height[ci] * sizeof(coef_block);
      fused_bytes += uint64_t{fused_count} * ring_width[ci] * 2 *
                     static_cast<uint32_t>(comp->v_factor) * sizeof(coef_block);
    }
  }
  uint32_t fused_per_job = 0;
  if (fused_count != 0) {
    const uint64_t fused_by_image = (obj->imcu_rows + fused_count - 1) / fused_count;
    const uint64_t fused_by_memory =
        std::max<uint64_t>(kMaxFusedBandBytes / (imcu_bytes * fused_count), 1);
    fused_per_job = static_cast<uint32_t>(std::min(
        {fused_by_image, std::max<uint64_t>(fused_by_memory, kMinRunRows), kMaxFusedRunRows}));
  }
  const auto band_bytes = [&](uint32_t fused_rows) {
    return std::max(uint64_t{job_count} * imcu_per_job, uint64_t{fused_rows}) * imcu_bytes;
  };
  const size_t room = allocator_bytes_beside(h, reserve) / 4;
  if (fused_count != 0 &&
      ring_bytes + fused_bytes + 2 * band_bytes(fused_count * fused_per_job) > room)
    fused_count = fused_per_job = 0;
  if (ring_bytes + (fused_count != 0 ? fused_bytes : 0) +
          2 * band_bytes(fused_count * fused_per_job) >
      room)
    return;
  const uint32_t pipelines = std::max(job_count, fused_count);
  const uint32_t most_per_job = std::max(imcu_per_job, fused_per_job);
  // A fused band into the caller's rows may take the whole image.
  // (Its first runs are up to a third longer than the mean, and a row.)
  const uint32_t longest_run =
      fused_count == 0
          ? most_per_job
          : 2 * std::max(most_per_job, (obj->imcu_rows + fused_count - 1) / fused_count) + 1;
  const uint32_t most_band_imcu = std::max(job_count * imcu_per_job, fused_count * fused_per_job);

  auto* self = alloc_small<output_bands>(obj, POOL_PER_IMAGE);
  self->inner = obj->main_buffer;
  self->pub.setup_pass = setup_pass;
  self->pub.produce_rows = produce_rows;
  self->job_count = job_count;
  self->imcu_per_job = imcu_per_job;
  self->rows_per_imcu = rows_per_imcu;
  self->lead_in = obj->upsampler->needs_context_rows ? 1 : 0;
  self->single_pass = single_pass;
  self->fused_count = fused_count;
  self->fused_per_job = fused_per_job;
  self->fused_band = false;
  self->fused_jobs = 0;
  self->most_band_imcu = most_band_imcu;
  self->entropy =
      parallel_entropy ? create_parallel_huff(obj, most_band_imcu, fused_count) : nullptr;
  self->entropy_jobs = 0;
  self->ring_first = 0;
  for (int32_t ci = 0; ci < MAX_COMPONENTS; ++ci) {
    self->ring[ci] = nullptr;
    self->ring_width[ci] = ring_width[ci];
  }
  if (self->single_pass) {
    for (int32_t ci = 0; ci < obj->component_count; ++ci)
      self->ring[ci] =
          obj->allocator->get_block_rows(h, POOL_PER_IMAGE, ring_width[ci], ring_height[ci]);
  }
  self->active = false;
  self->next_imcu = self->band_rows = self->band_next = 0;
  const auto width = static_cast<uint32_t>(row_bytes(obj));
  self->band =
      obj->allocator->get_sample_rows(h, POOL_PER_IMAGE, width, most_band_imcu * rows_per_imcu);
  self->jobs = alloc_small<band_pipeline>(obj, POOL_PER_IMAGE, pipelines);

  // Each job's modules are made as the object's are, then the object gets
  // its own back.
  decoder_main_buffer* own_main = obj->main_buffer;
  post_processor* own_post = obj->post;
  upsampler* own_upsampler = obj->upsampler;
  color_decoder* own_color = obj->color_decoder;
  // The jobs' lead-in rows in one piece, and the fused jobs' coefficients
  // per component in one piece.
  sample_rows lead_in_rows =
      self->lead_in == 0
          ? nullptr
          : obj->allocator->get_sample_rows(h, POOL_PER_IMAGE, width, pipelines * rows_per_imcu);
  block_rows fused_coefs[MAX_COMPONENTS] = {};
  for (int32_t ci = 0; ci < obj->component_count && fused_count != 0; ++ci)
    fused_coefs[ci] = obj->allocator->get_block_rows(
        h, POOL_PER_IMAGE, ring_width[ci],
        fused_count * 2 * static_cast<uint32_t>(obj->components[ci].v_factor));
  for (uint32_t j = 0; j < pipelines; j++) {
    band_pipeline* p = &self->jobs[j];
    if (merged) {
      create_merged_upsampler(obj);
      p->color = nullptr;
    } else {
      create_color_decoder(obj);
      create_upsampler(obj);
      p->color = obj->color_decoder;
    }
    p->upsampler = obj->upsampler;
    create_post_processor(obj, false);
    p->post = obj->post;
    create_decoder_main_buffer(obj, false);
    p->main_buffer = obj->main_buffer;
    p->lead_in = lead_in_rows == nullptr ? nullptr : lead_in_rows + j * rows_per_imcu;
    p->output = alloc_small<sample_row>(obj, POOL_PER_IMAGE,
                                        size_t{longest_run + self->lead_in} * rows_per_imcu);
    p->first_imcu = p->imcu_count = 0;
    p->index = j;
    for (int32_t ci = 0; ci < MAX_COMPONENTS; ++ci)
      p->coefs[ci] =
          j >= fused_count || ci >= obj->component_count
              ? nullptr
              : fused_coefs[ci] + j * 2 * static_cast<uint32_t>(obj->components[ci].v_factor);
    p->ring.pub = *obj->coef_buffer;
    p->ring.pub.decompress_rows = decompress_from_ring;
    p->ring.bands = self;
    p->ring.pipeline = p;
  }
  obj->main_buffer = own_main;
  obj->post = own_post;
  obj->upsampler = own_upsampler;
  obj->color_decoder = own_color;
  obj->main_buffer = &self->pub;
}

}  // namespace tessera
