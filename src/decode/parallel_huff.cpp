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
// decode a band (and reconstruct the one before). Those later decoders
// keep what they decode in staging places, where the image is tall enough
// for the places to be reused: from where the true decode met a chunk's
// decoder on, its MCUs are the true ones with DC values off by the
// difference of the two predictions there, so the band's job copies them
// and adds that difference instead of decoding them again.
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
  uint64_t bit;    // position of the MCU's first bit
  uint64_t mcu;    // index in the scan
  uint32_t chunk;  // without restart markers, the chunk it stands in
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
  // The decoder's first `staged` MCUs, decoded cleanly into the chunk's
  // staging place with its own DC predictions.
  uint64_t staged;
  // Where the true decode met it: from MCU `met_from` of the decoder on,
  // MCU met_mcu + (m - met_from) of the scan, DC values off by dc_offset.
  bool met;
  uint64_t met_mcu;
  uint64_t met_from;
  uint32_t dc_offset[MAX_SCAN_COMPONENTS];
};

// The state after a staged MCU.
struct staged_end {
  uint64_t bit;
  uint32_t predictor[MAX_SCAN_COMPONENTS];
};

// A band's run of MCUs.
struct band_job {
  checkpoint at;  // the start, then where the run ended
  uint64_t mcu_end;
  uint64_t next_bit;  // where the next run starts
  bool usual;
};

// A run of a fused band: its job decodes the iMCU rows it reconstructs,
// one at a time, from the checkpoint before the first of them.
struct fused_run {
  checkpoint at;         // where its decoding stands
  uint32_t next_row;     // the row it decodes next
  bool begun;            // `at` stands at next_row's start
  uint32_t own_row;      // its run's first row (after a row of context above)
  uint32_t end_row;      // the first row after its run
  checkpoint own_start;  // the state at own_row's start
  checkpoint end;        // the state at end_row's start
  bool usual;
  bool ended;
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
  // A place per chunk in a ring of `staging_places` where its decoder
  // keeps what it decodes, up to `staging_mcus` MCUs, so that the band
  // decoding the chunk copies them instead of decoding them again. A chunk
  // is staged only where its place no longer holds one still to be read.
  coef_block* staging_blocks;
  staged_end* staging_ends;
  uint32_t staging_places;
  uint64_t staging_mcus;
  uint32_t unread_chunk;  // the first chunk the bands may still read
  // The band being decoded.
  const block_rows* ring;
  uint32_t ring_first;
  uint32_t end_row;  // the first row it does not decode
  uint64_t blocks;
  // Fused bands (the caller's jobs decode the rows they reconstruct):
  // whether the caller makes them, and the current band's runs.
  bool fused;
  fused_run* runs;
  uint32_t run_capacity;
  uint32_t run_count;
  checkpoint band_start;  // the true state at the band's first row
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

// Where a run's MCUs go: per component index, the block rows of iMCU row
// `first` first.
struct destination {
  const block_rows* rows;
  uint32_t first;
};

// The blocks of MCU `mcu` at the destination; their number.
int32_t find_blocks(jpeg_decompressor* view, const destination& to, uint64_t mcu,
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
    block_rows rows =
        to.rows[comp->index] + (imcu - to.first) * static_cast<uint32_t>(comp->v_factor) + y;
    const uint32_t start = x * static_cast<uint32_t>(comp->mcu_width);
    for (int32_t r = 0; r < comp->mcu_height; ++r)
      for (int32_t i = 0; i < comp->mcu_width; ++i) blocks[n++] = rows[r] + start + i;
  }
  return n;
}

// The same, zeroed.
void locate_blocks(jpeg_decompressor* view, const destination& to, uint64_t mcu,
                   coef_block** blocks) {
  const int32_t n = find_blocks(view, to, mcu, blocks);
  for (int32_t i = 0; i < n; ++i) zero_fill(blocks[i], sizeof(coef_block));
}

uint32_t staging_place(const parallel_huff* self, uint32_t chunk) {
  return chunk % self->staging_places;
}

coef_block* staged_blocks(const parallel_huff* self, uint32_t chunk, uint64_t m,
                          const jpeg_decompressor* view) {
  return self->staging_blocks + (uint64_t{staging_place(self, chunk)} * self->staging_mcus + m) *
                                    static_cast<uint32_t>(view->blocks_per_mcu);
}

const staged_end* staged_ends(const parallel_huff* self, uint32_t chunk) {
  return self->staging_ends + uint64_t{staging_place(self, chunk)} * self->staging_mcus;
}

// Copies the chunk's staged MCUs from `at` on, as many as it has and the
// run wants, into the ring with the true DC values; `at` goes past them.
void copy_staged(jpeg_decompressor* view, const parallel_huff* self, const destination& to,
                 const chunk_probe* chunk, uint32_t index, checkpoint* at, uint64_t mcu_end) {
  if (!chunk->met || at->mcu < chunk->met_mcu) return;
  const uint64_t m = chunk->met_from + (at->mcu - chunk->met_mcu);
  if (m >= chunk->staged) return;
  const uint64_t n = std::min(chunk->staged - m, mcu_end - at->mcu);
  const coef_block* from = staged_blocks(self, index, m, view);
  coef_block* blocks[MAX_MCU_BLOCKS];
  for (uint64_t i = 0; i < n; ++i, ++at->mcu) {
    const int32_t count = find_blocks(view, to, at->mcu, blocks);
    for (int32_t b = 0; b < count; ++b, ++from) {
      std::memcpy(blocks[b], from, sizeof(coef_block));
      coef_t& dc = (*blocks[b])[0];
      dc = static_cast<coef_t>(static_cast<uint32_t>(dc) +
                               chunk->dc_offset[view->mcu_block_component[b]]);
    }
  }
  const staged_end& end = staged_ends(self, index)[m + n - 1];
  at->bit = end.bit;
  for (int32_t c = 0; c < MAX_SCAN_COMPONENTS; ++c)
    at->predictor[c] = end.predictor[c] + chunk->dc_offset[c];
}

// Decodes from `at` up to MCU `mcu_end` into the destination (only parses
// where its rows are null), taking the restart markers on the way (and one
// due right after); false on anything unusual.
bool decode_run(jpeg_decompressor* view, const parallel_huff* self, const quiet_view* q,
                checkpoint* at, uint64_t mcu_end, const destination& to) {
  const uint32_t interval = view->restart_interval;
  bit_reader br = reader_at(self, view, at->bit);
  coef_block* blocks[MAX_MCU_BLOCKS];
  const chunk_probe* chunk =
      self->staging_blocks != nullptr && to.rows != nullptr ? &self->probes[at->chunk] : nullptr;
  for (; at->mcu < mcu_end; ++at->mcu) {
    if (chunk != nullptr) {
      const uint64_t before = at->mcu;
      copy_staged(view, self, to, chunk, at->chunk, at, mcu_end);
      if (at->mcu != before) {
        view->pending_marker = 0;
        br = reader_at(self, view, at->bit);
        if (at->mcu == mcu_end) break;
      }
    }
    if (interval != 0 && at->restarts_left == 0) {
      at->bit = reader_bit(self, br);
      if (!take_restart(self, view, at)) return false;
      view->pending_marker = 0;
      br = reader_at(self, view, at->bit);
    }
    if (to.rows != nullptr) locate_blocks(view, to, at->mcu, blocks);
    if (!decode_huff_mcu(view, br, at->predictor, to.rows != nullptr ? blocks : nullptr) ||
        noted(q))
      return false;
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
  job->usual = decode_run(view, self, &q, &job->at, job->mcu_end, {self->ring, self->ring_first}) &&
               !noted(&q);
  leave_quiet(view, &q);
}

// ---- Chunks without restart markers ----

// Parses MCUs from the probe's start, keeping its first MCU starts, until
// an MCU starts at or past its stop (or, for the last chunk, it has kept
// all it keeps), or where the data run out.
void probe_chunk(jpeg_decompressor* view, const parallel_huff* self, quiet_view* q,
                 chunk_probe* probe, uint32_t index, const uint32_t* predictor, bool keep_starts,
                 uint64_t mcu_limit) {
  bit_reader br = reader_at(self, view, probe->start_bit);
  mcu_start now{};
  std::memcpy(now.predictor, predictor, sizeof now.predictor);
  probe->kept = 0;
  probe->stopped = false;
  probe->staged = 0;
  probe->met = false;
  // Staged only where its place is free.
  bool staging =
      self->staging_blocks != nullptr && index < self->unread_chunk + self->staging_places;
  coef_block* blocks[MAX_MCU_BLOCKS];
  const auto per_mcu = static_cast<uint32_t>(view->blocks_per_mcu);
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
    if (staging && now.mcus == self->staging_mcus) staging = false;
    if (staging) {
      coef_block* place = staged_blocks(self, index, now.mcus, view);
      zero_fill(place, sizeof(coef_block) * per_mcu);
      for (uint32_t b = 0; b < per_mcu; ++b) blocks[b] = place + b;
    }
    if (!decode_huff_mcu(view, br, now.predictor, staging ? blocks : nullptr) ||
        view->entropy->data_exhausted)
      return;
    // What came before a bad code is of no use: the true decode cannot
    // meet this one there without meeting the bad code too. The starts
    // after it are kept instead.
    if (noted(q)) {
      q->quiet.message_code = kNoMessage;
      probe->kept = 0;
      staging = false;
    }
    if (staging) {
      staged_end& end =
          self->staging_ends[uint64_t{staging_place(self, index)} * self->staging_mcus + now.mcus];
      end.bit = reader_bit(self, br);
      std::memcpy(end.predictor, now.predictor, sizeof end.predictor);
      probe->staged = now.mcus + 1;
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
  probe_chunk(view, self, &q, &self->probes[chunk], chunk,
              chunk == 0 ? self->scan_start.predictor : zero, chunk != 0,
              self->total_mcus - self->scan_start.mcu);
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
    self->probes[0].met = true;
    self->probes[0].met_mcu = self->scan_start.mcu;
    self->probes[0].met_from = 0;
    for (uint32_t& offset : self->probes[0].dc_offset) offset = 0;
    truth = self->scan_start;
    truth.chunk = 0;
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
    truth.chunk = i;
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
    chunk_probe* joined = &self->probes[i];
    joined->met = true;
    joined->met_mcu = truth.mcu;
    joined->met_from = from.mcus;
    for (int32_t c = 0; c < MAX_SCAN_COMPONENTS; ++c)
      joined->dc_offset[c] = truth.predictor[c] - from.predictor[c];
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
  // Counted from the first chunk still to be read, so that the probes keep
  // only as far ahead as the bands need (and their staging places last).
  const uint64_t wanted =
      self->unread_chunk +
      uint64_t{self->probe_count} * rows * 5 / 4 / std::max<uint32_t>(obj->imcu_rows, 1) + 2;
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(wanted, self->probe_count) -
                                           std::min<uint64_t>(wanted, self->probed));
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

// Places for the chunks of about two bands and a half, each for a chunk's
// share of the MCUs and a quarter more, where every component is kept and the memory
// limit leaves room; else the bands decode every MCU themselves.
void allocate_staging(jpeg_decompressor* obj, parallel_huff* self) {
  self->staging_blocks = nullptr;
  // Fused bands decode their MCUs where they reconstruct them.
  if (self->fused) return;
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci)
    if (!obj->scan_components[ci]->needed) return;
  const uint64_t places =
      std::min<uint64_t>(self->probe_count, uint64_t{self->probe_count} * 2 * self->band_rows * 5 /
                                                    4 / std::max<uint32_t>(obj->imcu_rows, 1) +
                                                4);
  // The places' pages are new to the process: faulting them in costs
  // about what the second pass over their MCUs would, so they pay only
  // where the image takes each place three times over at least.
  if (places * 3 > self->probe_count) return;
  const uint64_t share = (self->total_mcus + self->probe_count - 1) / self->probe_count;
  const uint64_t mcus = share + share / 4 + 16;
  const uint64_t bytes =
      places * mcus *
      (sizeof(staged_end) + sizeof(coef_block) * static_cast<uint32_t>(obj->blocks_per_mcu));
  if (bytes > allocator_bytes_allowed(header_of(obj)) / 4) return;
  self->staging_places = static_cast<uint32_t>(places);
  self->staging_mcus = mcus;
  self->staging_ends = alloc_large<staged_end>(obj, POOL_PER_IMAGE, places * mcus);
  self->staging_blocks = alloc_large<coef_block>(
      obj, POOL_PER_IMAGE, places * mcus * static_cast<uint32_t>(obj->blocks_per_mcu));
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
  start.chunk = 0;
  std::memcpy(start.predictor, pos.predictor, sizeof start.predictor);
  start.restarts_left = pos.restarts_left;
  start.expected_restart = obj->marker_reader->expected_restart;

  const size_t record_bytes = (huff_decoder_record_size() + 15) / 16 * 16;
  const size_t need =
      size_t{kMaxChunks} * (sizeof(checkpoint) + sizeof(band_job) + 2 * record_bytes) +
      (obj->restart_interval == 0 ? size_t{kMaxChunks} * sizeof(chunk_probe) : 0);
  if (need > allocator_bytes_beside(h, later_tables_bound()) / 4) return;
  self->record_bytes = record_bytes;
  self->checkpoints = alloc_large<checkpoint>(obj, POOL_PER_IMAGE, kMaxChunks);
  // A batch has a job per checkpoint of a band, the band's start and a
  // probe per chunk.
  self->jobs = alloc_large<band_job>(obj, POOL_PER_IMAGE, kMaxChunks + 1);
  self->entropy_records =
      alloc_large<uint8_t>(obj, POOL_PER_IMAGE, (2 * kMaxChunks + 1) * record_bytes);
  self->checkpoint_count = 0;
  if (!survey_data(obj, self)) return;
  // A fused band's run parses from its checkpoint to its first row.
  if (self->fused) prepare_huff_parsing(obj);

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
    self->unread_chunk = 0;
    const uint32_t jobs = plan_probes(self, obj, self->band_rows + 2, 0);
    run_parallel(h, jobs, run_probe_job, self);
    join_planned_probes(obj, self);
    // The first band's chunks are only parsed: nothing else runs beside them.
    allocate_staging(obj, self);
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

parallel_huff* create_parallel_huff(jpeg_decompressor* obj, uint32_t band_rows,
                                    uint32_t fused_runs) {
  auto* self = alloc_small<parallel_huff>(obj, POOL_PER_IMAGE);
  std::memset(static_cast<void*>(self), 0, sizeof *self);
  self->band_rows = band_rows;
  self->fused = fused_runs > 0;
  if (self->fused) self->runs = alloc_small<fused_run>(obj, POOL_PER_IMAGE, fused_runs);
  self->run_capacity = fused_runs;
  return self;
}

namespace {

// The scan's first MCU of iMCU row `row`.
uint64_t mcu_of_row(const jpeg_decompressor* obj, uint32_t row) {
  const uint64_t rows =
      obj->scan_component_count == 1
          ? uint64_t{row} * static_cast<uint32_t>(obj->scan_components[0]->v_factor)
          : row;
  return rows * obj->mcus_per_row;
}

// The sequential decoder's state as a checkpoint, where it stands at the
// start of its input row before `end_row` in the data surveyed; false where
// the rows are not this stage's to decode (or no longer, once it has met
// anything unusual).
bool true_start(jpeg_decompressor* obj, parallel_huff* self, uint32_t end_row, checkpoint* start) {
  if (self->analysed && !self->enabled) return false;
  if (obj->input_imcu_row >= end_row || obj->pending_marker != 0 || !input_at_row_start(obj) ||
      !is_sequential_huff(obj) || obj->entropy->data_exhausted)
    return false;
  if (!self->analysed) {
    analyse(obj, self);
    if (!self->enabled) return false;
  }
  huff_position pos;
  read_huff_position(obj, &pos);
  // The source's buffer must still be the one surveyed.
  if (pos.next_byte < self->base || pos.next_byte > self->end + 2 ||
      pos.next_byte + pos.bytes_left != self->buffer_end) {
    self->enabled = false;
    return false;
  }
  bit_reader serial{pos.next_byte, pos.bytes_left, pos.bit_buffer, pos.bit_count, obj};
  *start = checkpoint{};
  start->bit = reader_bit(self, serial);
  start->mcu = self->total_mcus - pos.mcus_left;
  std::memcpy(start->predictor, pos.predictor, sizeof start->predictor);
  start->restarts_left = pos.restarts_left;
  start->expected_restart = obj->marker_reader->expected_restart;
  if (start->mcu != mcu_of_row(obj, obj->input_imcu_row)) {
    self->enabled = false;
    return false;
  }
  return true;
}

}  // namespace

uint32_t plan_parallel_absorb(jpeg_decompressor* obj, parallel_huff* self, uint32_t last,
                              const block_rows* ring, uint32_t ring_first, bool probe_ahead) {
  self->job_count = 0;
  self->probe_jobs = 0;
  const uint32_t end_row = std::min(last + 1, obj->imcu_rows - 1);
  checkpoint start;
  if (!true_start(obj, self, end_row, &start)) return 0;
  const uint64_t mcu_end = mcu_of_row(obj, end_row);
  while (self->next_checkpoint < self->checkpoint_count &&
         self->checkpoints[self->next_checkpoint].mcu <= start.mcu)
    self->next_checkpoint++;
  start.chunk = self->next_checkpoint == 0 ? 0 : self->checkpoints[self->next_checkpoint - 1].chunk;
  if (self->probes != nullptr) self->unread_chunk = start.chunk;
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
  const uint32_t probes = probe_ahead && self->probes != nullptr
                              ? plan_probes(self, obj, 2 * self->band_rows, jobs)
                              : 0;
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

// ---- Fused bands ----

namespace {

// Whether two states between MCUs are the same for the scan's components.
bool same_state(const jpeg_decompressor* obj, const checkpoint& a, const checkpoint& b) {
  if (a.bit != b.bit || a.mcu != b.mcu || a.restarts_left != b.restarts_left ||
      a.expected_restart != b.expected_restart)
    return false;
  for (int32_t c = 0; c < obj->scan_component_count; ++c)
    if (a.predictor[c] != b.predictor[c]) return false;
  return true;
}

// The last known true state at or before MCU `mcu` (the band's start or a
// checkpoint), when it is close enough for a run to parse on from: within
// `reach` MCUs.
bool state_before(const parallel_huff* self, uint64_t mcu, uint64_t reach, checkpoint* found) {
  const checkpoint* cp = self->checkpoints;
  const checkpoint* after =
      std::upper_bound(cp, cp + self->checkpoint_count, mcu,
                       [](uint64_t m, const checkpoint& c) { return m < c.mcu; });
  const checkpoint* best = nullptr;
  if (after != cp) best = after - 1;
  if (self->band_start.mcu <= mcu && (best == nullptr || best->mcu < self->band_start.mcu))
    best = &self->band_start;
  if (best == nullptr || mcu - best->mcu > reach) return false;
  *found = *best;
  return true;
}

}  // namespace

int32_t plan_fused_band(jpeg_decompressor* obj, parallel_huff* self, const uint32_t* first_rows,
                        const uint32_t* own_rows, uint32_t runs, uint32_t end_row) {
  self->job_count = 0;
  self->probe_jobs = 0;
  self->run_count = 0;
  if (!self->fused || runs == 0 || runs > self->run_capacity ||
      own_rows[0] != obj->input_imcu_row || end_row + 1 >= obj->imcu_rows)
    return -1;
  checkpoint start;
  if (!true_start(obj, self, end_row, &start)) return -1;
  // At a row's start the runs stand past a restart marker due there.
  if (obj->restart_interval != 0 && start.restarts_left == 0 && !take_restart(self, obj, &start))
    return -1;
  // The chunk the band starts in: the probes keep ahead of it.
  const checkpoint* cp = self->checkpoints;
  const checkpoint* after =
      std::upper_bound(cp, cp + self->checkpoint_count, start.mcu,
                       [](uint64_t m, const checkpoint& c) { return m < c.mcu; });
  start.chunk = after == cp ? 0 : after[-1].chunk;
  self->band_start = start;
  // The chunks of a band longer than the batches before probed ahead are
  // probed now.
  if (self->probes != nullptr) {
    self->unread_chunk = start.chunk;
    const uint32_t probes = plan_probes(self, obj, end_row - own_rows[0] + 2, 0);
    if (probes != 0) {
      run_parallel(header_of(obj), probes, run_probe_job, self);
      join_planned_probes(obj, self);
    }
  }
  const uint64_t blocks =
      (mcu_of_row(obj, end_row) - start.mcu) * static_cast<uint32_t>(obj->blocks_per_mcu);
  const input_controller* ic = obj->input_ctl;
  // A work budget the band would pass is the sequential decoder's to raise.
  if (ic->max_work != 0 && ic->work_done + blocks > ic->max_work) return -1;
  uint32_t first_chunk = UINT32_MAX;
  for (uint32_t j = 0; j < runs; ++j) {
    fused_run* run = &self->runs[j];
    const uint32_t run_end = j + 1 < runs ? own_rows[j + 1] : end_row;
    const uint64_t target = mcu_of_row(obj, first_rows[j]);
    // A run parses at most about half its own rows before its first.
    const uint64_t reach =
        (mcu_of_row(obj, run_end) - mcu_of_row(obj, own_rows[j])) / 2 + obj->mcus_per_row;
    if (!state_before(self, target, reach, &run->at)) return -1;
    first_chunk = std::min(first_chunk, run->at.chunk);
    run->next_row = first_rows[j];
    run->begun = false;
    run->own_row = own_rows[j];
    run->end_row = run_end;
    run->usual = true;
    run->ended = false;
  }
  self->run_count = runs;
  self->end_row = end_row;
  self->blocks = blocks;
  if (self->probes == nullptr) return 0;
  self->unread_chunk = first_chunk;
  return static_cast<int32_t>(plan_probes(self, obj, 2 * self->band_rows, runs));
}

bool fused_decode_row(jpeg_object_header* view, parallel_huff* self, uint32_t index, uint32_t row,
                      const block_rows* rows) {
  auto* obj = reinterpret_cast<jpeg_decompressor*>(view);
  fused_run* run = &self->runs[index];
  if (!run->usual || row != run->next_row) {
    run->usual = false;
    return false;
  }
  quiet_view q;
  enter_quiet(obj, &q, record_of(self, index));
  bool usual = true;
  if (!run->begun) {
    run->begun = true;
    usual = decode_run(obj, self, &q, &run->at, mcu_of_row(obj, row), {nullptr, 0});
  }
  if (usual && row == run->own_row) run->own_start = run->at;
  const uint64_t row_end = std::min(mcu_of_row(obj, row + 1), self->total_mcus);
  usual = usual && decode_run(obj, self, &q, &run->at, row_end, {rows, row}) && !noted(&q);
  leave_quiet(obj, &q);
  run->usual = usual;
  run->next_row = row + 1;
  if (usual && run->next_row == run->end_row) {
    run->end = run->at;
    run->ended = true;
  }
  return usual;
}

bool finish_fused_band(jpeg_decompressor* obj, parallel_huff* self) {
  const uint32_t runs = self->run_count;
  self->run_count = 0;
  // Each run must have begun where the one before ended, the first where
  // the sequential decoder stands.
  bool usual = runs > 0;
  for (uint32_t j = 0; j < runs && usual; ++j) {
    const fused_run& run = self->runs[j];
    const checkpoint& before = j == 0 ? self->band_start : self->runs[j - 1].end;
    usual = run.usual && run.ended && same_state(obj, run.own_start, before);
  }
  join_planned_probes(obj, self);
  if (!usual) {
    self->enabled = false;
    return false;
  }
  write_position(obj, self, self->runs[runs - 1].end);
  count_work(obj, static_cast<uint32_t>(self->blocks));
  move_input_to_row(obj, self->end_row);
  return true;
}

}  // namespace tessera
