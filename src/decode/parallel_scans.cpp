// Progressive scans decoded ahead on the object's workers.
//
// The buffered bytes after the first scan header are walked once: every
// scan header, the Huffman tables and restart interval in force at each
// scan, and the end of the datastream. Each scan becomes one job with a
// decoder, a source and a marker reader of its own, on a view of the object
// that carries the scan's fields. The DC scans of a component follow one
// another row by row, and so do its AC scans: a job decodes an MCU row only
// once the scan before it of its kind, in each of its components, is past
// the block rows that row covers. Refinements thus come after what they
// refine, and the AC scans of a component, which share its masks, never
// touch the same rows at once; DC and AC scans, which touch different
// coefficients, scans of other components, and later rows of the same
// ones, run beside them.
//
// The jobs say nothing: a warning, a trace the caller would see, data that
// run out early, a restart marker out of its place, masks that may be
// incomplete all mark the run as uncertain, and then the arrays and masks
// are zeroed again and the image is decoded on one thread as if this had
// never run. (Bytes a scan leaves before its closing marker are handed to
// the marker reader, which reports them as it does on one thread.)
// Otherwise the input controller takes the scans one by one: their headers,
// the markers between them and their warnings are read and raised by the
// object itself, in order, and each scan's data is taken as decoded, with
// the source, the marker reader and the work count where decoding it on one
// thread would have left them.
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
constexpr int32_t kNoTable = -1;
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
  entropy_decoder* decoder;
  dependency deps[MAX_SCAN_COMPONENTS];
  int32_t dep_count;
  // Progress: MCU rows decoded (all of them once the job ends, whatever
  // happened, so that no later scan waits for ever).
  std::atomic<uint32_t> rows_done;
  pthread_cond_t progressed;
  int32_t waiters;  // under the plan's lock
  // What decoding the scan left behind.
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

}  // namespace
}  // namespace tessera

struct scans_ahead {
  tessera::scan_job* jobs;
  uint32_t job_count;
  uint32_t next;    // the job the input controller takes next
  uint32_t* order;  // the jobs in the order the workers take them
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

uint32_t rows_available(const scan_job& job, uint32_t rows_per_row) {
  const uint32_t done = job.rows_done.load(std::memory_order_acquire);
  return done >= job.mcu_rows ? UINT32_MAX : done * rows_per_row;
}

// Waits until every scan before this one in its components is past the
// block rows of MCU row `row`.
void wait_for_row(scans_ahead* plan, const scan_job& job, uint32_t row) {
  for (int32_t d = 0; d < job.dep_count; d++) {
    const dependency& dep = job.deps[d];
    scan_job& before = plan->jobs[dep.job];
    const uint32_t need = (row + 1) * dep.rows_per_own_row;
    if (rows_available(before, dep.rows_per_their_row) >= need) continue;
    pthread_mutex_lock(&plan->lock);
    before.waiters++;
    while (rows_available(before, dep.rows_per_their_row) < need)
      pthread_cond_wait(&before.progressed, &plan->lock);
    before.waiters--;
    pthread_mutex_unlock(&plan->lock);
  }
}

void publish_rows(scans_ahead* plan, scan_job& job, uint32_t rows) {
  pthread_mutex_lock(&plan->lock);
  job.rows_done.store(rows, std::memory_order_release);
  if (job.waiters > 0) pthread_cond_broadcast(&job.progressed);
  pthread_mutex_unlock(&plan->lock);
}

// One MCU row of the job's scan, as the coefficient buffer reads it; false
// when the decoder stopped (never with all data buffered).
bool decode_row(jpeg_decompressor* view, const scans_ahead* plan, const scan_job& job, uint32_t row,
                uint64_t& work) {
  entropy_decoder* dec = job.decoder;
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

void decode_scan(jpeg_object_header* view_header, void* context, uint32_t index) {
  auto* plan = static_cast<scans_ahead*>(context);
  scan_job& job = plan->jobs[plan->order[index]];
  auto* view = reinterpret_cast<jpeg_decompressor*>(view_header);

  job_watch watch;
  watch.handler = *view->error_handler;  // a worker's capture of errors stays
  watch.handler.on_message = note_message;
  watch.said = false;
  view->error_handler = &watch.handler;
  jpeg_input_source source = plan->source;
  source.next_byte = job.data;
  source.bytes_left = job.bytes_left;
  source.fill_buffer = end_of_buffer;
  source.resync = no_resync;
  marker_reader reader = plan->reader;
  view->source = &source;
  view->marker_reader = &reader;
  view->entropy = job.decoder;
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

  // Once anything is uncertain the rest is not decoded, but every row
  // still waits for the scans before it: a later scan that waits only on
  // this one must not overtake them.
  bool stopped = false;
  uint64_t work = 0;
  for (uint32_t row = 0; row < job.mcu_rows; row++) {
    wait_for_row(plan, job, row);
    stopped = stopped || plan->abandoned.load(std::memory_order_relaxed);
    if (!stopped) stopped = !decode_row(view, plan, job, row, work) || watch.said;
    if (stopped) plan->abandoned.store(true, std::memory_order_relaxed);
    publish_rows(plan, job, row + 1);
  }
  job.work = work;
  job.uncertain = stopped || watch.said || !prog_masks_complete(job.decoder);
  job.end_byte = source.next_byte;
  job.end_left = source.bytes_left;
  job.end_pending_marker = view->pending_marker;
  job.end_expected_restart = reader.expected_restart;
  job.end_skipped_bytes = reader.skipped_bytes;
  job.end_padding_bytes = reader.padding_bytes;
  job.end_after_entropy_data = reader.after_entropy_data;
}

// The order the workers take the jobs in: a job only after those it waits
// for (so that the lowest job not done never waits), and otherwise the one
// with the most data on its longest chain of scans waiting on one another
// first, so that the chain that takes longest starts at once.
void order_jobs(scans_ahead* plan, const walk_record& walk) {
  const uint32_t n = plan->job_count;
  uint64_t chain[kMaxScans];
  bool placed[kMaxScans];
  for (uint32_t s = n; s-- > 0;) {
    chain[s] = walk.scans[s].bytes;
    placed[s] = false;
    for (uint32_t t = s + 1; t < n; t++)
      for (int32_t d = 0; d < plan->jobs[t].dep_count; d++)
        if (plan->jobs[t].deps[d].job == s && chain[s] < walk.scans[s].bytes + chain[t])
          chain[s] = walk.scans[s].bytes + chain[t];
  }
  for (uint32_t i = 0; i < n; i++) {
    uint32_t best = n;
    for (uint32_t s = 0; s < n; s++) {
      if (placed[s]) continue;
      bool ready = true;
      for (int32_t d = 0; d < plan->jobs[s].dep_count; d++)
        ready &= placed[plan->jobs[s].deps[d].job];
      if (ready && (best == n || chain[s] > chain[best])) best = s;
    }
    placed[best] = true;
    plan->order[i] = best;
  }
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
  extra += size_t(walk.scan_count + 1) * (sizeof(scan_job) + kDecoderBytes + kSpacerBytes + 4);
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
    // The decoders' records are written at every block: kept apart, so
    // that no two share a cache line.
    alloc_small<uint8_t>(obj, POOL_PER_IMAGE, kSpacerBytes);
    job.decoder = create_prog_scan_decoder(obj);
    prepare_prog_scan_decoder(obj, &scan, job.decoder, decoding);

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
    new (&job.rows_done) std::atomic<uint32_t>(0);
    job.waiters = 0;
    job.uncertain = true;
    job.work = 0;
  }

  alloc_small<uint8_t>(obj, POOL_PER_IMAGE, kSpacerBytes);
  plan->order = alloc_small<uint32_t>(obj, POOL_PER_IMAGE, plan->job_count);
  order_jobs(plan, walk);
  new (&plan->abandoned) std::atomic<bool>(false);
  pthread_mutex_init(&plan->lock, nullptr);
  for (uint32_t s = 0; s < plan->job_count; s++)
    pthread_cond_init(&plan->jobs[s].progressed, nullptr);
  // A job waits only on jobs taken before it, running or done.
  run_parallel(h, plan->job_count, decode_scan, plan);
  for (uint32_t s = 0; s < plan->job_count; s++) pthread_cond_destroy(&plan->jobs[s].progressed);
  pthread_mutex_destroy(&plan->lock);

  bool certain = true;
  for (uint32_t s = 0; s < plan->job_count; s++) certain &= !plan->jobs[s].uncertain;
  if (certain) return plan;

  // As if nothing had run: the arrays arrived zeroed, and so did the masks.
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component& comp = obj->components[c];
    const auto width =
        static_cast<size_t>(round_up(static_cast<int32_t>(comp.width_blocks), comp.h_factor));
    const auto total =
        static_cast<uint32_t>(round_up(static_cast<int32_t>(comp.height_blocks), comp.v_factor));
    for (uint32_t row = 0; row < total; row++) zero_fill(rows[c][row], width * sizeof(coef_block));
  }
  clear_prog_masks(obj);
  return nullptr;
}

bool take_scan_decoded_ahead(jpeg_decompressor* obj, scans_ahead* ahead) {
  if (ahead->next == ahead->job_count) return false;
  const scan_job& job = ahead->jobs[ahead->next++];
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
  if (ic->max_work != 0 && ic->work_done + job.work > ic->max_work) {
    const uint64_t mcus = (ic->max_work - ic->work_done) / per_mcu;
    ic->work_done += mcus * per_mcu;
    count_work(obj, static_cast<uint32_t>(per_mcu));
  }
  ic->work_done += job.work;

  obj->source->next_byte = job.end_byte;
  obj->source->bytes_left = job.end_left;
  obj->pending_marker = job.end_pending_marker;
  marker_reader* mr = obj->marker_reader;
  mr->expected_restart = job.end_expected_restart;
  mr->skipped_bytes = job.end_skipped_bytes;
  mr->padding_bytes = job.end_padding_bytes;
  mr->after_entropy_data = job.end_after_entropy_data;
  return true;
}

}  // namespace tessera
