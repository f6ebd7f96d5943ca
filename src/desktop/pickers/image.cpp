/*
 * Turns encoded image bytes into straight RGBA, shrinks large pictures and writes PNG data URLs.
 * DecodeBytes picks a decoder from the leading bytes; each decoder wraps one library and returns
 * either a filled Image or an error with an empty one. ResizeIfNeeded premultiplies the colours,
 * runs a horizontal and then a vertical pass with weights from MakeTaps, and divides the alpha out
 * again.
 */
#include "desktop/pickers/image.h"

#include <gif_lib.h>
#include <glib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pickers {
namespace {

using Result = std::pair<Image, base::Error>;

Result Fail(const std::string& what) { return {Image{}, base::Error::New(what)}; }

Result DecodePNG(const std::string& b) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, b.data(), b.size())) return Fail(std::string("png: ") + im.message);
  // Set after the header is read, which overwrites format, and before PNG_IMAGE_SIZE, which
  // computes from it; the second libpng call then converts to RGBA.
  im.format = PNG_FORMAT_RGBA;
  Image out;
  out.w = static_cast<int>(im.width);
  out.h = static_cast<int>(im.height);
  out.rgba.resize(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = im.message;
    png_image_free(&im);
    return Fail("png: " + msg);
  }
  return {std::move(out), {}};
}

// mgr has to stay the first member: JpegExit gets only a pointer to it and casts that back to the
// whole struct.
struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which exits the process. It must not return, so it formats
// the text and jumps to the setjmp in DecodeJPEG.
void JpegExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  c->err->format_message(c, e->msg);
  longjmp(e->jump, 1);
}

Result DecodeJPEG(const std::string& b) {
  jpeg_decompress_struct c{};
  JpegErr err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegExit;
  Image out;  // before setjmp so longjmp leaves it valid
  // Gives 0 when first called and 1 when JpegExit jumps back, so fatal libjpeg errors below end
  // here. c starts zeroed, so it can be destroyed even if creation failed.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return Fail(std::string("jpeg: ") + err.msg);
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  jpeg_read_header(&c, TRUE);
  // jpeg_read_header picks a default colour space, so the override goes between it and
  // jpeg_start_decompress; alpha comes out opaque.
  c.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&c);
  out.w = static_cast<int>(c.output_width);
  out.h = static_cast<int>(c.output_height);
  out.rgba.resize(static_cast<size_t>(out.w) * out.h * 4);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out.rgba.data() + static_cast<size_t>(c.output_scanline) * out.w * 4;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return {std::move(out), {}};
}

struct GifSrc {
  const std::string* b;
  size_t off = 0;
};

// Copies at most what remains and returns 0 at the end of the data; giflib takes a short count as
// a read error.
int GifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<GifSrc*>(g->UserData);
  size_t k = std::min<size_t>(n, s->b->size() - s->off);
  std::memcpy(buf, s->b->data() + s->off, k);
  s->off += k;
  return static_cast<int>(k);
}

Result DecodeGIF(const std::string& b) {
  GifSrc src{&b};
  int e = 0;
  GifFileType* g = DGifOpen(&src, GifRead, &e);
  if (!g) return Fail(std::string("gif: ") + GifErrorString(e));
  if (DGifSlurp(g) != GIF_OK || g->ImageCount < 1 || g->SWidth <= 0 || g->SHeight <= 0) {
    std::string msg = GifErrorString(g->Error) ? GifErrorString(g->Error) : "no image";
    DGifCloseFile(g, &e);
    return Fail("gif: " + msg);
  }
  Image out;
  out.w = g->SWidth;
  out.h = g->SHeight;
  // Starts fully transparent because the first frame can be smaller than the canvas and may have
  // transparent pixels.
  out.rgba.assign(static_cast<size_t>(out.w) * out.h * 4, 0);
  const SavedImage& f = g->SavedImages[0];
  const ColorMapObject* cm = f.ImageDesc.ColorMap ? f.ImageDesc.ColorMap : g->SColorMap;
  int transparent = -1;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(g, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  for (int y = 0; y < f.ImageDesc.Height; ++y) {
    for (int x = 0; x < f.ImageDesc.Width; ++x) {
      int px = f.ImageDesc.Left + x, py = f.ImageDesc.Top + y;
      // Frame offsets may reach past the canvas; without a colour table the whole image stays
      // transparent.
      if (px < 0 || py < 0 || px >= out.w || py >= out.h || !cm) continue;
      int idx = f.RasterBits[static_cast<size_t>(y) * f.ImageDesc.Width + x];
      if (idx == transparent || idx >= cm->ColorCount) continue;
      uint8_t* p = &out.rgba[(static_cast<size_t>(py) * out.w + px) * 4];
      p[0] = cm->Colors[idx].Red;
      p[1] = cm->Colors[idx].Green;
      p[2] = cm->Colors[idx].Blue;
      p[3] = 255;
    }
  }
  DGifCloseFile(g, &e);
  return {std::move(out), {}};
}

Result DecodeWebP(const std::string& b) {
  int w = 0, h = 0;
  uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &h);
  if (!px) return Fail("webp: decode failed");
  Image out;
  out.w = w;
  out.h = h;
  // Copied because the buffer comes from libwebp's allocator and has to go back through WebPFree.
  out.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
  WebPFree(px);
  return {std::move(out), {}};
}

// Catmull-Rom (B=0, C=1/2), support radius 2.
double CatmullRom(double x) {
  // Gives 1 at 0, 0 at 1 and 2, and negative values between 1 and 2: 1.5 gives -0.0625. Weighted
  // sums can therefore leave the 0 to 255 range, which is why ResizeIfNeeded clamps.
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For output index i, weights[i][k] applies to source index first[i] + k.
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<double>> weights;
};

// Weights that map `src` samples onto `dst`; when shrinking the kernel is
// stretched so every source pixel contributes.
Taps MakeTaps(int src, int dst) {
  Taps t;
  double scale = static_cast<double>(src) / dst;
  double filter = std::max(1.0, scale);
  double radius = 2 * filter;
  t.first.resize(dst);
  t.weights.resize(dst);
  for (int i = 0; i < dst; ++i) {
    // Pixel centres lie at half positions. Shrinking 2048 to 1024 gives scale 2 and radius 4, so i
    // = 100 has centre 201 and reads samples 197 to 204, while i = 0 has centre 1 and is cut to
    // samples 0 to 4.
    double center = (i + 0.5) * scale;
    int lo = static_cast<int>(std::floor(center - radius));
    int hi = static_cast<int>(std::ceil(center + radius));
    lo = std::max(lo, 0);
    hi = std::min(hi, src);
    double sum = 0;
    std::vector<double> w;
    for (int s = lo; s < hi; ++s) {
      double v = CatmullRom((s + 0.5 - center) / filter);
      w.push_back(v);
      sum += v;
    }
    // Makes the weights add up to 1, also where an edge cut off part of the kernel, so flat areas
    // keep their brightness.
    if (sum != 0)
      for (double& v : w) v /= sum;
    t.first[i] = lo;
    t.weights[i] = std::move(w);
  }
  return t;
}

}  // namespace

std::pair<Image, base::Error> DecodeBytes(const std::string& b) {
  auto starts = [&](const char* m, size_t n, size_t at = 0) { return b.size() >= at + n && !b.compare(at, n, m, n); };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return DecodePNG(b);
  if (starts("\xff\xd8\xff", 3)) return DecodeJPEG(b);
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return DecodeGIF(b);
  // Four size bytes sit between the two tags, hence offset 8.
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return DecodeWebP(b);
  return Fail("image: unknown format");
}

std::pair<Image, base::Error> Decode(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  return DecodeBytes(ss.str());
}

Image ResizeIfNeeded(const Image& img) {
  int w = img.w, h = img.h;
  if (w <= 1024 && h <= 1024) return img;
  int nw, nh;
  // 4000x3000 becomes 1024x768, with the product in 64 bits against overflow. 5000x2 gives a
  // height of 0, raised to 1 below.
  if (h < w) {
    nw = 1024;
    nh = static_cast<int>(static_cast<int64_t>(h) * 1024 / w);
  } else {
    nw = static_cast<int>(static_cast<int64_t>(w) * 1024 / h);
    nh = 1024;
  }
  nw = std::max(nw, 1);
  nh = std::max(nh, 1);

  // Filter in premultiplied alpha so transparent pixels do not bleed colour.
  std::vector<float> pre(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    float a = img.rgba[i * 4 + 3] / 255.0f;
    for (int c = 0; c < 3; ++c) pre[i * 4 + c] = img.rgba[i * 4 + c] * a;
    pre[i * 4 + 3] = img.rgba[i * 4 + 3];
  }
  Taps tx = MakeTaps(w, nw), ty = MakeTaps(h, nh);
  std::vector<float> mid(static_cast<size_t>(nw) * h * 4, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < nw; ++x) {
      float* d = &mid[(static_cast<size_t>(y) * nw + x) * 4];
      for (size_t k = 0; k < tx.weights[x].size(); ++k) {
        const float* s = &pre[(static_cast<size_t>(y) * w + tx.first[x] + k) * 4];
        float wt = static_cast<float>(tx.weights[x][k]);
        for (int c = 0; c < 4; ++c) d[c] += s[c] * wt;
      }
    }
  Image out;
  out.w = nw;
  out.h = nh;
  out.rgba.resize(static_cast<size_t>(nw) * nh * 4);
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < ty.weights[y].size(); ++k) {
        const float* s = &mid[(static_cast<size_t>(ty.first[y] + k) * nw + x) * 4];
        float wt = static_cast<float>(ty.weights[y][k]);
        for (int c = 0; c < 4; ++c) acc[c] += s[c] * wt;
      }
      float a = std::clamp(acc[3], 0.0f, 255.0f);
      uint8_t* d = &out.rgba[(static_cast<size_t>(y) * nw + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication: with alpha 128, red 200 was stored as about 100.4, and
        // dividing by 128/255 gives 200 back. Zero alpha has no colour to recover and becomes
        // black.
        float v = a > 0 ? acc[c] / (a / 255.0f) : 0;
        d[c] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f)));
      }
      d[3] = static_cast<uint8_t>(std::lround(a));
    }
  return out;
}

std::string PNGDataURL(const std::string& png) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
  std::string out = std::string("data:image/png;base64,") + b64;
  g_free(b64);
  return out;
}

std::pair<std::string, base::Error> EncodePNG(const Image& img) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  im.width = static_cast<png_uint_32>(img.w);
  im.height = static_cast<png_uint_32>(img.h);
  im.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This macro runs the encoder without a buffer to learn the size; the second call fills buf, and
  // the final resize trims it to what was written.
  if (!png_image_write_get_memory_size(im, size, 0, img.rgba.data(), 0, nullptr))
    return {"", base::Error::New(std::string("png encode: ") + im.message)};
  std::string buf(size, '\0');
  if (!png_image_write_to_memory(&im, buf.data(), &size, 0, img.rgba.data(), 0, nullptr))
    return {"", base::Error::New(std::string("png encode: ") + im.message)};
  buf.resize(size);
  return {PNGDataURL(buf), {}};
}

}  // namespace pickers
