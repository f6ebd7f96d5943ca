/*
 * Decodes the first frame of a GIF held in memory into an RGBA canvas of the logical screen's
 * size. DecodeGIF walks the records up to the first image descriptor, picking up the transparent
 * index on the way, then checks the sizes, takes the canvas from the shared budget and reads the
 * frame line by line through giflib. Bytes reach giflib through ReadMem, which advances a Reader
 * kept in UserData.
 */
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "media/image/codecs.h"

namespace image {

namespace {

struct Reader {
  std::string_view data;
  size_t pos = 0;
};

int ReadMem(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<Reader*>(gif->UserData);
  // Near the end of the data this hands over fewer bytes than asked, and 0 once they are used up;
  // giflib takes a short count as a read failure.
  size_t n = std::min(static_cast<size_t>(len), r->data.size() - r->pos);
  std::memcpy(buf, r->data.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

base::Error GifError(int code) {
  const char* msg = GifErrorString(code);
  return base::Error::New(std::string("gif: ") + (msg ? msg : "unknown error"));
}

}  // namespace

// Only the first frame is read: a GIF's later frames can claim gigapixels
// each, and reading them all (DGifSlurp) would hold them all.
base::Error DecodeGIF(std::string_view data, Image* out, const base::Context& ctx) {
  if (data.size() < 6 || (data.substr(0, 6) != "GIF87a" && data.substr(0, 6) != "GIF89a"))
    return base::Error::New("gif: can't recognize format");
  Reader r{data};
  int code = 0;
  GifFileType* gif = DGifOpen(&r, ReadMem, &code);
  if (!gif) return GifError(code);
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int c = 0;
      DGifCloseFile(g, &c);
    }
  } closer{gif};
  GraphicsControlBlock gcb;
  // Palette indices run from 0 to 255 and this constant is -1, so without a graphics control
  // extension no pixel is skipped as transparent.
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return GifError(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return base::Error::New("gif: no frames");
    if (type == EXTENSION_RECORD_TYPE) {
      int func = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &func, &ext) != GIF_OK) return GifError(gif->Error);
      // The first byte of an extension block is its length; the payload starts after it.
      if (func == GRAPHICS_EXT_FUNC_CODE && ext) DGifExtensionToGCB(ext[0], ext + 1, &gcb);
      // The remaining sub-blocks must be read through before giflib can find the next record.
      while (ext)
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return GifError(gif->Error);
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif) != GIF_OK) return GifError(gif->Error);
  const GifImageDesc& d = gif->Image;
  const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!cmap) return base::Error::New("gif: no color table");
  int sw = gif->SWidth > 0 ? gif->SWidth : d.Width;
  int sh = gif->SHeight > 0 ? gif->SHeight : d.Height;
  if (sw <= 0 || sh <= 0 || d.Width <= 0 || d.Height <= 0) return base::Error::New("gif: invalid image size");
  if (TooLarge(sw, sh) || TooLarge(d.Width, d.Height)) return base::Error::New("gif: image too large");
  Image res;
  if (auto err = Allocate(ctx, sw, sh, &res)) return base::Wrap("gif: %w", err);
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  auto put = [&](int y) {
    int cy = d.Top + y;
    if (cy < 0 || cy >= sh) return;
    for (int x = 0; x < d.Width; ++x) {
      int cx = d.Left + x;
      if (cx < 0 || cx >= sw) continue;
      int idx = line[static_cast<size_t>(x)];
      // Skipped pixels keep the canvas's zeros, so they come out fully transparent; an index past
      // the palette is treated the same way.
      if (idx == gcb.TransparentColor || idx >= cmap->ColorCount) continue;
      uint8_t* p = res.Row(cy) + cx * 4;
      p[0] = cmap->Colors[idx].Red;
      p[1] = cmap->Colors[idx].Green;
      p[2] = cmap->Colors[idx].Blue;
      p[3] = 0xFF;
    }
  };
  // A frame cut short is an error, not a picture with a missing part.
  if (d.Interlace) {
    // Lines arrive in four passes. With a height of 10 they are rows 0 and 8, then 4, then 2 and
    // 6, then 1, 3, 5, 7 and 9.
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), d.Width) != GIF_OK) return GifError(gif->Error);
        put(y);
      }
  } else {
    for (int y = 0; y < d.Height; ++y) {
      if (DGifGetLine(gif, line.data(), d.Width) != GIF_OK) return GifError(gif->Error);
      put(y);
    }
  }
  *out = std::move(res);
  return {};
}

}  // namespace image
