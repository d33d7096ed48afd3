// ICC profiles through the library: written in APP2 chunks by
// tessera_write_icc_profile, read back whole by tessera_read_icc_profile,
// and refused (with a warning, never garbage) when the chunks do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/memory_source.h"
#include "support/segment_edit.h"
#include "support/test_errors.h"

namespace tessera_test {
namespace {

// Code of the warning the reader leaves when the chunks do not form a profile; the call still
// returns, with 0.
constexpr int32_t kBadIccProfile = 126;
// Code of the error the writer raises when a profile needs more than 255 chunks, checked before
// any marker goes out.
constexpr int32_t kIccTooLarge = 127;

// The profile is written from the after_start hook because the writer accepts it only once
// compression has started; on a compressor that was merely created it raises a state error.
std::vector<uint8_t> jpeg_with_profile(const std::vector<uint8_t>& profile) {
  encode_options o;
  o.after_start = [&](jpeg_compressor* c) {
    tessera_write_icc_profile(c, profile.data(), profile.size());
  };
  return compress_image(synthetic_bgrx(24, 16), o);
}

// found starts at -1 so that a result never filled in differs from both 0 (no profile) and 1
// (profile read).
struct read_result {
  int32_t found = -1;
  std::vector<uint8_t> profile;
  // Set only when the call returned 0 and also cleared both outputs; it stays false when a profile
  // was found.
  bool null_when_absent = false;
  std::vector<recorded_message> warnings;
};

// Reads the header with the ICC markers kept (and optionally a smaller save
// limit for APP2 set afterwards) and takes the profile.
read_result read_profile(const std::vector<uint8_t>& jpeg, uint32_t app2_limit = 0) {
  test_decoder d;
  memory_source src(jpeg);
  src.attach(d.get());
  tessera_keep_icc_profile(d.get());
  // This has to follow tessera_keep_icc_profile, since the later setting for APP2 is the one that
  // holds, and precede jpeg_read_header, which saves the markers. Zero leaves the library's own
  // setting in place.
  if (app2_limit != 0) jpeg_save_markers(d.get(), 0xE2, app2_limit);
  jpeg_read_header(d.get(), 1);
  // Deliberately wrong starting values: a call that returned 0 without clearing both outputs would
  // fail the null_when_absent check instead of passing by luck.
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  size_t size = 99;
  read_result r;
  r.found = tessera_read_icc_profile(d.get(), &data, &size);
  // The bytes are copied out first because the buffer belongs to the caller and is released two
  // lines below.
  if (data != nullptr) r.profile.assign(data, data + size);
  r.null_when_absent = r.found == 0 && data == nullptr && size == 0;
  tessera_free(data);
  r.warnings = d.errors.warnings;
  return r;
}

// Positions of all APP2 segments in file order, whether or not they hold ICC data. They are plain
// indices, so inserting or erasing a segment makes those behind it stale.
std::vector<size_t> app2_indices(const split_jpeg& parts) {
  std::vector<size_t> out;
  for (size_t i = 0; i < parts.segments.size(); i++)
    if (parts.segments[i].marker == 0xE2) out.push_back(i);
  return out;
}

// A profile size and the number of chunks it needs: size divided by 65519, rounded up.
struct size_case {
  size_t size;
  size_t chunks;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// size_case.
void PrintTo(const size_case& c, std::ostream* os) { *os << c.size << " bytes"; }

class IccRoundTrip : public ::testing::TestWithParam<size_case> {};

TEST_P(IccRoundTrip, ProfileComesBackByteExactInTheExpectedChunks) {
  const size_case c = GetParam();
  const std::vector<uint8_t> profile = sample_profile(c.size);
  const std::vector<uint8_t> jpeg = jpeg_with_profile(profile);
  const split_jpeg parts = split_segments(jpeg);
  const std::vector<size_t> app2 = app2_indices(parts);
  ASSERT_EQ(app2.size(), c.chunks);
  for (size_t k = 0; k < app2.size(); k++) {
    const std::vector<uint8_t>& p = parts.segments[app2[k]].payload;
    // Stops the test here on a short payload, as the checks below read bytes 0 to 13: a 12-byte
    // tag, then the sequence number and the chunk count.
    ASSERT_GE(p.size(), 14u);
    EXPECT_EQ(std::memcmp(p.data(), "ICC_PROFILE\0", 12), 0);
    // Sequence numbers count from 1, so the chunk at index 0 carries 1.
    EXPECT_EQ(p[12], k + 1);
    EXPECT_EQ(p[13], c.chunks);
    // A segment's 16-bit length counts its own two bytes, which leaves 65535 - 2 = 65533 for the
    // payload. Less the 14 header bytes, a chunk holds up to 65519 profile bytes.
    EXPECT_LE(p.size(), 65533u);
  }
  const read_result r = read_profile(jpeg);
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.profile, profile);
  EXPECT_TRUE(r.warnings.empty());
  // The image itself is untouched by the markers.
  EXPECT_EQ(decode_memory(jpeg).pixels,
            decode_memory(compress_image(synthetic_bgrx(24, 16), {})).pixels);
}

// The sizes sit around the chunk limit: 65519 exactly fills one chunk, 65520 spills one byte into
// a second, and 200000 takes three full chunks (196557 bytes) plus 3443 bytes in a fourth.
INSTANTIATE_TEST_SUITE_P(Sizes, IccRoundTrip,
                         ::testing::Values(size_case{1, 1}, size_case{65519, 1},
                                           size_case{65520, 2}, size_case{200000, 4}),
                         [](const auto& p) { return "bytes_" + std::to_string(p.param.size); });

TEST(IccProfile, ChunksOutOfOrderAreJoinedBySequenceNumber) {
  const std::vector<uint8_t> profile = sample_profile(200000);
  split_jpeg parts = split_segments(jpeg_with_profile(profile));
  const std::vector<size_t> app2 = app2_indices(parts);
  ASSERT_EQ(app2.size(), 4u);
  // Order 3, 1, 4, 2, with a comment between two of them.
  std::vector<jpeg_segment> chunks;
  // Copies are taken before the erase below, which removes the originals.
  for (size_t i : app2) chunks.push_back(parts.segments[i]);
  const std::vector<jpeg_segment> shuffled = {
      chunks[2], chunks[0], {0xFE, {'h', 'i'}}, chunks[3], chunks[1]};
  // Erases the whole span from the first APP2 to the last, so it relies on the chunks being
  // adjacent. Nothing ahead of the span moves, so app2.front() is still the right place to insert.
  parts.segments.erase(parts.segments.begin() + long(app2.front()),
                       parts.segments.begin() + long(app2.back()) + 1);
  parts.segments.insert(parts.segments.begin() + long(app2.front()), shuffled.begin(),
                        shuffled.end());
  const read_result r = read_profile(join_segments(parts));
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.profile, profile);
  EXPECT_TRUE(r.warnings.empty());
}

// Malformed sets: each edit of a 3-chunk profile must give a warning and no
// profile, whatever the chunks still hold.
struct malformed_case {
  // Also becomes the test name suffix, so it may hold only letters, digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture. app2[k] is the position
  // of the chunk with sequence number k + 1, valid until the edit inserts or erases.
  void (*edit)(split_jpeg& parts, const std::vector<size_t>& app2);
};

const malformed_case kMalformed[] = {
    {"missing_chunk",
     [](split_jpeg& p, const std::vector<size_t>& a) {
       // Leaves chunks 1 and 3, both still claiming a count of 3.
       p.segments.erase(p.segments.begin() + long(a[1]));
     }},
    {"repeated_chunk",
     [](split_jpeg& p, const std::vector<size_t>& a) { p.segments[a[2]].payload[12] = 2; }},
    {"counts_disagree",
     [](split_jpeg& p, const std::vector<size_t>& a) { p.segments[a[1]].payload[13] = 4; }},
    {"sequence_zero",
     [](split_jpeg& p, const std::vector<size_t>& a) { p.segments[a[0]].payload[12] = 0; }},
    {"sequence_past_count",
     [](split_jpeg& p, const std::vector<size_t>& a) { p.segments[a[0]].payload[12] = 9; }},
    {"extra_copy_of_a_chunk",
     [](split_jpeg& p, const std::vector<size_t>& a) {
       // Gives the sequence 1, 2, 3, 1: every number is present, but there are four chunks where
       // each claims three.
       p.segments.insert(p.segments.begin() + long(a[2]) + 1, p.segments[a[0]]);
     }},
};

void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.name; }

class IccMalformed : public ::testing::TestWithParam<malformed_case> {};

TEST_P(IccMalformed, WarnsAndGivesNoProfile) {
  // 140000 bytes make three chunks: 65519 + 65519 + 8962. The edits index app2 up to 2, hence the
  // assertion on the count before they run.
  split_jpeg parts = split_segments(jpeg_with_profile(sample_profile(140000)));
  const std::vector<size_t> app2 = app2_indices(parts);
  ASSERT_EQ(app2.size(), 3u);
  GetParam().edit(parts, app2);
  const read_result r = read_profile(join_segments(parts));
  EXPECT_EQ(r.found, 0);
  EXPECT_TRUE(r.null_when_absent);
  // Exactly one warning per malformed set; the assertion also guards the indexing below.
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].code, kBadIccProfile);
  EXPECT_NE(r.warnings[0].text.find("ICC profile"), std::string::npos) << r.warnings[0].text;
}

INSTANTIATE_TEST_SUITE_P(Edits, IccMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(IccProfile, ChunkCutBySmallerSaveLimitIsRefused) {
  // The 5000 bytes fit one chunk with a 5014-byte payload, of which the limit keeps only 1000. Its
  // sequence number and count are still valid, so the cut data is the only ground for refusal.
  const read_result r = read_profile(jpeg_with_profile(sample_profile(5000)), 1000);
  EXPECT_EQ(r.found, 0);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].code, kBadIccProfile);
}

// A file of 2000 chunks (a profile has at most 255) is not held whole only
// to be found malformed: no more than 255 APP2 segments are kept, and the
// set gives a warning and no profile.
TEST(IccProfile, ThousandsOfChunksAreNotHeldWhole) {
  split_jpeg parts = split_segments(jpeg_with_profile(sample_profile(300)));
  const std::vector<size_t> app2 = app2_indices(parts);
  ASSERT_EQ(app2.size(), 1u);
  const jpeg_segment chunk = parts.segments[app2[0]];
  // 1999 copies join the original for 2000 segments, each marked as chunk 1 of 1.
  parts.segments.insert(parts.segments.begin() + long(app2[0]), 1999, chunk);
  const std::vector<uint8_t> jpeg = join_segments(parts);
  test_decoder d;
  memory_source src(jpeg);
  src.attach(d.get());
  tessera_keep_icc_profile(d.get());
  jpeg_read_header(d.get(), 1);
  size_t kept = 0;
  for (const jpeg_marker_record* m = d->saved_markers; m != nullptr; m = m->next) kept++;
  EXPECT_EQ(kept, 255u);
  uint8_t* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(tessera_read_icc_profile(d.get(), &data, &size), 0);
  EXPECT_EQ(data, nullptr);
  ASSERT_EQ(d.errors.warnings.size(), 1u);
  EXPECT_EQ(d.errors.warnings[0].text,
            "Ignoring a malformed ICC profile: chunk 256 of 255 is missing, repeated or cut");
  // A caller who keeps APP2 markers itself still gets every one.
  test_decoder all;
  memory_source again(jpeg);
  again.attach(all.get());
  tessera_keep_icc_profile(all.get());
  // Called after the keep call, this replaces its cap of 255 segments, so the count below reaches
  // 2000.
  jpeg_save_markers(all.get(), 0xE2, 0xFFFF);
  jpeg_read_header(all.get(), 1);
  kept = 0;
  for (const jpeg_marker_record* m = all->saved_markers; m != nullptr; m = m->next) kept++;
  EXPECT_EQ(kept, 2000u);
}

TEST(IccProfile, NoProfileAndForeignApp2GiveZeroWithoutWarning) {
  split_jpeg parts = split_segments(compress_image(synthetic_bgrx(24, 16), {}));
  // A FlashPix-style APP2 and a short APP2 are not ICC chunks.
  parts.segments.push_back({0xE2, {'F', 'P', 'X', 'R', 0, 0, 1, 2, 3}});
  // Shorter than the 12-byte tag, so the reader has to check the length before it compares.
  parts.segments.push_back({0xE2, {'I', 'C', 'C'}});
  const read_result r = read_profile(join_segments(parts));
  EXPECT_EQ(r.found, 0);
  EXPECT_TRUE(r.null_when_absent);
  EXPECT_TRUE(r.warnings.empty());
}

TEST(IccProfile, NothingIsReadWithoutTheKeepCall) {
  const std::vector<uint8_t> jpeg = jpeg_with_profile(sample_profile(300));
  test_decoder d;
  memory_source src(jpeg);
  src.attach(d.get());
  // With no request to keep APP2, the header is parsed without saving the profile's chunk, and the
  // reader finds nothing to join.
  jpeg_read_header(d.get(), 1);
  uint8_t* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(tessera_read_icc_profile(d.get(), &data, &size), 0);
  EXPECT_EQ(data, nullptr);
}

TEST(IccProfile, ReadingBeforeTheHeaderIsAStateError) {
  test_decoder d;
  uint8_t* data = nullptr;
  size_t size = 0;
  EXPECT_JPEG_ERROR(tessera_read_icc_profile(d.get(), &data, &size), 20);
}

TEST(IccProfile, WritingOutsideTheMarkerWindowIsAStateError) {
  test_error_handler errors;
  jpeg_compressor c{};
  // The handler has to be in place before jpeg_create_compress, which may already report errors
  // through it.
  c.error_handler = errors.get();
  jpeg_create_compress(&c);
  const uint8_t byte = 7;
  EXPECT_JPEG_ERROR(tessera_write_icc_profile(&c, &byte, 1), 20);
  jpeg_destroy_compress(&c);
}

TEST(IccProfile, ProfileTooLargeForTheChunkCountIsRefusedBeforeWriting) {
  // One byte more than 255 full chunks hold: 65519 x 255 = 16707345.
  const std::vector<uint8_t> huge(size_t{65519} * 255 + 1, 0x5A);
  encode_options o;
  o.after_start = [&](jpeg_compressor* c) {
    // The error is caught inside the hook, so compression carries on to a complete file, and the
    // check after it can show that no APP2 chunk was written.
    EXPECT_JPEG_ERROR_TEXT(tessera_write_icc_profile(c, huge.data(), huge.size()), kIccTooLarge,
                           "ICC profile of 16707346 bytes does not fit in 255 APP2 markers (at "
                           "most 16707345)");
  };
  const std::vector<uint8_t> jpeg = compress_image(synthetic_bgrx(16, 16), o);
  EXPECT_TRUE(app2_indices(split_segments(jpeg)).empty());
}

TEST(IccProfile, LargestProfileFillsAll255Chunks) {
  // The exact upper limit, where both the sequence number and the count reach 255, the largest
  // value their single byte can hold.
  const std::vector<uint8_t> profile = sample_profile(size_t{65519} * 255);
  const std::vector<uint8_t> jpeg = jpeg_with_profile(profile);
  EXPECT_EQ(app2_indices(split_segments(jpeg)).size(), 255u);
  const read_result r = read_profile(jpeg);
  EXPECT_EQ(r.found, 1);
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print the contents of two
  // vectors of 16 MB.
  EXPECT_TRUE(r.profile == profile);
}

TEST(PhotoMetadataCalls, OnAnObjectWhoseHandlerReturnedTheyReturnAtOnce) {
  // A caller's on_fatal that returns leaves the object failed; the metadata
  // calls then give nothing instead of reading half-made state.
  jpeg_error_handler handler;
  // Fills in the default callbacks, so it must run before the two below are replaced.
  jpeg_std_error(&handler);
  // Static because a lambda stored as a plain function pointer cannot capture a local; reset
  // separately so that a repeated run starts from zero.
  static int fatal_calls;
  fatal_calls = 0;
  handler.on_fatal = [](jpeg_object_header*) { fatal_calls++; };
  handler.on_message = [](jpeg_object_header*, int32_t) {};
  jpeg_decompressor d{};
  d.error_handler = &handler;
  jpeg_create_decompress(&d);
  const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'};
  memory_source src(garbage);
  src.attach(&d);
  tessera_keep_icc_profile(&d);
  tessera_keep_exif(&d);
  jpeg_read_header(&d, 1);
  ASSERT_GE(fatal_calls, 1);
  // Taken after the failed header read, so the final comparison counts only fatal errors raised by
  // the metadata calls.
  const int after_header = fatal_calls;
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  size_t size = 5;
  EXPECT_EQ(tessera_read_icc_profile(&d, &data, &size), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(tessera_exif_orientation(&d), 0);
  EXPECT_EQ(fatal_calls, after_header);  // refused quietly, not run into a state error
  jpeg_destroy_decompress(&d);
}

}  // namespace
}  // namespace tessera_test
