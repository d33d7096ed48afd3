// The library's message table: every code with its text, in code order.
// Included by the error handler (to build the table) and by errors.h (for the names).
#pragma once

// X(code, name, text); codes ascend, and a code left out has no text (it is
// composed as code 0)
#define TESSERA_MESSAGES(X) \
  X(0, bogus_code, "Bogus message code %d") \
  X(1, arith_coding_rejected, "Sorry, there are legal restrictions on arithmetic coding") \
  X(2, align_type_wrong, "ALIGN_TYPE is wrong, please fix") \
  X(3, alloc_chunk_wrong, "MAX_ALLOC_CHUNK is wrong, please fix") \
  X(4, bad_buffer_mode, "Bogus buffer control mode") \
  X(5, bad_sos_component_id, "Invalid component ID %d in SOS") \
  X(6, coef_out_of_range, "DCT coefficient out of range") \
  X(7, idct_size_unsupported, "IDCT output block size %d not supported") \
  X(8, bad_huff_table, "Bogus Huffman table definition") \
  X(9, bad_input_colorspace, "Bogus input colorspace") \
  X(10, bad_file_colorspace, "Bogus JPEG colorspace") \
  X(11, bad_marker_length, "Bogus marker length") \
  X(12, wrong_version, "Wrong JPEG library version: library is %d, caller expects %d") \
  X(13, mcu_too_large, "Sampling factors too large for interleaved scan") \
  X(14, bad_pool, "Invalid memory pool code %d") \
  X(15, bad_precision, "Unsupported JPEG data precision %d") \
  X(16, bad_progression, "Invalid progressive parameters Ss=%d Se=%d Ah=%d Al=%d") \
  X(17, bad_progression_script, "Invalid progressive parameters at scan script entry %d") \
  X(18, bad_sampling, "Bogus sampling factors") \
  X(19, bad_scan_script, "Invalid scan script at entry %d") \
  X(20, bad_state, "Improper call to JPEG library in state %d") \
  X(21, struct_size_mismatch, "JPEG parameter struct mismatch: library thinks size is %u, caller expects %u") \
  X(22, bad_virtual_access, "Bogus virtual array access") \
  X(23, buffer_too_small, "Buffer passed to JPEG library is too small") \
  X(24, cannot_suspend, "Suspension not allowed here") \
  X(25, ccir601_unsupported, "CCIR601 sampling not implemented yet") \
  X(26, too_many_components, "Too many color components: %d, max %d") \
  X(27, unsupported_conversion, "Unsupported color conversion request") \
  X(28, dac_index, "Bogus DAC index %d") \
  X(29, dac_value, "Bogus DAC value 0x%x") \
  X(30, bad_dht_index, "Bogus DHT index %d") \
  X(31, bad_dqt_index, "Bogus DQT index %d") \
  X(32, empty_image, "Empty JPEG image (DNL not supported)") \
  X(33, ems_read_failed, "Read from EMS failed") \
  X(34, ems_write_failed, "Write to EMS failed") \
  X(35, one_scan_expected, "Didn't expect more than one scan") \
  X(36, file_read_error, "Input file read error") \
  X(37, file_write_error, "Output file write error --- out of disk space?") \
  X(38, fractional_sampling, "Fractional sampling not implemented yet") \
  X(39, huff_code_size_overflow, "Huffman code size table overflow") \
  X(40, huff_missing_code, "Missing Huffman code table entry") \
  X(41, image_too_big, "Maximum supported image dimension is %u pixels") \
  X(42, empty_input_file, "Empty input file") \
  X(43, input_eof, "Premature end of input file") \
  X(44, shared_quant_table, "Cannot transcode due to multiple use of quantization table %d") \
  X(45, script_incomplete, "Scan script does not transmit all data") \
  X(46, quant_mode_change, "Invalid color quantization mode change") \
  X(47, not_implemented, "Not implemented yet") \
  X(48, feature_omitted, "Requested feature was omitted at compile time") \
  X(49, no_backing_store, "Backing store not supported") \
  X(50, huff_table_undefined, "Huffman table 0x%02x was not defined") \
  X(51, no_image, "JPEG datastream contains no image") \
  X(52, quant_table_undefined, "Quantization table 0x%02x was not defined") \
  X(53, not_a_jpeg, "Not a JPEG file: starts with 0x%02x 0x%02x") \
  X(54, out_of_memory, "Insufficient memory (case %d)") \
  X(55, quant_too_many_components, "Cannot quantize more than %d color components") \
  X(56, quant_too_few_colors, "Cannot quantize to fewer than %d colors") \
  X(57, quant_too_many_colors, "Cannot quantize to more than %d colors") \
  X(58, two_sof, "Invalid JPEG file structure: two SOF markers") \
  X(59, missing_sos, "Invalid JPEG file structure: missing SOS marker") \
  X(60, unsupported_sof, "Unsupported JPEG process: SOF type 0x%02x") \
  X(61, two_soi, "Invalid JPEG file structure: two SOI markers") \
  X(62, sos_before_sof, "Invalid JPEG file structure: SOS before SOF") \
  X(63, temp_file_create, "Failed to create temporary file %s") \
  X(64, temp_file_read, "Read failed on temporary file") \
  X(65, temp_file_seek, "Seek failed on temporary file") \
  X(66, temp_file_write, "Write failed on temporary file --- out of disk space?") \
  X(67, too_few_scanlines, "Application transferred too few scanlines") \
  X(68, unsupported_marker, "Unsupported marker type 0x%02x") \
  X(69, virtual_array_bug, "Virtual array controller messed up") \
  X(70, image_too_wide, "Image too wide for this implementation") \
  X(71, xms_read_failed, "Read from XMS failed") \
  X(72, xms_write_failed, "Write to XMS failed") \
  X(73, notice, "Tessera JPEG codec") \
  X(74, version_text, "Tessera 1.0") \
  X(75, tables_too_coarse, "Caution: quantization tables are too coarse for baseline JPEG") \
  X(76, trace_adobe, "Adobe APP14 marker: version %d, flags 0x%04x 0x%04x, transform %d") \
  X(77, trace_unknown_app0, "Unknown APP0 marker (not JFIF), length %u") \
  X(78, trace_unknown_app14, "Unknown APP14 marker (not Adobe), length %u") \
  X(79, trace_dac, "Define Arithmetic Table 0x%02x: 0x%02x") \
  X(80, trace_dht, "Define Huffman Table 0x%02x") \
  X(81, trace_dqt, "Define Quantization Table %d  precision %d") \
  X(82, trace_dri, "Define Restart Interval %u") \
  X(83, ems_freed, "Freed EMS handle %u") \
  X(84, ems_obtained, "Obtained EMS handle %u") \
  X(85, trace_eoi, "End Of Image") \
  X(86, trace_huff_bits, "        %3d %3d %3d %3d %3d %3d %3d %3d") \
  X(87, trace_jfif, "JFIF APP0 marker: version %d.%02d, density %dx%d  %d") \
  X(88, trace_thumbnail_size, "Warning: thumbnail image size does not match data length %u") \
  X(89, trace_jfif_extension, "JFIF extension marker: type 0x%02x, length %u") \
  X(90, trace_jfif_thumbnail, "    with %d x %d thumbnail image") \
  X(91, trace_misc_marker, "Miscellaneous marker 0x%02x, length %u") \
  X(92, trace_unexpected_marker, "Unexpected marker 0x%02x") \
  X(93, trace_quant_values, "        %4u %4u %4u %4u %4u %4u %4u %4u") \
  X(94, trace_quant_3_colors, "Quantizing to %d = %d*%d*%d colors") \
  X(95, trace_quant_colors, "Quantizing to %d colors") \
  X(96, trace_quant_selected, "Selected %d colors for quantization") \
  X(97, trace_recovery_action, "At marker 0x%02x, recovery action %d") \
  X(98, trace_rst, "RST%d") \
  X(99, smoothing_unsupported, "Smoothing not supported with nonstandard sampling ratios") \
  X(100, trace_sof, "Start Of Frame 0x%02x: width=%u, height=%u, components=%d") \
  X(101, trace_sof_component, "    Component %d: %dhx%dv q=%d") \
  X(102, trace_soi, "Start of Image") \
  X(103, trace_sos, "Start Of Scan: %d components") \
  X(104, trace_sos_component, "    Component %d: dc=%d ac=%d") \
  X(105, trace_sos_params, "  Ss=%d, Se=%d, Ah=%d, Al=%d") \
  X(106, temp_file_closed, "Closed temporary file %s") \
  X(107, temp_file_opened, "Opened temporary file %s") \
  X(108, trace_thumb_jpeg, "JFIF extension marker: JPEG-compressed thumbnail image, length %u") \
  X(109, trace_thumb_palette, "JFIF extension marker: palette thumbnail image, length %u") \
  X(110, trace_thumb_rgb, "JFIF extension marker: RGB thumbnail image, length %u") \
  X(111, trace_unknown_ids, "Unrecognized component IDs %d %d %d, assuming YCbCr") \
  X(112, xms_freed, "Freed XMS handle %u") \
  X(113, xms_obtained, "Obtained XMS handle %u") \
  X(114, unknown_adobe_transform, "Unknown Adobe color transform code %d") \
  X(115, inconsistent_progression, "Inconsistent progression sequence for component %d coefficient %d") \
  X(116, extraneous_bytes, "Corrupt JPEG data: %u extraneous bytes before marker 0x%02x") \
  X(117, premature_segment_end, "Corrupt JPEG data: premature end of data segment") \
  X(118, bad_huff_code, "Corrupt JPEG data: bad Huffman code") \
  X(119, unknown_jfif_revision, "Warning: unknown JFIF revision number %d.%02d") \
  X(120, premature_eof, "Premature end of JPEG file") \
  X(121, wrong_restart_marker, "Corrupt JPEG data: found marker 0x%02x instead of RST%d") \
  X(122, bad_sequential_sos, "Invalid SOS parameters for sequential JPEG") \
  X(123, too_many_scanlines, "Application transferred too many scanlines") \
  X(124, memory_limit_exceeded, "Memory limit exceeded: %s") \
  X(125, standard_huff_tables, "Motion-JPEG frame without Huffman tables: decoding with the standard tables") \
  X(126, bad_icc_profile, "Ignoring a malformed ICC profile: chunk %d of %d is missing, repeated or cut") \
  X(127, icc_profile_too_large, "ICC profile of %u bytes does not fit in 255 APP2 markers (at most %u)") \
  X(128, bad_arith_code, "Corrupt JPEG data: bad arithmetic code") \
  X(129, hierarchical_unsupported, "Unsupported JPEG process: hierarchical mode (marker 0x%02x)") \
  X(130, lossless_arith_unsupported, "Unsupported JPEG process: lossless arithmetic coding (SOF type 0x%02x)") \
  X(131, work_limit_exceeded, "Work limit exceeded: %s") \
  X(132, missing_argument, "Invalid argument: %s") \
  X(133, rows16_needed, "Lossless image with %d-bit samples: read its rows with tessera_read_scanlines16") \
  X(134, rows16_to_write, "Lossless compression: write the rows with tessera_write_scanlines16") \
  X(135, bad_lossless, "Invalid lossless parameters: predictor %d, point transform %d, precision %d") \
  X(136, lossless_restart, "Lossless restart interval %u is not a whole number of rows of %u MCUs") \
  X(137, sample_too_wide, "Sample value %u does not fit the precision of %d bits") \
  X(138, lossless_unsupported, "Not available for lossless JPEG: %s") \
  X(139, rows8_needed, "8-bit DCT image: use the 8-bit row calls (jpeg_read_scanlines, jpeg_write_scanlines)") \
  X(140, bad_effort, "Effort level %d is not in 0..%d") \
  X(141, bad_tune, "Unknown tuning %d (TESSERA_TUNE_SSIM or TESSERA_TUNE_PSNR)") \
  X(142, rows16_for_precision, "Image with %d-bit samples: read its rows with tessera_read_scanlines16") \
  X(143, wide_unsupported, "Not available for 12-bit DCT images: %s") \
  X(144, rows16_to_write_wide, "Compression at %d bits: write the rows with tessera_write_scanlines16")
