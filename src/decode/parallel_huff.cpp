// Parallel entropy decoding of a sequential Huffman scan.
//
// A position in the scan's data is a bit counted from the scan's first byte
// (stuffed zero bytes are part of the 0xFF before them), which names the
// same place whatever a bit reader has buffered. The state between two MCUs
// is that position with the DC predictions, the place in the restart
// interval and the MCU's index: a checkpoint. A run of MCUs decoded from a
// checkpoint gives exactly what the sequential decoder gives there.
//
// With restart intervals the checkpoints are the starts of intervals, found
// by looking for the markers once per scan. Without, the data are cut into
// chunks and each chunk is decoded, only parsed, from its first byte as if
// an MCU started there, keeping the positions and predictions of its first
// MCU starts. Such a decoder falls into step with the true decode after a
// few codes; the true decode then passes through one of the kept MCU
// starts, and from there on both are the same: the caller, walking the
// chunks in order, finds where the true decode meets each chunk's decoder,
// and carries the MCU count and the predictions across. Where it does not
// meet them the caller decodes the chunk itself. The chunks of the first
// band are probed first, the others a band ahead, beside the jobs that
// decode a band (and reconstruct the one before).
//
// Jobs see the data only up to the marker that ends the scan, so their bit
// readers never call on the source; they report nothing: a warning on the
// way (a bad code, data running out), a restart marker out of place or
// anything else unusual leaves the band to the sequential decoder, which
// then warns as one thread does, and ends parallel decoding of the scan.
#include "decode/parallel_huff.h"

#include <algorithm>
#include <cstring>

#include "decode/bit_reader.h"
#include "decode/decoder_coef_buffer.h"
#include "decode/huff_decoder.h"
#include "decode/input_controller.h"
#include "decode/marker_reader.h"
#include "frame/allocator.h"
#include "frame/utils.h"
#include "frame/worker_pool.h"

namespace tessera {

namespace {

// MCU starts a chunk's decoder keeps: it is in step with the true decode
// after a few codes, typically within its first MCU or two.
constexpr uint32_t kKeptStarts = 16;
// Chunks are at least this long, and there are about this many per thread,
// so that every band of rows has several jobs for each thread.
constexpr size_t kMinChunkBytes = 1024;
constexpr uint32_t kChunksPerThread = 24;
constexpr uint32_t kMaxChunks = 1024;
constexpr int32_t kNoMessage = -1;
constexpr uint8_t kRestart0 = 0xD0;  // RST0; RST1..RST7 follow

struct checkpoint {
  uint64_t bit;  // position of the MCU's first bit
  uint64_t mcu;  // index in the scan
  uint32_t predictor[MAX_SCAN_COMPONENTS];
  uint32_t restarts_left;    // as the sequential decoder counts them
  int32_t expected_restart;  // number of the next RSTn
};

struct mcu_start {
  uint64_t bit;
  uint64_t mcus;  // MCUs the chunk's decoder had decoded there
  uint32_t predictor[MAX_SCAN_COMPONENTS];
};

// A chunk's decoder from a guessed start.
struct chunk_probe {
  uint64_t start_bit;
  uint64_t stop_bit;  // it stops at its first MCU start at or past this
  uint32_t kept;
  mcu_start starts[kKeptStarts];
  bool stopped;  // reached stop_bit (and nothing unusual after the kept starts)
  mcu_start stop;
};

// A band's run of MCUs.
struct band_job {
  checkpoint at;  // the start, then where the run ended
  uint64_t mcu_end;
  uint64_t next_bit;  // where the next run starts
  bool usual;
};

}  // namespace

struct parallel_huff {
  bool analysed;
  bool enabled;
  const uint8_t* base;        // the scan's first byte
  const uint8_t* end;         // the 0xFF of the marker that ends its data
  const uint8_t* buffer_end;  // end of the source's buffer
  uint64_t total_mcus;
  checkpoint* checkpoints;
  uint32_t checkpoint_count;
  uint32_t next_checkpoint;  // the first past the rows decoded so far
  chunk_probe* probes;
  uint32_t probe_count;
  uint32_t probed;           // chunks whose decoders have run
  uint32_t joined;           // chunks walked by the true decode (probe_count: no more)
  checkpoint truth;          // the true decode's state at the first MCU start in chunk `joined`
  uint32_t probe_first_job;  // the current batch's probe jobs
  uint32_t probe_jobs;
  uint32_t band_rows;  // iMCU rows the caller decodes at a time
  band_job* jobs;
  uint32_t job_count;
  uint8_t* entropy_records;  // a copy of the entropy decoder for each job
  size_t record_bytes;
  checkpoint scan_start;
  // The band being decoded.
  const block_rows* ring;
  uint32_t ring_first;
  uint32_t end_row;  // the first row it does not decode
  uint64_t blocks;
};

namespace {

// ---- Positions ----

// Position of the reader's next unread bit. The buffered bits are the last
// ones of the bytes before next_byte (before the marker, once read).
uint64_t reader_bit(const parallel_huff* self, const bit_reader& br) {
  const uint8_t* p = br.next_byte;
  if (br.decompressor->pending_marker != 0) p -= 2;
  int32_t bits = br.bit_count;
  while (bits > 0 && p > self->base) {
    --p;
    if (*p == 0 && p > self->base && p[-1] == 0xFF) --p;
    bits -= 8;
  }
  return static_cast<uint64_t>(p - self->base) * 8 + static_cast<uint64_t>(-bits);
}

// The reader at `bit`, seeing the data up to and including the end marker.
bit_reader reader_at(const parallel_huff* self, jpeg_decompressor* view, uint64_t bit) {
  const uint8_t* p = self->base + bit / 8;
  const auto offset = static_cast<int32_t>(bit % 8);
  bit_reader br{p, 0, 0, 0, view};
  if (offset != 0) {
    br.bit_buffer = (uint64_t{*p} << (BIT_BUFFER_BITS - 8)) << offset;
    br.bit_count = 8 - offset;
    br.next_byte = p + (*p == 0xFF ? 2 : 1);
  }
  br.bytes_left = static_cast<size_t>(self->end + 2 - br.next_byte);
  return br;
}

// The sequential decoder's state at `at`.
void write_position(jpeg_decompressor* obj, const parallel_huff* self, const checkpoint& at) {
  huff_position pos{};
  bit_reader br = reader_at(self, obj, at.bit);
  pos.next_byte = br.next_byte;
  pos.bytes_left = static_cast<size_t>(self->buffer_end - br.next_byte);
  pos.bit_buffer = br.bit_buffer;
  pos.bit_count = br.bit_count;
  std::memcpy(pos.predictor, at.predictor, sizeof pos.predictor);
  pos.restarts_left = at.restarts_left;
  pos.mcus_left = self->total_mcus - at.mcu;
  write_huff_position(obj, &pos);
  obj->marker_reader->expected_restart = at.expected_restart;
}

// ---- Quiet views ----

// A view that decodes for a job: its messages are only noted, its
// end-of-data state is its own, and it starts with no marker read.
struct quiet_view {
  jpeg_error_handler* handler;
  entropy_decoder* entropy;
  int32_t pending_marker;
  jpeg_error_handler quiet;
};

void note_message(jpeg_object_header*, int32_t) {}

void enter_quiet(jpeg_decompressor* view, quiet_view* q, void* entropy_record) {
  q->handler = view->error_handler;
  q->entropy = view->entropy;
  q->pending_marker = view->pending_marker;
  q->quiet = *view->error_handler;
  q->quiet.on_message = note_message;
  q->quiet.message_code = kNoMessage;
  view->error_handler = &q->quiet;
  view->entropy = copy_huff_decoder(view, entropy_record);
  view->entropy->data_exhausted = false;
  view->pending_marker = 0;
}

bool noted(const quiet_view* q) { return q->quiet.message_code != kNoMessage; }

void leave_quiet(jpeg_decompressor* view, const quiet_view* q) {
  view->error_handler = q->handler;
  view->entropy = q->entropy;
  view->pending_marker = q->pending_marker;
}

void* record_of(parallel_huff* self, uint32_t index) {
  return self->entropy_records + size_t{index} * self->record_bytes;
}

// ---- Runs of MCUs ----

// Past the restart marker due at `at`, whose interval must end in the byte
// `at` stands in (the encoder's padding) right before the marker.
bool take_restart(const parallel_huff* self, jpeg_decompressor* view, checkpoint* at) {
  const uint8_t* p = self->base + at->bit / 8;
  if (at->bit % 8 != 0) p += *p == 0xFF ? 2 : 1;
  if (p > self->end || p[0] != 0xFF || p[1] != kRestart0 + at->expected_restart) return false;
  at->bit = static_cast<uint64_t>(p + 2 - self->base) * 8;
  for (uint32_t& pr : at->predictor) pr = 0;
  at->restarts_left = view->restart_interval;
  at->expected_restart = (at->expected_restart + 1) & 7;
  return true;
}

// The blocks of MCU `mcu` in the band's ring, zeroed.
void locate_blocks(jpeg_decompressor* view, const parallel_huff* self, uint64_t mcu,
                   coef_block** blocks) {
  const uint64_t mcu_row = mcu / view->mcus_per_row;
  const auto x = static_cast<uint32_t>(mcu % view->mcus_per_row);
  uint32_t imcu = static_cast<uint32_t>(mcu_row);
  uint32_t y = 0;
  if (view->scan_component_count == 1) {
    const auto v = static_cast<uint32_t>(view->scan_components[0]->v_factor);
    imcu = static_cast<uint32_t>(mcu_row / v);
    y = static_cast<uint32_t>(mcu_row % v);
  }
  int32_t n = 0;
  for (int32_t ci = 0; ci < view->scan_component_count; ++ci) {
    const jpeg_component* comp = view->scan_components[ci];
    block_rows rows = self->ring[comp->index] +
                      (imcu - self->ring_first) * static_cast<uint32_t>(comp->v_factor) + y;
    const uint32_t start = x * static_cast<uint32_t>(comp->mcu_width);
    for (int32_t r = 0; r < comp->mcu_height; ++r)
      for (int32_t i = 0; i < comp->mcu_width; ++i) blocks[n++] = rows[r] + start + i;
  }
  for (int32_t i = 0; i < n; ++i) zero_fill(blocks[i], sizeof(coef_block));
}

// Decodes from `at` up to MCU `mcu_end` into the ring, taking the restart
// markers on the way (and one due right after); false on anything unusual.
bool decode_run(jpeg_decompressor* view, const parallel_huff* self, const quiet_view* q,
                checkpoint* at, uint64_t mcu_end) {
  const uint32_t interval = view->restart_interval;
  bit_reader br = reader_at(self, view, at->bit);
  coef_block* blocks[MAX_MCU_BLOCKS];
  for (; at->mcu < mcu_end; ++at->mcu) {
    if (interval != 0 && at->restarts_left == 0) {
      at->bit = reader_bit(self, br);
      if (!take_restart(self, view, at)) return false;
      view->pending_marker = 0;
      br = reader_at(self, view, at->bit);
    }
    locate_blocks(view, self, at->mcu, blocks);
    if (!decode_huff_mcu(view, br, at->predictor, blocks) || noted(q)) return false;
    --at->restarts_left;
  }
  at->bit = reader_bit(self, br);
  if (interval != 0 && at->restarts_left == 0 && at->mcu < self->total_mcus) {
    if (!take_restart(self, view, at)) return false;
  }
  return true;
}

void run_band_job(jpeg_object_header* h, void* context, uint32_t index) {
  auto* view = reinterpret_cast<jpeg_decompressor*>(h);
  auto* self = static_cast<parallel_huff*>(context);
  band_job* job = &self->jobs[index];
  quiet_view q;
  enter_quiet(view, &q, record_of(self, index));
  job->usual = decode_run(view, self, &q, &job->at, job->mcu_end) && !noted(&q);
  leave_quiet(view, &q);
}

// ---- Chunks without restart markers ----

// Parses MCUs from the probe's start, keeping its first MCU starts, until
// an MCU starts at or past its stop (or, for the last chunk, it has kept
// all it keeps), or where the data run out.
void probe_chunk(jpeg_decompressor* view, const parallel_huff* self, quiet_view* q,
                 chunk_probe* probe, const uint32_t* predictor, bool keep_starts,
                 uint64_t mcu_limit) {
  bit_reader br = reader_at(self, view, probe->start_bit);
  mcu_start now{};
  std::memcpy(now.predictor, predictor, sizeof now.predictor);
  probe->kept = 0;
  probe->stopped = false;
  for (now.mcus = 0;; ++now.mcus) {
    now.bit = reader_bit(self, br);
    if (keep_starts && probe->kept < kKeptStarts) probe->starts[probe->kept++] = now;
    if (now.bit >= probe->stop_bit) {
      probe->stop = now;
      probe->stopped = true;
      return;
    }
    if (now.mcus == mcu_limit ||
        (keep_starts && probe->kept == kKeptStarts && probe->stop_bit == UINT64_MAX))
      return;
    if (!decode_huff_mcu(view, br, now.predictor, nullptr) || view->entropy->data_exhausted) return;
    // What came before a bad code is of no use: the true decode cannot
    // meet this one there without meeting the bad code too. The starts
    // after it are kept instead.
    if (noted(q)) {
      q->quiet.message_code = kNoMessage;
      probe->kept = 0;
    }
  }
}

// Job `index` of a batch probes chunk probed + index - probe_first_job.
void run_probe_job(jpeg_object_header* h, void* context, uint32_t index) {
  auto* view = reinterpret_cast<jpeg_decompressor*>(h);
  auto* self = static_cast<parallel_huff*>(context);
  const uint32_t chunk = self->probed + index - self->probe_first_job;
  quiet_view q;
  enter_quiet(view, &q, record_of(self, index));
  // The first chunk starts where the scan does; the others guess.
  const uint32_t zero[MAX_SCAN_COMPONENTS] = {};
  probe_chunk(view, self, &q, &self->probes[chunk], chunk == 0 ? self->scan_start.predictor : zero,
              chunk != 0, self->total_mcus - self->scan_start.mcu);
  leave_quiet(view, &q);
}

void add_checkpoint(parallel_huff* self, const checkpoint& at) {
  self->checkpoints[self->checkpoint_count++] = at;
}

// Walks the chunks in order from the first, whose decoder started at the
// true start: each chunk after it gets the true state at its first MCU
// start as a checkpoint, and the true decode goes on with the chunk's own
// decoder from where the two meet. Goes as far as the chunks probed so far
// allow, and on from there when called again.
void join_probes(jpeg_decompressor* obj, parallel_huff* self) {
  checkpoint& truth = self->truth;
  if (self->joined == 0) {
    const chunk_probe* first = &self->probes[0];
    if (!first->stopped) {
      self->joined = self->probe_count;
      return;
    }
    truth = self->scan_start;
    truth.bit = first->stop.bit;
    truth.mcu += first->stop.mcus;
    std::memcpy(truth.predictor, first->stop.predictor, sizeof truth.predictor);
    self->joined = 1;
  }
  for (; self->joined < self->probed; ++self->joined) {
    const uint32_t i = self->joined;
    if (truth.mcu >= self->total_mcus || self->checkpoint_count == kMaxChunks) break;
    truth.restarts_left =
        self->scan_start.restarts_left - static_cast<uint32_t>(truth.mcu - self->scan_start.mcu);
    add_checkpoint(self, truth);
    if (i == self->probe_count - 1) break;
    const chunk_probe* probe = &self->probes[i];
    // Where the true decode, from its first MCU start in the chunk on,
    // meets one of the starts the chunk's decoder kept; the caller decodes
    // until it does (nothing when the chunk's first one is the true one).
    uint32_t k = 0;
    quiet_view q;
    enter_quiet(obj, &q, record_of(self, 0));
    bit_reader br = reader_at(self, obj, truth.bit);
    bool failed = false;
    for (;;) {
      while (k < probe->kept && probe->starts[k].bit < truth.bit) k++;
      if (k < probe->kept && probe->starts[k].bit == truth.bit) break;
      if (truth.bit >= probe->stop_bit) break;
      if (truth.mcu >= self->total_mcus || !decode_huff_mcu(obj, br, truth.predictor, nullptr) ||
          noted(&q)) {
        failed = true;
        break;
      }
      truth.mcu++;
      truth.bit = reader_bit(self, br);
    }
    leave_quiet(obj, &q);
    const bool met = k < probe->kept && probe->starts[k].bit == truth.bit;
    // The chunk's decoder never met the true decode: the caller's decode
    // reached the next chunk itself.
    if (!failed && !met) continue;
    // Met, but the chunk's decoder did not get through its chunk cleanly.
    if (failed || !probe->stopped) break;
    const mcu_start& from = probe->starts[k];
    truth.mcu += probe->stop.mcus - from.mcus;
    for (int32_t c = 0; c < MAX_SCAN_COMPONENTS; ++c)
      truth.predictor[c] += probe->stop.predictor[c] - from.predictor[c];
    truth.bit = probe->stop.bit;
  }
  // Nothing more joins after a break.
  if (self->joined < self->probed) self->joined = self->probe_count;
}

// Takes the chunks the batch probed into the checkpoints.
void join_planned_probes(jpeg_decompressor* obj, parallel_huff* self) {
  if (self->probe_jobs == 0) return;
  self->probed += self->probe_jobs;
  self->probe_jobs = 0;
  join_probes(obj, self);
}

// Probes for the chunks the next `rows` iMCU rows are likely to need, with
// a margin: their jobs come after `first_job` others in a batch.
uint32_t plan_probes(parallel_huff* self, const jpeg_decompressor* obj, uint32_t rows,
                     uint32_t first_job) {
  if (self->joined >= self->probe_count) return 0;
  const uint64_t wanted =
      uint64_t{self->probe_count} * rows * 5 / 4 / std::max<uint32_t>(obj->imcu_rows, 1) + 2;
  const auto count =
      static_cast<uint32_t>(std::min<uint64_t>(wanted, self->probe_count - self->probed));
  self->probe_first_job = first_job;
  self->probe_jobs = count;
  return count;
}

// ---- The scan's data ----

// Finds the marker that ends the scan's data in the source's buffer, with
// the restart markers before it as checkpoints; false where the data are
// not all there or hold anything but stuffed bytes and restart markers in
// their order.
bool survey_data(jpeg_decompressor* obj, parallel_huff* self) {
  const uint8_t* p = self->base;
  const uint8_t* limit = self->buffer_end;
  const uint32_t interval = obj->restart_interval;
  checkpoint at = self->scan_start;
  // The first marker comes before the MCU the restart countdown reaches.
  uint64_t next_mcu = at.mcu + at.restarts_left;
  int32_t expected = at.expected_restart;
  const uint64_t spacing =
      std::max<uint64_t>(kMinChunkBytes, static_cast<uint64_t>(limit - p) / kMaxChunks);
  for (;;) {
    p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(limit - p)));
    if (p == nullptr || p + 1 >= limit) return false;
    const uint8_t code = p[1];
    if (code == 0) {
      p += 2;
      continue;
    }
    // Fill bytes before a marker would have a reader look past it.
    if (code == 0xFF) return false;
    if (code < kRestart0 || code > kRestart0 + 7) break;
    if (interval == 0 || code != kRestart0 + expected || next_mcu >= self->total_mcus) return false;
    expected = (expected + 1) & 7;
    at.bit = static_cast<uint64_t>(p + 2 - self->base) * 8;
    at.mcu = next_mcu;
    for (uint32_t& pr : at.predictor) pr = 0;
    at.restarts_left = interval;
    at.expected_restart = expected;
    next_mcu += interval;
    // Intervals of a few bytes are grouped: a checkpoint per chunk is
    // enough for the jobs.
    const uint64_t bytes = static_cast<uint64_t>(p - self->base);
    if (self->checkpoint_count < kMaxChunks &&
        (self->checkpoint_count == 0 ||
         bytes >= self->checkpoints[self->checkpoint_count - 1].bit / 8 + spacing))
      add_checkpoint(self, at);
    p += 2;
  }
  self->end = p;
  // Every interval's marker is there (none is missing before the end).
  return interval == 0 || next_mcu >= self->total_mcus;
}

// Once per scan, at its start: the data, then the checkpoints.
void analyse(jpeg_decompressor* obj, parallel_huff* self) {
  self->analysed = true;
  jpeg_object_header* h = header_of(obj);
  const auto threads = static_cast<uint32_t>(worker_threads(h));
  if (threads <= 1 || !is_sequential_huff(obj) || obj->input_imcu_row != 0) return;
  // Restart markers are traced as the sequential decoder reads them.
  if (obj->restart_interval != 0 && obj->error_handler->trace_depth >= 3) return;
  huff_position pos;
  read_huff_position(obj, &pos);
  if (pos.bit_count != 0 || pos.mcus_left != mcus_in_scan(obj)) return;
  self->base = pos.next_byte;
  self->buffer_end = pos.next_byte + pos.bytes_left;
  self->total_mcus = mcus_in_scan(obj);
  checkpoint& start = self->scan_start;
  start.bit = 0;
  start.mcu = 0;
  std::memcpy(start.predictor, pos.predictor, sizeof start.predictor);
  start.restarts_left = pos.restarts_left;
  start.expected_restart = obj->marker_reader->expected_restart;

  const size_t record_bytes = (huff_decoder_record_size() + 15) / 16 * 16;
  const size_t need =
      size_t{kMaxChunks} * (sizeof(checkpoint) + sizeof(band_job) + 2 * record_bytes) +
      (obj->restart_interval == 0 ? size_t{kMaxChunks} * sizeof(chunk_probe) : 0);
  if (need > allocator_bytes_allowed(h) / 4) return;
  self->record_bytes = record_bytes;
  self->checkpoints = alloc_large<checkpoint>(obj, POOL_PER_IMAGE, kMaxChunks);
  // A batch has a job per checkpoint of a band, the band's start and a
  // probe per chunk.
  self->jobs = alloc_large<band_job>(obj, POOL_PER_IMAGE, kMaxChunks + 1);
  self->entropy_records =
      alloc_large<uint8_t>(obj, POOL_PER_IMAGE, (2 * kMaxChunks + 1) * record_bytes);
  self->checkpoint_count = 0;
  if (!survey_data(obj, self)) return;

  if (obj->restart_interval == 0) {
    const size_t bytes = static_cast<size_t>(self->end - self->base);
    const auto chunks = static_cast<uint32_t>(
        std::min<size_t>({bytes / kMinChunkBytes, size_t{threads} * kChunksPerThread, kMaxChunks}));
    if (chunks < 2) return;
    // The probes and the walk that meets them parse every component.
    prepare_huff_parsing(obj);
    self->probes = alloc_large<chunk_probe>(obj, POOL_PER_IMAGE, chunks);
    self->probe_count = chunks;
    for (uint32_t i = 0; i < chunks; ++i) {
      chunk_probe* probe = &self->probes[i];
      const uint8_t* p = self->base + bytes * i / chunks;
      // Not on the stuffed zero of a 0xFF.
      if (i > 0 && p[0] == 0 && p[-1] == 0xFF) p++;
      probe->start_bit = static_cast<uint64_t>(p - self->base) * 8;
    }
    for (uint32_t i = 0; i < chunks; ++i)
      self->probes[i].stop_bit = i + 1 < chunks ? self->probes[i + 1].start_bit : UINT64_MAX;
    // The chunks of the first band now, the others a band ahead in the
    // batches that decode the bands.
    self->probed = self->joined = 0;
    const uint32_t jobs = plan_probes(self, obj, self->band_rows + 2, 0);
    run_parallel(h, jobs, run_probe_job, self);
    join_planned_probes(obj, self);
  }
  self->next_checkpoint = 0;
  self->enabled = self->checkpoint_count > 0;
}

}  // namespace

bool parallel_huff_applies(const jpeg_decompressor* obj, int32_t threads) {
  // Without restart markers, chunks cost a second pass over the data: on
  // two threads that takes more than the caller's thread decoding beside
  // the reconstruction.
  return obj->coef_buffer->whole_image_arrays == nullptr && !obj->progressive &&
         !obj->use_arithmetic && !obj->lossless && is_sequential_huff(obj) &&
         (obj->restart_interval != 0 ? threads >= 2 : threads >= 3);
}

parallel_huff* create_parallel_huff(jpeg_decompressor* obj, uint32_t band_rows) {
  auto* self = alloc_small<parallel_huff>(obj, POOL_PER_IMAGE);
  std::memset(static_cast<void*>(self), 0, sizeof *self);
  self->band_rows = band_rows;
  return self;
}

uint32_t plan_parallel_absorb(jpeg_decompressor* obj, parallel_huff* self, uint32_t last,
                              const block_rows* ring, uint32_t ring_first, bool probe_ahead) {
  self->job_count = 0;
  self->probe_jobs = 0;
  if (self->analysed && !self->enabled) return 0;
  const uint32_t end_row = std::min(last + 1, obj->imcu_rows - 1);
  if (obj->input_imcu_row >= end_row || obj->pending_marker != 0 || !input_at_row_start(obj) ||
      !is_sequential_huff(obj) || obj->entropy->data_exhausted)
    return 0;
  if (!self->analysed) {
    analyse(obj, self);
    if (!self->enabled) return 0;
  }
  huff_position pos;
  read_huff_position(obj, &pos);
  // The source's buffer must still be the one surveyed.
  if (pos.next_byte < self->base || pos.next_byte > self->end + 2 ||
      pos.next_byte + pos.bytes_left != self->buffer_end) {
    self->enabled = false;
    return 0;
  }
  bit_reader serial{pos.next_byte, pos.bytes_left, pos.bit_buffer, pos.bit_count, obj};
  checkpoint start{};
  start.bit = reader_bit(self, serial);
  start.mcu = self->total_mcus - pos.mcus_left;
  std::memcpy(start.predictor, pos.predictor, sizeof start.predictor);
  start.restarts_left = pos.restarts_left;
  start.expected_restart = obj->marker_reader->expected_restart;

  const auto mcu_of_row = [obj](uint32_t row) {
    const uint64_t rows =
        obj->scan_component_count == 1
            ? uint64_t{row} * static_cast<uint32_t>(obj->scan_components[0]->v_factor)
            : row;
    return rows * obj->mcus_per_row;
  };
  const uint64_t mcu_end = mcu_of_row(end_row);
  if (start.mcu != mcu_of_row(obj->input_imcu_row)) {
    self->enabled = false;
    return 0;
  }
  while (self->next_checkpoint < self->checkpoint_count &&
         self->checkpoints[self->next_checkpoint].mcu <= start.mcu)
    self->next_checkpoint++;
  uint32_t jobs = 0;
  self->jobs[jobs++].at = start;
  for (uint32_t c = self->next_checkpoint;
       c < self->checkpoint_count && self->checkpoints[c].mcu < mcu_end; ++c)
    self->jobs[jobs++].at = self->checkpoints[c];
  const uint64_t blocks = (mcu_end - start.mcu) * static_cast<uint32_t>(obj->blocks_per_mcu);
  const input_controller* ic = obj->input_ctl;
  // One run is what the sequential decoder does anyway; a work budget the
  // band would pass is the sequential decoder's to raise at its MCU.
  if (jobs < 2 || (ic->max_work != 0 && ic->work_done + blocks > ic->max_work)) jobs = 0;
  const uint32_t probes =
      probe_ahead && self->probes != nullptr ? plan_probes(self, obj, self->band_rows, jobs) : 0;
  if (jobs == 0) return probes;
  for (uint32_t j = 0; j + 1 < jobs; ++j) {
    self->jobs[j].mcu_end = self->jobs[j + 1].at.mcu;
    self->jobs[j].next_bit = self->jobs[j + 1].at.bit;
  }
  self->jobs[jobs - 1].mcu_end = mcu_end;
  self->ring = ring;
  self->ring_first = ring_first;
  self->job_count = jobs;
  self->end_row = end_row;
  self->blocks = blocks;
  return jobs + probes;
}

bool parallel_absorb_planned(const parallel_huff* self) { return self->job_count != 0; }

void run_absorb_job(jpeg_object_header* view, parallel_huff* self, uint32_t index) {
  if (index < self->job_count)
    run_band_job(view, self, index);
  else
    run_probe_job(view, self, index);
}

namespace {

void run_absorb_job_of(jpeg_object_header* view, void* context, uint32_t index) {
  run_absorb_job(view, static_cast<parallel_huff*>(context), index);
}

}  // namespace

void finish_parallel_absorb(jpeg_decompressor* obj, parallel_huff* self) {
  const uint32_t jobs = self->job_count;
  self->job_count = 0;
  if (jobs == 0) {
    join_planned_probes(obj, self);
    return;
  }
  // Each run must have ended where the next began.
  for (uint32_t j = 0; j < jobs; ++j) {
    const band_job& job = self->jobs[j];
    if (!job.usual || (j + 1 < jobs && job.at.bit != job.next_bit)) {
      self->enabled = false;
      return;
    }
  }
  write_position(obj, self, self->jobs[jobs - 1].at);
  count_work(obj, static_cast<uint32_t>(self->blocks));
  move_input_to_row(obj, self->end_row);
  join_planned_probes(obj, self);
}

void parallel_absorb(jpeg_decompressor* obj, parallel_huff* self, uint32_t last,
                     const block_rows* ring, uint32_t ring_first) {
  const uint32_t jobs = plan_parallel_absorb(obj, self, last, ring, ring_first, true);
  if (jobs == 0) return;
  run_parallel(header_of(obj), jobs, run_absorb_job_of, self);
  finish_parallel_absorb(obj, self);
}

}  // namespace tessera
