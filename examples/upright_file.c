/* A photo turned upright by its Exif orientation, without loss: the
   coefficients move, every marker is copied (the ICC profile with them), and
   the copied Exif is rewritten to say the picture is now upright.
   Usage: upright_file INPUT.jpg OUTPUT.jpg */
#include <setjmp.h>
#include <stdio.h>

#include "tessera/tessera.h"

struct recovering_errors {
  jpeg_error_handler base; /* first, so the object's handler pointer is ours */
  jmp_buf escape;
};

static void on_fatal(jpeg_object_header* obj) {
  struct recovering_errors* errors = (struct recovering_errors*)obj->error_handler;
  errors->base.write_message(obj);
  longjmp(errors->escape, 1);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT.jpg OUTPUT.jpg\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) {
    perror(argv[1]);
    return 1;
  }
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL) {
    perror(argv[2]);
    fclose(in);
    return 1;
  }
  struct recovering_errors errors;
  jpeg_decompressor src;
  jpeg_compressor dst;
  src.error_handler = jpeg_std_error(&errors.base);
  dst.error_handler = &errors.base;
  errors.base.on_fatal = on_fatal;
  if (setjmp(errors.escape)) {
    jpeg_destroy_compress(&dst); /* first: it reads the source's arrays */
    jpeg_destroy_decompress(&src);
    fclose(in);
    fclose(out);
    remove(argv[2]);
    return 1;
  }
  jpeg_create_decompress(&src);
  jpeg_create_compress(&dst);
  jpeg_stdio_src(&src, in);
  jcopy_markers_setup(&src, MARKERS_ALL); /* keeps APP1 (Exif) and APP2 (ICC) too */
  jpeg_read_header(&src, 1);

  const int32_t orientation = tessera_exif_orientation(&src);
  uint8_t* profile = NULL;
  size_t profile_size = 0;
  if (tessera_read_icc_profile(&src, &profile, &profile_size))
    printf("%s: ICC profile of %zu bytes\n", argv[1], profile_size);
  tessera_free(profile); /* the copied markers carry it; the bytes were only looked at */

  jpeg_transform_options options = {0};
  options.operation = tessera_orientation_transform(orientation);
  options.trim_edges = 1; /* drop the partial blocks that cannot move */
  jtransform_request_workspace(&src, &options);
  virt_block_array* src_arrays = jpeg_read_coefficients(&src);
  jpeg_copy_critical_parameters(&src, &dst);
  virt_block_array* dst_arrays = jtransform_adjust_parameters(&src, &dst, src_arrays, &options);

  jpeg_stdio_dest(&dst, out);
  jpeg_write_coefficients(&dst, dst_arrays);
  tessera_update_exif(&src, &dst, options.operation, 1); /* the tag becomes 1 */
  jcopy_markers_execute(&src, &dst, MARKERS_ALL);
  jtransform_execute_transformation(&src, &dst, src_arrays, &options);
  jpeg_finish_compress(&dst);
  jpeg_finish_decompress(&src);
  printf("%s: orientation %d, %ux%u -> %ux%u\n", argv[1], (int)orientation,
         (unsigned)src.image_width, (unsigned)src.image_height, (unsigned)dst.image_width,
         (unsigned)dst.image_height);
  jpeg_destroy_compress(&dst);
  jpeg_destroy_decompress(&src);
  fclose(in);
  return fclose(out) == 0 ? 0 : 1;
}
