// Progressive scans decoded ahead on the object's workers.
//
// The buffered bytes after the first scan header are walked once: every
// scan header, the Huffman tables and restart interval in force at each
// scan, and the end of the datastream. Each scan becomes one job with a
// decoder, a source and a marker reader of its own, on a view of the object
// that carries the scan's fields; a large scan with restart intervals
// becomes several, split at restart markers that fall between MCU rows
// (each interval starts afresh: no end-of-band run, DC predictions zero),
// each job taking the marker that ends its last interval as one thread
// would. On many workers a large AC scan without restart intervals is cut
// by a scout: a job that reads the scan as decoding it would, storing
// nothing, and hands each part its first row and the reader's exact state
// there; each part's end must meet the next part's start. The DC scans of
// a component follow one another row by row, and so do its AC scans: a job
// decodes an MCU row only once the jobs of the scan before it of its kind,
// in each of its components, are past the block rows that row covers.
// Refinements thus come after what they refine, and the AC scans of a
// component, which share its masks, never touch the same rows at once; DC
// and AC scans, which touch different coefficients, scans of other
// components, and later rows of the same ones, run beside them.
//
// The jobs say nothing: a warning, a trace the caller would see, data that
// run out early, a restart marker out of its place, masks that may be
// incomplete, a part that does not end where the next starts all mark the
// run as uncertain, and then the arrays and masks are zeroed again and the
// image is decoded on one thread as if this had never run. (Bytes a scan
// leaves before its closing marker are handed to the marker reader, which
// reports them as it does on one thread.) Otherwise the input controller
// takes the scans one by one: their headers, the markers between them and
// their warnings are read and raised by the object itself, in order, and
// each scan's data is taken as decoded, with the source, the marker reader
// and the work count where decoding it on one thread would have left them.
#include "decode/parallel_scans.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <new>

#include "decode/huff_decoder.h"
#include "decode/input_controller.h"
#include "decode/marker_reader.h"
#include "decode/marker_walk.h"
#include "decode/progressive_huff_decoder.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/huff_codes.h"
#include "frame/scan_geometry.h"
#include "frame/utils.h"
#include "frame/worker_pool.h"

namespace tessera {
namespace {

// Bounds of the walk, so that its records fit on the stack; a datastream
// past them is decoded on one thread.
constexpr int32_t kMaxScans = 128;
constexpr int32_t kMaxTables = 256;
constexpr int32_t kMaxPieces = 512;
// A scan is split only into parts of at least this many bytes of data: a
// part costs a decoder and a start, which smaller ones would not repay.
constexpr size_t kMinPieceBytes = 8 * 1024;
constexpr uint32_t kScoutWorkers = 8;
constexpr int32_t kNoTable = -1;
constexpr uint32_t kNoScout = ~uint32_t{0};
// What a scan decoder record costs, for the memory check (it holds a
// handful of pointers per component and slot).
constexpr size_t kDecoderBytes = 1024;
constexpr size_t kSpacerBytes = 256;

// A Huffman table as a DHT segment defined it, with its decoding table
// once a scan needs it.
struct table_copy {
  jpeg_huff_table table;
  huff_decode_table* decoded;
};

// A scan decoded ahead that must come first: the job, and how many block
// rows of the shared component one MCU row of either scan covers.
struct dependency {
  uint32_t job;
  uint32_t rows_per_own_row;
  uint32_t rows_per_their_row;
};

struct scan_job {
  // The scan: its header, laid out as the object lays it out.
  jpeg_component components[MAX_SCAN_COMPONENTS];
  int32_t component_count;
  int32_t ss, se, ah, al;
  uint32_t restart_interval;
  uint32_t mcus_per_row;
  uint32_t mcu_rows;
  int32_t blocks_per_mcu;
  int32_t mcu_block_component[MAX_MCU_BLOCKS];
  const uint8_t* data;  // right after the scan header
  size_t bytes_left;    // from there to the end of the buffered data
  dependency deps[MAX_SCAN_COMPONENTS];
  int32_t dep_count;
  uint32_t first_piece;  // its parts, in the order of their rows
  uint32_t piece_count;
  size_t bytes;    // of data, up to the marker that ends them
  uint32_t scout;  // the part that finds where its parts start, or kNoScout
};

// A part of a scan: a run of whole MCU rows that starts a restart interval
// (or the scan) and ends one (or the scan).
struct scan_piece {
  uint32_t scan;
  // A scan cut by a scout: the scout sets a part's first row, its data and
  // its state (and the last row of the part before) before it publishes
  // that row as done; until then a part is past the scan's last row.
  std::atomic<uint32_t> row_begin, row_end;
  prog_scan_state start;
  bool scout;                // reads the scan to cut it, decodes nothing
  const uint8_t* data;       // where its first interval's data start
  size_t bytes_left;         // from there to the end of the buffered data
  const uint8_t* next_data;  // where the next part starts; null for the last
  int32_t first_restart;     // the number of the first restart marker due
  entropy_decoder* decoder;
  // Progress: the MCU rows below this one are decoded (all of them once the
  // job ends, whatever happened, so that no later scan waits for ever).
  std::atomic<uint32_t> rows_done;
  pthread_cond_t progressed;
  // The fewest rows done a waiter waits for, 0 while the part waits to be
  // placed: progress short of it wakes nobody, and takes no lock. (A waiter
  // sets it and then looks at the progress, the publisher the other way
  // round: one of the two sees the other.)
  std::atomic<uint32_t> wanted;
  // What decoding the part left behind.
  bool uncertain;
  uint64_t work;  // blocks decoded, as the work budget counts them
  const uint8_t* end_byte;
  size_t end_left;
  int32_t end_pending_marker;
  int32_t end_expected_restart;
  uint32_t end_skipped_bytes;
  uint32_t end_padding_bytes;
  jpeg_bool end_after_entropy_data;
};

// Where a scan is split: the first row of each part after the first, and
// where its data start.
struct scan_split {
  uint32_t row;
  size_t data;
  int32_t restart;
};

}  // namespace
}  // namespace tessera

struct scans_ahead {
  tessera::scan_job* jobs;  // one per scan
  uint32_t job_count;
  uint32_t next;  // the scan the input controller takes next
  tessera::scan_piece* pieces;
  uint32_t piece_count;
  uint32_t* order;  // the parts in the order the workers take them
  block_rows rows[MAX_COMPONENTS];
  jpeg_input_source source;  // the object's source, as the jobs start from
  marker_reader reader;      // the object's marker reader, likewise
  pthread_mutex_t lock;
  std::atomic<bool> abandoned;  // a job found something uncertain
};

namespace tessera {
namespace {

// What the walk finds of a scan before anything is allocated.
struct scan_found {
  int32_t component_count;
  int32_t component_index[MAX_SCAN_COMPONENTS];
  int32_t dc_slot[MAX_SCAN_COMPONENTS];
  int32_t ac_slot[MAX_SCAN_COMPONENTS];
  int32_t ss, se, ah, al;
  uint32_t restart_interval;
  size_t data;                   // offset of the data
  size_t bytes;                  // of data, up to the marker that ends them
  int32_t dc_table[HUFF_SLOTS];  // table definitions in force, or kNoTable
  int32_t ac_table[HUFF_SLOTS];
};

struct table_found {
  size_t at;  // offset of the 16 counts
  int32_t count;
};

struct walk_record {
  scan_found scans[kMaxScans];
  int32_t scan_count;
  table_found tables[kMaxTables];
  int32_t table_count;
};

bool progression_sound(int32_t count, int32_t ss, int32_t se, int32_t ah, int32_t al) {
  if (ss == 0 ? se != 0 : ss > se || se >= BLOCK_AREA || count != 1) return false;
  if (ah != 0 && al != ah - 1) return false;
  return al <= 13;
}

// The scan's components and slots; false where anything is off (the
// object itself then reports it, on one thread).
bool scan_sound(const jpeg_decompressor* obj, const scan_found& s) {
  if (!progression_sound(s.component_count, s.ss, s.se, s.ah, s.al)) return false;
  int32_t blocks = 0;
  for (int32_t i = 0; i < s.component_count; i++) {
    const jpeg_component& comp = obj->components[s.component_index[i]];
    blocks += comp.h_factor * comp.v_factor;
    if (s.ss == 0 && s.ah == 0) {
      if (s.dc_slot[i] >= HUFF_SLOTS || s.dc_table[s.dc_slot[i]] == kNoTable) return false;
    } else if (s.ss != 0) {
      if (s.ac_slot[i] >= HUFF_SLOTS || s.ac_table[s.ac_slot[i]] == kNoTable) return false;
    }
  }
  return s.component_count == 1 || blocks <= MAX_MCU_BLOCKS;
}

// Walks the buffered bytes from the first scan's data to EOI. False when
// they do not reach it, or hold anything the walk does not take for sure.
bool walk_scans(const jpeg_decompressor* obj, const uint8_t* base, size_t size, walk_record* w) {
  size_t pos = 0;
  auto next = [&]() -> int { return pos < size ? base[pos++] : kWalkEnd; };
  auto u16 = [&](size_t at) { return size_t{base[at]} << 8 | base[at + 1]; };

  scan_found current{};
  current.component_count = obj->scan_component_count;
  for (int32_t i = 0; i < current.component_count; i++) {
    current.component_index[i] = obj->scan_components[i]->index;
    current.dc_slot[i] = obj->scan_components[i]->dc_slot;
    current.ac_slot[i] = obj->scan_components[i]->ac_slot;
  }
  current.ss = obj->Ss;
  current.se = obj->Se;
  current.ah = obj->Ah;
  current.al = obj->Al;
  current.restart_interval = obj->restart_interval;
  for (int32_t slot = 0; slot < HUFF_SLOTS; slot++) {
    current.dc_table[slot] = obj->dc_huff_tables[slot] != nullptr ? -2 - slot : kNoTable;
    current.ac_table[slot] =
        obj->ac_huff_tables[slot] != nullptr ? -2 - HUFF_SLOTS - slot : kNoTable;
  }
  w->scan_count = 0;
  w->table_count = 0;
  for (;;) {
    if (w->scan_count == kMaxScans || !scan_sound(obj, current)) return false;
    current.data = pos;
    int marker = skip_entropy_data(next);
    current.bytes = pos - current.data;
    w->scans[w->scan_count++] = current;
    for (;;) {
      if (marker == kWalkEnd) return false;
      if (marker == 0xD9) return w->scan_count > 1;
      if (pos + 2 > size) return false;
      const size_t length = u16(pos);
      if (length < 2 || pos + length > size) return false;
      const size_t start = pos + 2;
      const size_t end = pos + length;
      pos = end;
      if (marker == 0xDA) {
        const int32_t n = base[start];
        if (n < 1 || n > MAX_SCAN_COMPONENTS || length != 2 + 1 + 2 * size_t(n) + 3) return false;
        current.component_count = n;
        for (int32_t i = 0; i < n; i++) {
          const int32_t id = base[start + 1 + 2 * i];
          int32_t found = -1;
          for (int32_t c = 0; c < obj->component_count; c++)
            if (obj->components[c].id == id) found = c;
          for (int32_t k = 0; k < i; k++)
            if (current.component_index[k] == found) found = -1;
          if (found < 0) return false;
          current.component_index[i] = found;
          current.dc_slot[i] = base[start + 2 + 2 * i] >> 4;
          current.ac_slot[i] = base[start + 2 + 2 * i] & 15;
        }
        current.ss = base[start + 1 + 2 * n];
        current.se = base[start + 2 + 2 * n];
        current.ah = base[start + 3 + 2 * n] >> 4;
        current.al = base[start + 3 + 2 * n] & 15;
        break;
      }
      if (marker == 0xC4) {
        size_t at = start;
        while (at < end) {
          if (end - at < 17 || w->table_count == kMaxTables) return false;
          const int32_t index = base[at];
          int32_t count = 0;
          for (int32_t k = 1; k <= 16; k++) count += base[at + k];
          if ((index & ~0x13) != 0 || count > 256 || size_t(count) > end - at - 17) return false;
          w->tables[w->table_count] = {at + 1, count};
          ((index & 0x10) ? current.ac_table : current.dc_table)[index & 3] = w->table_count++;
          at += 17 + size_t(count);
        }
      } else if (marker == 0xDD) {
        if (length != 4) return false;
        current.restart_interval = static_cast<uint32_t>(u16(start));
      } else if (marker != 0xDB && marker != 0xFE && (marker < 0xE0 || marker > 0xEF)) {
        return false;  // frame headers, DNL, arithmetic conditioning, anything else
      }
      marker = next_marker(next);
    }
  }
}

// The decoding table of a definition, built once; null where the table is
// not one the object would accept.
huff_decode_table* decoded_table(jpeg_decompressor* obj, table_copy* copy, bool is_dc) {
  if (copy->decoded != nullptr) return copy->decoded;
  huff_code_list list;
  if (!generate_huff_codes(&copy->table, &list)) return nullptr;
  if (is_dc)
    for (int32_t i = 0; i < list.count; i++)
      if (copy->table.values[i] > 15) return nullptr;
  // The builder reads the slot's table: it is lent this one for the call,
  // which then neither allocates nor finds fault, so the slot always gets
  // its own table back.
  auto* decoded = alloc_small<huff_decode_table>(obj, POOL_PER_IMAGE);
  jpeg_huff_table** slots = is_dc ? obj->dc_huff_tables : obj->ac_huff_tables;
  jpeg_huff_table* own = slots[0];
  slots[0] = &copy->table;
  build_huff_decode_table(obj, is_dc, 0, &decoded);
  slots[0] = own;
  copy->decoded = decoded;
  return decoded;
}

// A job's view of the object speaks through this handler: it notes that
// something was said and keeps it to itself.
struct job_watch {
  jpeg_error_handler handler;  // first, so the handler's address finds the watch
  bool said;
};

job_watch* watch_of(jpeg_decompressor* view) {
  return reinterpret_cast<job_watch*>(view->error_handler);
}

void note_message(jpeg_object_header* view, int32_t level) {
  job_watch* watch = reinterpret_cast<job_watch*>(view->error_handler);
  if (level < 0 || watch->handler.trace_depth >= level) watch->said = true;
}

// The data should never run past the buffer (a marker ends every scan
// there): if they do, the run is uncertain and the data end.
jpeg_bool end_of_buffer(jpeg_decompressor* view) {
  static const uint8_t eoi[2] = {0xFF, 0xD9};
  watch_of(view)->said = true;
  view->source->next_byte = eoi;
  view->source->bytes_left = 2;
  return 1;
}

jpeg_bool no_resync(jpeg_decompressor* view, int32_t) {
  watch_of(view)->said = true;
  return 1;
}

constexpr uint32_t kNobody = ~uint32_t{0};
// A waiter that caught up waits until the part is this many rows ahead of
// it (where the part's last row is known for sure): a follower as fast as
// what it follows then costs a wake-up per few rows, not per row.
constexpr uint32_t kSlack = 8;

// Waits until the part has done `need` rows, or more when it has to wait
// at all: up to kSlack - 1 more, no more than `limit`, rows the part is
// sure to reach.
void wait_rows(scans_ahead* plan, scan_piece& part, uint32_t need, uint32_t limit) {
  if (part.rows_done.load(std::memory_order_acquire) >= need) return;
  const uint32_t ahead = need + kSlack - 1;
  need = ahead < limit ? ahead : limit > need ? limit : need;
  pthread_mutex_lock(&plan->lock);
  for (;;) {
    if (need < part.wanted.load()) part.wanted.store(need);
    if (part.rows_done.load() >= need) break;
    pthread_cond_wait(&part.progressed, &plan->lock);
  }
  pthread_mutex_unlock(&plan->lock);
}

// Wakes whoever waits on the part for `rows` or fewer.
void wake_waiters(scans_ahead* plan, scan_piece& part, uint32_t rows) {
  if (rows < part.wanted.load()) return;
  pthread_mutex_lock(&plan->lock);
  part.wanted.store(kNobody);
  pthread_cond_broadcast(&part.progressed);
  pthread_mutex_unlock(&plan->lock);
}

// Waits until the scout of a scan is past MCU row `row` (or done); the
// parts of the rows below are then known.
void wait_for_scout(scans_ahead* plan, const scan_job& job, uint32_t row) {
  if (job.scout == kNoScout) return;
  scan_piece& scout = plan->pieces[job.scout];
  const uint32_t need = row < job.mcu_rows ? row + 1 : job.mcu_rows;
  wait_rows(plan, scout, need, job.mcu_rows);
}

// Waits until the parts of every scan before this one in its components
// are past the block rows of MCU row `row`.
void wait_for_row(scans_ahead* plan, const scan_job& job, uint32_t row) {
  for (int32_t d = 0; d < job.dep_count; d++) {
    const dependency& dep = job.deps[d];
    const scan_job& before = plan->jobs[dep.job];
    // The rows of the scan before that hold those block rows.
    const uint32_t their = dep.rows_per_their_row;
    uint32_t low = row * dep.rows_per_own_row / their;
    uint32_t high = ((row + 1) * dep.rows_per_own_row + their - 1) / their;
    if (high > before.mcu_rows) high = before.mcu_rows;
    if (low < high) wait_for_scout(plan, before, high - 1);
    for (uint32_t i = 0; i < before.piece_count && low < high; i++) {
      scan_piece& part = plan->pieces[before.first_piece + i];
      const uint32_t end = part.row_end;
      if (end <= low || part.row_begin >= high) continue;
      const uint32_t need = high < end ? high : end;
      wait_rows(plan, part, need, before.scout == kNoScout ? end : need);
    }
  }
}

void publish_rows(scans_ahead* plan, scan_piece& part, uint32_t rows) {
  part.rows_done.store(rows);
  wake_waiters(plan, part, rows);
}

// The scout places a part, or ends: the part, if it waits, goes on.
void wake_placed(scans_ahead* plan, scan_piece& part) { wake_waiters(plan, part, 0); }

// One MCU row of the job's scan, as the coefficient buffer reads it; false
// when the decoder stopped (never with all data buffered).
bool decode_row(jpeg_decompressor* view, const scans_ahead* plan, const scan_job& job,
                entropy_decoder* dec, uint32_t row, uint64_t& work) {
  const auto pass = job.component_count == 1 ? dec->pass_blocks : nullptr;
  coef_block* blocks[MAX_MCU_BLOCKS];
  for (uint32_t x = 0; x < job.mcus_per_row; ++x) {
    if (pass != nullptr) {
      x += pass(view, row, x, job.mcus_per_row - x);
      if (x == job.mcus_per_row) break;
    }
    int32_t n = 0;
    for (int32_t ci = 0; ci < job.component_count; ++ci) {
      const jpeg_component& comp = job.components[ci];
      const block_rows rows = plan->rows[comp.index];
      const uint32_t start = x * static_cast<uint32_t>(comp.mcu_width);
      const uint32_t first = row * static_cast<uint32_t>(comp.mcu_height);
      for (int32_t r = 0; r < comp.mcu_height; ++r) {
        block_row blocks_row = rows[first + static_cast<uint32_t>(r)] + start;
        for (int32_t i = 0; i < comp.mcu_width; ++i) blocks[n++] = blocks_row + i;
      }
    }
    if (!dec->decode_mcu_blocks(view, blocks)) return false;
    work += static_cast<uint32_t>(job.blocks_per_mcu);
  }
  return true;
}

// A part that ends before its scan does takes the restart marker after its
// last interval as one thread would at the next MCU; the next part starts
// right after it, as clean as one thread would go on.
bool take_closing_marker(jpeg_decompressor* view, const scan_piece& part) {
  marker_reader* reader = view->marker_reader;
  if (!reader->take_restart_marker(view)) return false;
  return view->pending_marker == 0 && view->source->next_byte == part.next_data &&
         reader->skipped_bytes == 0 && reader->padding_bytes == 0 &&
         reader->after_entropy_data == 0;
}

// Where the scout cuts a scan: part k starts once this many bytes are read.
// A part starts when the scout gets there, and the scout takes about
// kScoutPace of the time decoding takes (0.45 to 0.65 measured on the
// refinements of photos): parts that shrink by 1 - kScoutPace from one to
// the next then end together, the last soon after the scout.
constexpr double kScoutPace = 0.5;
size_t cut_target(const scan_job& job, uint32_t k) {
  double left_k = 1, left_all = 1;  // (1 - pace) to the k-th and the count
  for (uint32_t i = 0; i < job.piece_count; i++) {
    if (i < k) left_k *= 1 - kScoutPace;
    left_all *= 1 - kScoutPace;
  }
  return static_cast<size_t>(static_cast<double>(job.bytes) * (1 - left_k) / (1 - left_all));
}

// The scout of a scan without restart intervals reads it row by row, as
// decoding it would but storing nothing, and cuts it where the data read
// reach the next part's cut_target: it gives the next part its first row
// and the reader's exact state there, and stops at the last cut. A part
// decodes a row only once the scout is past it, so that a refinement's
// scout never reads coefficients or masks the scan's own parts have
// changed. (Parts own whole block rows: no two write the same mask.) A
// refinement's scout waits for the scans before it as a part does; a first
// scan's reads nothing they write.
void scout_scan(jpeg_decompressor* view, scans_ahead* plan, scan_job& job, scan_piece& part,
                const job_watch& watch) {
  jpeg_input_source* source = view->source;
  uint32_t next = 1;  // the part to place next
  bool stopped = false;
  uint64_t work = 0;
  // With complete masks the scout reads rows in one loop of its own.
  const bool own_loop = job.ah == 0 || prog_masks_complete(part.decoder);
  for (uint32_t row = 0; row < job.mcu_rows; row++) {
    if (job.ah != 0) wait_for_row(plan, job, row);
    stopped = stopped || plan->abandoned.load(std::memory_order_relaxed);
    if (!stopped)
      stopped = !(own_loop ? scout_prog_row(view, row)
                           : decode_row(view, plan, job, part.decoder, row, work)) ||
                watch.said;
    const bool last_row = row + 1 == job.mcu_rows;
    if (!stopped && !last_row) {
      const auto read = static_cast<size_t>(source->next_byte - job.data);
      if (read >= cut_target(job, next)) {
        const prog_scan_state state = prog_scan_state_of(part.decoder);
        // Clean data never meet the scan's closing marker this early.
        stopped = view->pending_marker != 0 || state.data_exhausted;
        if (!stopped) {
          scan_piece& placed = plan->pieces[job.first_piece + next];
          placed.data = source->next_byte;
          placed.bytes_left = source->bytes_left;
          placed.start = state;
          placed.row_begin = row + 1;
          plan->pieces[job.first_piece + next - 1].row_end = row + 1;
          wake_placed(plan, placed);
          next++;
        }
      }
    }
    if (stopped) plan->abandoned.store(true, std::memory_order_relaxed);
    // Past the last cut nothing is left to find.
    const bool done = stopped || next == job.piece_count || last_row;
    publish_rows(plan, part, done ? job.mcu_rows : row + 1);
    if (done) break;
  }
  for (uint32_t i = next; i < job.piece_count; i++)
    wake_placed(plan, plan->pieces[job.first_piece + i]);
  part.uncertain = stopped || watch.said;
}

void decode_piece(jpeg_object_header* view_header, void* context, uint32_t index) {
  auto* plan = static_cast<scans_ahead*>(context);
  scan_piece& part = plan->pieces[plan->order[index]];
  scan_job& job = plan->jobs[part.scan];
  auto* view = reinterpret_cast<jpeg_decompressor*>(view_header);
  const bool scouted = job.scout != kNoScout && !part.scout;
  if (scouted) {
    // Where the part starts is known once the scout placed it (or ended).
    const scan_piece& scout = plan->pieces[job.scout];
    pthread_mutex_lock(&plan->lock);
    for (;;) {
      part.wanted.store(0);
      if (part.row_begin < job.mcu_rows || scout.rows_done.load() == job.mcu_rows) break;
      pthread_cond_wait(&part.progressed, &plan->lock);
    }
    pthread_mutex_unlock(&plan->lock);
    if (part.row_begin >= job.mcu_rows) {  // the scout left it nothing
      part.uncertain = false;
      part.work = 0;
      publish_rows(plan, part, job.mcu_rows);
      return;
    }
  }

  job_watch watch;
  watch.handler = *view->error_handler;  // a worker's capture of errors stays
  watch.handler.on_message = note_message;
  watch.said = false;
  view->error_handler = &watch.handler;
  jpeg_input_source source = plan->source;
  source.next_byte = part.data;
  source.bytes_left = part.bytes_left;
  source.fill_buffer = end_of_buffer;
  source.resync = no_resync;
  marker_reader reader = plan->reader;
  if (part.row_begin != 0 && !scouted) {
    // Right after a restart marker taken cleanly.
    reader.expected_restart = part.first_restart;
    reader.skipped_bytes = 0;
    reader.padding_bytes = 0;
    reader.after_entropy_data = 0;
  }
  // (A part a scout placed starts where no marker was met yet: the marker
  // reader is as the scan found it.)
  if (scouted && part.row_begin != 0) resume_prog_scan(part.decoder, part.start);
  view->source = &source;
  view->marker_reader = &reader;
  view->entropy = part.decoder;
  view->pending_marker = 0;
  view->scan_component_count = job.component_count;
  for (int32_t ci = 0; ci < job.component_count; ci++)
    view->scan_components[ci] = &job.components[ci];
  view->Ss = job.ss;
  view->Se = job.se;
  view->Ah = job.ah;
  view->Al = job.al;
  view->restart_interval = job.restart_interval;
  view->mcus_per_row = job.mcus_per_row;
  view->mcu_rows_in_scan = job.mcu_rows;
  view->blocks_per_mcu = job.blocks_per_mcu;
  std::memcpy(view->mcu_block_component, job.mcu_block_component, sizeof view->mcu_block_component);
  if (part.scout) {
    scout_scan(view, plan, job, part, watch);
    part.work = 0;
    return;
  }

  // Once anything is uncertain the rest is not decoded, but every row
  // still waits for the scans before it: a later scan that waits only on
  // this one must not overtake them.
  bool stopped = false;
  uint64_t work = 0;
  for (uint32_t row = part.row_begin;; row++) {
    // A scout's cuts below a row are known once it is past the row.
    wait_for_scout(plan, job, row);
    if (row >= part.row_end) break;
    wait_for_row(plan, job, row);
    stopped = stopped || plan->abandoned.load(std::memory_order_relaxed);
    if (!stopped) stopped = !decode_row(view, plan, job, part.decoder, row, work) || watch.said;
    if (!stopped && row + 1 == part.row_end && part.next_data != nullptr)
      stopped = !take_closing_marker(view, part) || watch.said;
    if (stopped) plan->abandoned.store(true, std::memory_order_relaxed);
    publish_rows(plan, part, row + 1);
  }
  if (!stopped && scouted && part.row_end < job.mcu_rows) {
    // The next part starts where this one ended, or the scout guessed
    // wrong and the image is decoded on one thread.
    const scan_piece& after = plan->pieces[plan->order[index] + 1];
    stopped = source.next_byte != after.data || source.bytes_left != after.bytes_left ||
              view->pending_marker != 0 || !(prog_scan_state_of(part.decoder) == after.start);
    if (stopped) plan->abandoned.store(true, std::memory_order_relaxed);
  }
  part.work = work;
  part.uncertain = stopped || watch.said || !prog_masks_complete(part.decoder);
  part.end_byte = source.next_byte;
  part.end_left = source.bytes_left;
  part.end_pending_marker = view->pending_marker;
  part.end_expected_restart = reader.expected_restart;
  part.end_skipped_bytes = reader.skipped_bytes;
  part.end_padding_bytes = reader.padding_bytes;
  part.end_after_entropy_data = reader.after_entropy_data;
}

// What a scan costs to decode, in bytes of data: every block costs about a
// quarter of a byte's decoding besides (a DC scan's cost is mostly its
// blocks).
uint64_t scan_cost(const scan_job& job) {
  const uint64_t blocks = uint64_t{job.mcus_per_row} * job.mcu_rows * uint64_t(job.blocks_per_mcu);
  return job.bytes + blocks / 4;
}

// The order the workers take the parts in: a part only after every part of the scans it waits
// for (so that the lowest part not done never waits; a scout and its first part aside, as
// below), and otherwise the scans with the highest cost on their longest chain of scans waiting
// on one another first, so that the chain that takes longest starts at once. A scan's parts go
// in the order of their rows; the parts a scout places, which hold a worker until the scout
// reaches them, wait behind the first part of every other scan until a scan that waits for
// theirs comes (or the end), and then behind that scan's scout and first part.
void order_pieces(scans_ahead* plan) {
  const uint32_t n = plan->job_count;
  uint64_t chain[kMaxScans];
  uint32_t placed[kMaxScans];  // parts of the scan placed
  bool started[kMaxScans];
  for (uint32_t s = n; s-- > 0;) {
    const uint64_t cost = scan_cost(plan->jobs[s]);
    chain[s] = cost;
    placed[s] = 0;
    started[s] = false;
    for (uint32_t t = s + 1; t < n; t++)
      for (int32_t d = 0; d < plan->jobs[t].dep_count; d++)
        if (plan->jobs[t].deps[d].job == s && chain[s] < cost + chain[t])
          chain[s] = cost + chain[t];
  }
  uint32_t i = 0;
  auto place_rest = [&](uint32_t s) {
    const scan_job& job = plan->jobs[s];
    while (placed[s] < job.piece_count) plan->order[i++] = job.first_piece + placed[s]++;
  };
  // The highest chain among the scans not started (`heads`) or not placed
  // whole, of those that wait for no scan and have no scout when `roots`;
  // n when none is left.
  auto next_scan = [&](bool heads, bool roots = false) {
    uint32_t best = n;
    for (uint32_t s = 0; s < n; s++) {
      const scan_job& job = plan->jobs[s];
      bool ready = heads ? !started[s] : placed[s] < job.piece_count;
      if (roots) ready &= job.dep_count == 0 && job.scout == kNoScout;
      for (int32_t d = 0; heads && d < job.dep_count; d++) ready &= started[job.deps[d].job];
      if (ready && (best == n || chain[s] > chain[best])) best = s;
    }
    return best;
  };
  for (uint32_t best; (best = next_scan(true)) != n;) {
    const scan_job& job = plan->jobs[best];
    started[best] = true;
    if (job.scout == kNoScout) {
      for (int32_t d = 0; d < job.dep_count; d++) place_rest(job.deps[d].job);
      place_rest(best);
      continue;
    }
    // A scout and its first part go before the parts still to be placed of
    // the scans they wait for: they start on the scan that holds the
    // longest chain at once, not behind parts that wait for a scout
    // themselves. Only these two ever wait for a part after them, and those
    // parts come right after them, so the workers (three or more) always
    // have a part that goes on.
    plan->order[i++] = job.scout;
    plan->order[i++] = job.first_piece + placed[best]++;
    // Then the chain that waits for no scan and costs the most: the parts
    // after it wait for a scout and can start later, while the head of a
    // chain would wait for a worker (a job that never waits keeps the
    // reasoning above).
    const uint32_t free_head = next_scan(true, true);
    if (free_head != n) {
      started[free_head] = true;
      place_rest(free_head);
    }
    for (int32_t d = 0; d < job.dep_count; d++) place_rest(job.deps[d].job);
  }
  for (uint32_t best; (best = next_scan(false)) != n;) place_rest(best);
}

// Where a scan with restart intervals may be split: after the restart
// markers that end an MCU row, into parts of about equal data, at most
// `most` of them. The markers must come as one thread expects them, every
// one in its place and numbered in turn; where they do not, the scan stays
// whole (and its job then meets what one thread meets). The count of
// splits, written to `splits`.
uint32_t split_scan(const uint8_t* base, const scan_found& found, uint32_t mcus_per_row,
                    uint32_t mcu_rows, uint32_t most, scan_split* splits) {
  const uint64_t interval = found.restart_interval;
  if (interval == 0 || most < 2 || found.bytes < 2 * kMinPieceBytes) return 0;
  const uint64_t mcus = uint64_t{mcus_per_row} * mcu_rows;
  const uint64_t markers = (mcus + interval - 1) / interval - 1;
  const size_t target = found.bytes / most > kMinPieceBytes ? found.bytes / most : kMinPieceBytes;
  uint32_t count = 0;
  uint64_t seen = 0;
  size_t last = 0;
  const uint8_t* data = base + found.data;
  const size_t end = found.bytes >= 2 ? found.bytes - 2 : 0;  // the closing marker
  for (size_t i = 0; i + 1 < end; i++) {
    if (data[i] != 0xFF) continue;
    size_t at = i + 1;
    while (at < end && data[at] == 0xFF) at++;
    if (at >= end) return 0;
    const uint8_t code = data[at];
    i = at;
    if (code == 0) continue;
    if (code < 0xD0 || code > 0xD7 || seen == markers || code != 0xD0 + (seen & 7)) return 0;
    seen++;
    const uint64_t ends = seen * interval;  // MCUs before the next interval
    if (ends % mcus_per_row != 0 || at + 1 - last < target || count + 1 == most) continue;
    const uint64_t row = ends / mcus_per_row;
    if (found.bytes - (at + 1) < kMinPieceBytes) continue;
    splits[count++] = {static_cast<uint32_t>(row), at + 1, static_cast<int32_t>(seen & 7)};
    last = at + 1;
  }
  return seen == markers ? count : 0;
}

// The rows of each component's whole-image array, when the array is in
// memory at once (it then is one run of row pointers); false otherwise.
bool array_rows(jpeg_decompressor* obj, virt_block_array* arrays, block_rows* rows) {
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component& comp = obj->components[c];
    const auto v = static_cast<uint32_t>(comp.v_factor);
    const auto total =
        static_cast<uint32_t>(round_up(static_cast<int32_t>(comp.height_blocks), comp.v_factor));
    block_rows first = nullptr;
    for (uint32_t row = 0; row < total; row += v) {
      block_rows at = obj->allocator->access_block_array(header_of(obj), arrays[c], row, v, true);
      if (row == 0) first = at;
      if (at != first + row) return false;
    }
    rows[c] = first;
  }
  return true;
}

size_t mask_bytes(const jpeg_component& comp) {
  const size_t rows = comp.height_blocks;
  return rows * (comp.width_blocks + (comp.width_blocks + 63) / 64) * sizeof(uint64_t);
}

// How many parts a scout cuts the scan into: an AC scan without restart
// intervals, into parts of kMinPieceBytes or more, as many as its share of
// the image's data (`total` bytes) of twice `most` parts, and at most `most`
// parts and one per MCU row; 0 for a scan that stays as it is. Every part
// but the first holds a worker until the scout reaches it: a small scan
// cut into many would keep the workers from the scans after it. The scout
// reads about half of what decoding costs: on fewer than kScoutWorkers
// workers the scans run faster whole.
uint32_t scout_parts(const scan_found& found, size_t total, uint32_t mcu_rows, uint32_t most) {
  if (found.ss == 0 || found.restart_interval != 0 || total == 0 || most < kScoutWorkers) return 0;
  size_t parts = found.bytes / kMinPieceBytes;
  const size_t share = (found.bytes * 2 * most + total / 2) / total;
  if (parts > share) parts = share;
  if (parts > most) parts = most;
  if (parts > mcu_rows) parts = mcu_rows;
  return parts < 2 ? 0 : static_cast<uint32_t>(parts);
}

// A part of the scan that `scan` lays out, with its decoder (kept apart
// from the last one's, so that no two share a cache line).
scan_piece& add_piece(jpeg_decompressor* obj, jpeg_decompressor* scan,
                      huff_decode_table* const* decoding, scans_ahead* plan, uint32_t s,
                      uint32_t begin, uint32_t end, const uint8_t* data, size_t bytes_left) {
  scan_piece& part = plan->pieces[plan->piece_count++];
  part.scan = s;
  new (&part.row_begin) std::atomic<uint32_t>(begin);
  new (&part.row_end) std::atomic<uint32_t>(end);
  part.data = data;
  part.bytes_left = bytes_left;
  part.next_data = nullptr;
  part.first_restart = 0;
  part.scout = false;
  alloc_small<uint8_t>(obj, POOL_PER_IMAGE, kSpacerBytes);
  part.decoder = create_prog_scan_decoder(obj);
  scan->mcu_rows_in_scan = end - begin;
  prepare_prog_scan_decoder(obj, scan, part.decoder, decoding);
  new (&part.rows_done) std::atomic<uint32_t>(begin);
  new (&part.wanted) std::atomic<uint32_t>(kNobody);
  part.uncertain = true;
  part.work = 0;
  return part;
}

}  // namespace

scans_ahead* decode_scans_ahead(jpeg_decompressor* obj, virt_block_array* arrays) {
  jpeg_object_header* h = header_of(obj);
  // Output passes between scans would see later scans too early (reading
  // coefficients takes them all at once); a progress hook would be called
  // a different number of times.
  const bool output_between_scans = obj->buffered_mode && obj->lifecycle_state != DEC_READING_COEFS;
  if (!obj->progressive || obj->use_arithmetic || obj->lossless || output_between_scans ||
      obj->progress != nullptr || obj->input_scan != 1 || obj->pending_marker != 0 ||
      thread_setting(h) == 1 || obj->error_handler->trace_depth > 0 ||
      !standard_marker_handlers(obj))
    return nullptr;
  // The arrays are taken; one thread may still need the tables of later
  // scans.
  const size_t reserve = later_tables_bound();
  start_workers(h, uint64_t{obj->image_width} * obj->image_height, reserve);
  if (worker_threads(h) <= 1) return nullptr;

  // The walk's records are large for a stack frame of the caller's, but
  // only while the plan is made.
  static_assert(sizeof(walk_record) < 64 * 1024);
  walk_record walk;
  const uint8_t* base = obj->source->next_byte;
  const size_t size = obj->source->bytes_left;
  if (!walk_scans(obj, base, size, &walk)) return nullptr;

  // Threads only speed the image up: where the plan would take much of what
  // the memory limit leaves, the image is decoded on one thread.
  size_t extra =
      sizeof(scans_ahead) + size_t(walk.table_count + 2 * HUFF_SLOTS) * sizeof(table_copy);
  // A scan with restart intervals is split into at most one part per
  // worker, each of kMinPieceBytes or more.
  const auto most = static_cast<uint32_t>(worker_threads(h));
  size_t piece_bound = 0;
  size_t total = 0;
  for (int32_t s = 0; s < walk.scan_count; s++) total += walk.scans[s].bytes;
  for (int32_t s = 0; s < walk.scan_count; s++) {
    const scan_found& found = walk.scans[s];
    const size_t parts = found.bytes / kMinPieceBytes;
    const uint32_t scouted = scout_parts(found, total, ~uint32_t{0}, most);
    if (scouted != 0)
      piece_bound += scouted + 1;
    else
      piece_bound += found.restart_interval == 0 || parts < 2 ? 1 : parts < most ? parts : most;
  }
  if (piece_bound > size_t{kMaxPieces}) piece_bound = kMaxPieces;
  extra += size_t(walk.scan_count) * sizeof(scan_job);
  extra += (piece_bound + 1) * (sizeof(scan_piece) + kDecoderBytes + kSpacerBytes + 4);
  extra += size_t(walk.table_count + 2 * HUFF_SLOTS) * sizeof(huff_decode_table);
  for (int32_t c = 0; c < obj->component_count; c++) extra += mask_bytes(obj->components[c]);
  if (extra > allocator_bytes_beside(h, reserve) / 4) return nullptr;

  block_rows rows[MAX_COMPONENTS];
  if (!array_rows(obj, arrays, rows)) return nullptr;

  // The tables: those the object holds now, then each definition.
  const int32_t copies = walk.table_count + 2 * HUFF_SLOTS;
  auto* tables = alloc_small<table_copy>(obj, POOL_PER_IMAGE, size_t(copies));
  // Definitions -2 - slot and -6 - slot are the object's DC and AC tables.
  auto copy_of = [&](int32_t definition) -> table_copy* {
    if (definition >= 0) return &tables[definition];
    if (definition > -2 - HUFF_SLOTS) return &tables[walk.table_count + (-2 - definition)];
    return &tables[walk.table_count + HUFF_SLOTS + (-2 - HUFF_SLOTS - definition)];
  };
  for (int32_t slot = 0; slot < HUFF_SLOTS; slot++) {
    tables[walk.table_count + slot].decoded = nullptr;
    tables[walk.table_count + HUFF_SLOTS + slot].decoded = nullptr;
    if (obj->dc_huff_tables[slot] != nullptr)
      tables[walk.table_count + slot].table = *obj->dc_huff_tables[slot];
    if (obj->ac_huff_tables[slot] != nullptr)
      tables[walk.table_count + HUFF_SLOTS + slot].table = *obj->ac_huff_tables[slot];
  }
  for (int32_t t = 0; t < walk.table_count; t++) {
    table_copy& copy = tables[t];
    std::memset(&copy.table, 0, sizeof copy.table);
    std::memcpy(copy.table.bits + 1, base + walk.tables[t].at, 16);
    std::memcpy(copy.table.values, base + walk.tables[t].at + 16, size_t(walk.tables[t].count));
    copy.decoded = nullptr;
  }

  auto* plan = alloc_small<scans_ahead>(obj, POOL_PER_IMAGE);
  plan->jobs = alloc_small<scan_job>(obj, POOL_PER_IMAGE, size_t(walk.scan_count));
  plan->job_count = static_cast<uint32_t>(walk.scan_count);
  plan->next = 0;
  for (int32_t c = 0; c < obj->component_count; c++) plan->rows[c] = rows[c];
  plan->pieces = alloc_small<scan_piece>(obj, POOL_PER_IMAGE, piece_bound);
  plan->piece_count = 0;
  plan->source = *obj->source;
  plan->reader = *obj->marker_reader;

  // Each scan's job, laid out on a copy of the object's scan fields.
  // The DC scans of a component touch the same coefficients, and so may
  // its AC scans (which share its masks besides): each comes after the one
  // before it of its kind. DC and AC scans never touch the same memory.
  int32_t last_of_component[2][MAX_COMPONENTS];
  for (auto& kind : last_of_component)
    for (int32_t& last : kind) last = -1;
  for (int32_t s = 0; s < walk.scan_count; s++) {
    const scan_found& found = walk.scans[s];
    scan_job& job = plan->jobs[s];
    job.component_count = found.component_count;
    job.ss = found.ss;
    job.se = found.se;
    job.ah = found.ah;
    job.al = found.al;
    job.restart_interval = found.restart_interval;
    // The builder and the layout work on the object's scan fields, which
    // are put back afterwards.
    jpeg_decompressor scan = *obj;
    scan.scan_component_count = found.component_count;
    for (int32_t ci = 0; ci < found.component_count; ci++) {
      job.components[ci] = obj->components[found.component_index[ci]];
      job.components[ci].dc_slot = found.dc_slot[ci];
      job.components[ci].ac_slot = found.ac_slot[ci];
      scan.scan_components[ci] = &job.components[ci];
    }
    scan.Ss = found.ss;
    scan.Se = found.se;
    scan.Ah = found.ah;
    scan.Al = found.al;
    scan.restart_interval = found.restart_interval;
    compute_scan_layout(&scan);  // sound: checked by the walk
    job.mcus_per_row = scan.mcus_per_row;
    job.mcu_rows = scan.mcu_rows_in_scan;
    job.blocks_per_mcu = scan.blocks_per_mcu;
    std::memcpy(job.mcu_block_component, scan.mcu_block_component, sizeof job.mcu_block_component);

    huff_decode_table* decoding[HUFF_SLOTS] = {};
    for (int32_t ci = 0; ci < found.component_count; ci++) {
      const bool is_dc = found.ss == 0;
      if (is_dc && found.ah != 0) continue;
      const int32_t slot = is_dc ? found.dc_slot[ci] : found.ac_slot[ci];
      const int32_t definition = is_dc ? found.dc_table[slot] : found.ac_table[slot];
      decoding[slot] = decoded_table(obj, copy_of(definition), is_dc);
      if (decoding[slot] == nullptr) return nullptr;
    }
    // The scan's parts, each with a decoder that counts the MCUs to the
    // end of the part. The decoders' records are written at every block:
    // kept apart, so that no two share a cache line.
    scan_split splits[kMaxPieces];
    const uint32_t room = kMaxPieces - plan->piece_count - uint32_t(walk.scan_count - 1 - s);
    const uint32_t split_count =
        split_scan(base, found, job.mcus_per_row, job.mcu_rows, most < room ? most : room, splits);
    // A large AC scan without restart intervals is cut by a scout instead,
    // into as many parts (the scout one more).
    const uint32_t scouted =
        scout_parts(found, total, job.mcu_rows, most < room - 1 ? most : room - 1);
    job.bytes = found.bytes;
    job.scout = kNoScout;
    if (scouted != 0) {
      job.scout = plan->piece_count;
      add_piece(obj, &scan, decoding, plan, static_cast<uint32_t>(s), 0, job.mcu_rows,
                base + found.data, size - found.data);
      make_prog_scan_scout(plan->pieces[job.scout].decoder);
      plan->pieces[job.scout].scout = true;
    }
    job.first_piece = plan->piece_count;
    job.piece_count = scouted != 0 ? scouted : split_count + 1;
    for (uint32_t i = 0; i < job.piece_count; i++) {
      uint32_t begin = i == 0 ? 0 : splits[i - 1].row;
      uint32_t end = i == split_count ? job.mcu_rows : splits[i].row;
      size_t at = i == 0 ? found.data : found.data + splits[i - 1].data;
      if (scouted != 0) {
        // The scout places all but the first; the first's decoder counts
        // the whole scan, as the scout's does.
        begin = i == 0 ? 0 : job.mcu_rows;
        end = job.mcu_rows;
        at = found.data;
      }
      scan_piece& part = add_piece(obj, &scan, decoding, plan, static_cast<uint32_t>(s), begin, end,
                                   base + at, size - at);
      if (scouted != 0) {
        new (&part.rows_done) std::atomic<uint32_t>(0);
        continue;
      }
      part.next_data = i == split_count ? nullptr : base + found.data + splits[i].data;
      part.first_restart = i == 0 ? 0 : splits[i - 1].restart;
    }

    job.data = base + found.data;
    job.bytes_left = size - found.data;
    job.dep_count = 0;
    for (int32_t ci = 0; ci < found.component_count; ci++) {
      const int32_t c = found.component_index[ci];
      int32_t& last = last_of_component[found.ss == 0 ? 0 : 1][c];
      const int32_t before = last;
      last = s;
      if (before < 0) continue;
      const auto v = static_cast<uint32_t>(obj->components[c].v_factor);
      const scan_job& earlier = plan->jobs[before];
      dependency dep{static_cast<uint32_t>(before), found.component_count > 1 ? v : 1,
                     earlier.component_count > 1 ? v : 1};
      bool seen = false;
      for (int32_t d = 0; d < job.dep_count; d++) seen |= job.deps[d].job == dep.job;
      if (!seen) job.deps[job.dep_count++] = dep;
    }
  }

  alloc_small<uint8_t>(obj, POOL_PER_IMAGE, kSpacerBytes);
  plan->order = alloc_small<uint32_t>(obj, POOL_PER_IMAGE, plan->piece_count);
  order_pieces(plan);
  new (&plan->abandoned) std::atomic<bool>(false);
  pthread_mutex_init(&plan->lock, nullptr);
  for (uint32_t p = 0; p < plan->piece_count; p++)
    pthread_cond_init(&plan->pieces[p].progressed, nullptr);
  // A part waits only on parts taken before it, running or done.
  run_parallel(h, plan->piece_count, decode_piece, plan);
  for (uint32_t p = 0; p < plan->piece_count; p++)
    pthread_cond_destroy(&plan->pieces[p].progressed);
  pthread_mutex_destroy(&plan->lock);

  bool certain = true;
  for (uint32_t p = 0; p < plan->piece_count; p++) certain &= !plan->pieces[p].uncertain;
  if (certain) return plan;

  // As if nothing had run: the arrays arrived zeroed, and so did the masks.
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component& comp = obj->components[c];
    const auto width =
        static_cast<size_t>(round_up(static_cast<int32_t>(comp.width_blocks), comp.h_factor));
    const auto height =
        static_cast<uint32_t>(round_up(static_cast<int32_t>(comp.height_blocks), comp.v_factor));
    for (uint32_t row = 0; row < height; row++) zero_fill(rows[c][row], width * sizeof(coef_block));
  }
  clear_prog_masks(obj);
  return nullptr;
}

bool take_scan_decoded_ahead(jpeg_decompressor* obj, scans_ahead* ahead) {
  if (ahead->next == ahead->job_count) return false;
  const scan_job& job = ahead->jobs[ahead->next++];
  // The part that ends the scan: the last a scout placed, or the last.
  uint32_t closing = job.piece_count - 1;
  while (closing > 0 && ahead->pieces[job.first_piece + closing].row_begin >= job.mcu_rows)
    closing--;
  const scan_piece& last = ahead->pieces[job.first_piece + closing];
  uint64_t work = 0;
  for (uint32_t p = 0; p < job.piece_count; p++) work += ahead->pieces[job.first_piece + p].work;
  // The object read the same header at the same place as the walk.
  bool same = obj->source->next_byte == job.data && obj->source->bytes_left == job.bytes_left &&
              obj->pending_marker == 0 && obj->scan_component_count == job.component_count &&
              obj->Ss == job.ss && obj->Se == job.se && obj->Ah == job.ah && obj->Al == job.al &&
              obj->restart_interval == job.restart_interval;
  for (int32_t ci = 0; same && ci < job.component_count; ci++)
    same = obj->scan_components[ci]->index == job.components[ci].index;
  if (!same) {
    raise_error(obj, msg::virtual_array_bug);
    return false;
  }

  // The work budget stops where one thread would have: after the first MCU
  // that takes the count past it.
  input_controller* ic = obj->input_ctl;
  const auto per_mcu = static_cast<uint64_t>(job.blocks_per_mcu);
  if (ic->max_work != 0 && ic->work_done + work > ic->max_work) {
    const uint64_t mcus = (ic->max_work - ic->work_done) / per_mcu;
    ic->work_done += mcus * per_mcu;
    count_work(obj, static_cast<uint32_t>(per_mcu));
  }
  ic->work_done += work;

  obj->source->next_byte = last.end_byte;
  obj->source->bytes_left = last.end_left;
  obj->pending_marker = last.end_pending_marker;
  marker_reader* mr = obj->marker_reader;
  mr->expected_restart = last.end_expected_restart;
  mr->skipped_bytes = last.end_skipped_bytes;
  mr->padding_bytes = last.end_padding_bytes;
  mr->after_entropy_data = last.end_after_entropy_data;
  return true;
}

}  // namespace tessera

namespace tessera {

uint32_t scans_ahead_jobs(const scans_ahead* ahead) {
  return ahead == nullptr ? 0 : ahead->piece_count;
}

}  // namespace tessera
