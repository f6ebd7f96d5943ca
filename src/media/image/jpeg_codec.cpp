/*
 * Converts between JPEG data in memory and RGBA pictures through libjpeg. Both directions install
 * ErrorMgr before creating the codec object, so a fatal error formats its message, jumps back to
 * the setjmp point and leaves as a base::Error. Decoding reads the header first, settles colour
 * space and scale, reserves budget for the resulting size and only then starts decompressing.
 * Encoding turns each row into RGB and lets libjpeg grow the output buffer.
 */
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <memory>

#include "media/image/codecs.h"

namespace image {

namespace {

// pub must stay the first member: libjpeg holds a pointer to it, and OnError casts that pointer
// back to the whole struct.
struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // libjpeg requires that error_exit never return, so control leaves by the jump.
  longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr, int) {}

// A warning while decoding means the data is corrupt or cut short (libjpeg
// would fill the rest with grey): fail as for any other broken picture. Only
// notes on metadata that leave the pixels alone are let through.
void OnDecodeMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  int code = cinfo->err->msg_code;
  if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC) return;
  OnError(cinfo);
}

}  // namespace

base::Error DecodeJPEG(std::string_view data, Image* out, const base::Context& ctx, int64_t min_pixels) {
  if (data.size() < 2 || static_cast<uint8_t>(data[0]) != 0xFF || static_cast<uint8_t>(data[1]) != 0xD8)
    return base::Error::New("jpeg: invalid JPEG format: missing SOI marker");
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.emit_message = OnDecodeMessage;
  // Declared before setjmp so a failure part-way frees what was made.
  Image res;
  std::vector<uint8_t> line;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return base::Error::New(std::string("jpeg: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // libjpeg does not convert CMYK to RGB itself, so such pictures are read as four inks and
  // converted row by row below.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (TooLarge(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return base::Error::New("jpeg: image too large");
  }
  // Progressive and multi-scan pictures keep every coefficient (2 bytes per
  // sample) until the end; libjpeg may use no more than was granted.
  const int64_t area = int64_t(cinfo.image_width) * cinfo.image_height;
  // The result is in pixels of 4 bytes, the budget's unit. A progressive 1000 x 1000 picture with
  // 3 components needs 6,000,000 bytes of coefficients, counted as 1,500,000 pixels.
  const int64_t coefficients = cinfo.progressive_mode || jpeg_has_multiple_scans(&cinfo)
                                   ? area * cinfo.num_components * 2 / 4 : 0;
  // Takes the strongest reduction that still leaves min_pixels. For 4000 x 3000 and a minimum of
  // 500,000, 1/8 gives 500 x 375 = 187,500, too few; 1/4 gives 1000 x 750 = 750,000 and is chosen.
  // If none fits, or min_pixels is 0, the full size is kept.
  for (unsigned d : {8u, 4u, 2u}) {
    const int64_t w = (cinfo.image_width + d - 1) / d, h = (cinfo.image_height + d - 1) / d;
    if (min_pixels > 0 && w * h >= min_pixels) {
      cinfo.scale_num = 1;
      cinfo.scale_denom = d;
      break;
    }
  }
  // Must follow the choice of scale, as Allocate and the row loop work with the reduced output
  // size.
  jpeg_calc_output_dimensions(&cinfo);
  if (auto aerr = Allocate(ctx, static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), &res,
                           coefficients)) {
    jpeg_destroy_decompress(&cinfo);
    return base::Wrap("jpeg: %w", aerr);
  }
  // Back to bytes, plus 16 MiB for libjpeg's other working buffers.
  cinfo.mem->max_memory_to_use = static_cast<long>(coefficients * 4 + (int64_t(16) << 20));
  jpeg_start_decompress(&cinfo);
  if (cmyk) line.resize(static_cast<size_t>(cinfo.output_width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* row = res.Row(static_cast<int>(cinfo.output_scanline));
    JSAMPROW dst = cmyk ? line.data() : row;
    jpeg_read_scanlines(&cinfo, &dst, 1);
    if (cmyk) {
      // Adobe writes CMYK inverted, which is what libjpeg hands back.
      for (int x = 0; x < res.width; ++x) {
        unsigned k = line[x * 4 + 3];
        // With inverted inks 255 means no ink, so the product is the brightness: an ink value of
        // 200 with k 128 gives 25,600 / 255 = 100.
        for (int c = 0; c < 3; ++c) row[x * 4 + c] = static_cast<uint8_t>(line[x * 4 + c] * k / 255);
        row[x * 4 + 3] = 0xFF;
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  *out = std::move(res);
  return {};
}

base::Error EncodeJPEG(const Image& img, int quality, std::string* out) {
  if (img.width <= 0 || img.height <= 0) return base::Error::New("jpeg: invalid image size");
  jpeg_compress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.emit_message = OnMessage;
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  std::vector<uint8_t> rgb(static_cast<size_t>(img.width) * 3);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(mem);
    return base::Error::New(std::string("jpeg: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* row = img.Row(static_cast<int>(cinfo.next_scanline));
    for (int x = 0; x < img.width; ++x) {
      unsigned a = row[x * 4 + 3];
      // JPEG has no alpha, so the colour is blended onto black, with 127 added for rounding. White
      // at alpha 128 gives (32,640 + 127) / 255 = 128, and a fully transparent pixel becomes
      // black.
      for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = static_cast<uint8_t>((row[x * 4 + c] * a + 127) / 255);
    }
    JSAMPROW src = rgb.data();
    jpeg_write_scanlines(&cinfo, &src, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  out->assign(reinterpret_cast<const char*>(mem), mem_size);
  // The buffer from jpeg_mem_dest belongs to the caller and is released once its bytes are copied
  // out.
  free(mem);
  return {};
}

}  // namespace image
