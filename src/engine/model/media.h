#pragma once
// Images into a generation: guarded reading, HEIC conversion and evaluation
// of the messages with the images through the worker's multimodal context.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/interfaces/payload.h"
#include "llama.h"

struct mtmd_bitmap;

namespace engine {

struct Worker;

inline constexpr int64_t kImageLimit = 52428800;  // 50 MiB; HEIC photos are exempt

// Owns the bitmaps of one generation until they are tokenized.
class Bitmaps {
 public:
  Bitmaps() = default;
  Bitmaps(const Bitmaps&) = delete;
  Bitmaps& operator=(const Bitmaps&) = delete;
  ~Bitmaps();
  void Add(mtmd_bitmap* b) { list_.push_back(b); }
  void Clear();
  const std::vector<mtmd_bitmap*>& List() const { return list_; }

 private:
  std::vector<mtmd_bitmap*> list_;
};

// The file's bytes; HEIC (by extension) comes back as PNG bytes, decoded
// under `ctx`; other files above `limit` are refused before they are read.
base::Error readImageSafely(const base::Context& ctx, const std::string& path, int64_t limit, std::string* out);
// The text appended to the last message for `count` images: one marker per
// image, labelled 【Image k】 only when there are several.
std::string MediaMarkers(size_t count, const std::string& marker);

// The most pixels the projector in `mmproj_path` takes from a picture (its
// tile size over a grid of up to 4 x 4 tiles, its own pixel maximum or
// largest grid), between 1 Mi and 16 Mi; 16 Mi when unreadable.
int64_t ProjectorPixels(const std::string& mmproj_path);

// Evaluates `messages` (a copy; the last message gets the markers) with the
// images into sequence `seq` from position *n_past. Fails before reading any
// file when the worker has no multimodal context. Each picture is decoded
// against the pixel budget (waiting under `ctx`), shrunk to the worker's
// projector size before it is kept, and freed once tokenized.
base::Error media(Worker* w, const base::Context& ctx, const std::string& tmpl, const std::vector<std::string>& images,
                  const std::vector<core::ChatMessage>& messages, llama_seq_id seq, llama_pos* n_past, Bitmaps* out);

}  // namespace engine
