#include <gif_lib.h>

#include <cstring>

#include "media/image/codecs.h"

namespace image {

namespace {

struct Reader {
  std::string_view data;
  size_t pos = 0;
};

int ReadMem(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<Reader*>(gif->UserData);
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

base::Error DecodeGIF(std::string_view data, Image* out) {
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
  if (DGifSlurp(gif) != GIF_OK && gif->ImageCount == 0) return GifError(gif->Error);
  if (gif->ImageCount < 1) return base::Error::New("gif: no frames");
  const SavedImage& frame = gif->SavedImages[0];
  // a frame cut short keeps its descriptor but has no pixels
  if (!frame.RasterBits) return GifError(gif->Error ? gif->Error : D_GIF_ERR_READ_FAILED);
  const ColorMapObject* cmap = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (!cmap) return base::Error::New("gif: no color table");
  GraphicsControlBlock gcb;
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  DGifSavedExtensionToGCB(gif, 0, &gcb);

  int sw = gif->SWidth > 0 ? gif->SWidth : frame.ImageDesc.Width;
  int sh = gif->SHeight > 0 ? gif->SHeight : frame.ImageDesc.Height;
  if (sw <= 0 || sh <= 0) return base::Error::New("gif: invalid image size");
  if (TooLarge(sw, sh)) return base::Error::New("gif: image too large");
  Image res(sw, sh);
  const GifImageDesc& d = frame.ImageDesc;
  for (int y = 0; y < d.Height; ++y) {
    int cy = d.Top + y;
    if (cy < 0 || cy >= sh) continue;
    for (int x = 0; x < d.Width; ++x) {
      int cx = d.Left + x;
      if (cx < 0 || cx >= sw) continue;
      int idx = frame.RasterBits[static_cast<size_t>(y) * d.Width + x];
      if (idx == gcb.TransparentColor || idx >= cmap->ColorCount) continue;
      uint8_t* p = res.Row(cy) + cx * 4;
      p[0] = cmap->Colors[idx].Red;
      p[1] = cmap->Colors[idx].Green;
      p[2] = cmap->Colors[idx].Blue;
      p[3] = 0xFF;
    }
  }
  *out = std::move(res);
  return {};
}

}  // namespace image
