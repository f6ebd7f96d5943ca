#pragma once
// Images into a generation: guarded reading, HEIC conversion and evaluation
// of the messages with the images through the worker's multimodal context.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/interfaces/payload.h"
#include "llama.h"

struct mtmd_bitmap;

namespace engine {

struct Worker;

inline constexpr int64_t kImageLimit = 52428800;  // 50 MiB; HEIC photos are exempt

// Owns the bitmaps of one generation; frees them when it goes away.
class Bitmaps {
 public:
  Bitmaps() = default;
  Bitmaps(const Bitmaps&) = delete;
  Bitmaps& operator=(const Bitmaps&) = delete;
  ~Bitmaps();
  void Add(mtmd_bitmap* b) { list_.push_back(b); }
  const std::vector<mtmd_bitmap*>& List() const { return list_; }

 private:
  std::vector<mtmd_bitmap*> list_;
};

// The file's bytes; HEIC (by extension) comes back as PNG bytes, other files
// above `limit` are refused before they are read.
base::Error readImageSafely(const std::string& path, int64_t limit, std::string* out);
// Decodes a HEIC photo (libheif) and encodes its primary image as PNG.
base::Error convertHEICToPNG(const std::string& path, std::string* out);
// The text appended to the last message for `count` images: one marker per
// image, labelled 【Image k】 only when there are several.
std::string MediaMarkers(size_t count, const std::string& marker);

// Evaluates `messages` (a copy; the last message gets the markers) with the
// images into sequence `seq` from position *n_past. Fails before reading any
// file when the worker has no multimodal context.
base::Error media(Worker* w, const std::string& tmpl, const std::vector<std::string>& images,
                  const std::vector<core::ChatMessage>& messages, llama_seq_id seq, llama_pos* n_past, Bitmaps* out);

}  // namespace engine
