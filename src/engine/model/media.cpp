/*
 * Reads pictures, shrinks them to the projector's size and evaluates them with the chat messages
 * into a llama sequence. media() drives it: each file passes through readImageSafely and
 * projectorBitmap into the caller's Bitmaps, then the markers are added to the last message, the
 * template is applied, and mtmd pairs markers with bitmaps in order. Bitmaps owns each picture
 * from the moment it is added, so an early return leaks none.
 */
#include "engine/model/media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "engine/model/engine.h"
#include "gguf.h"
#include "media/budget/pixels.h"
#include "media/image/convert.h"
#include "media/heic/to_png.h"
#include "media/image/scale.h"
#include "mtmd-helper.h"
#include "mtmd.h"

namespace engine {
namespace {

// Looks at the file name alone, so a dot in a directory does not count: "a.b/IMG.HEIC" gives
// ".heic" and "a.b/photo" gives "".
std::string lowerExt(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

base::Error osError(const char* op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = char(std::tolower(static_cast<unsigned char>(msg[0])));
  return base::Error::New(std::string(op) + " " + path + ": " + msg);
}

// The picture decoded against the pixel budget, shrunk to what the projector
// uses and handed to mtmd as RGB; the full-size decode is gone on return.
base::Error projectorBitmap(const base::Context& ctx, const std::string& bytes, int64_t max_pixels,
                            const std::string& path, mtmd_bitmap** out) {
  // Only the pixel budget error keeps its cause, so callers can still test for it with Is; other
  // decoding failures become one plain message.
  image::Image img;
  if (auto err = image::decodeImage(bytes, &img, ctx, max_pixels)) {
    if (err.Is(budget::ErrPixelBudget()))
      return base::Wrap(std::filesystem::path(path).filename().string() + ": %w", err);
    return base::Error::New("bitmap init failed: " + std::filesystem::path(path).filename().string());
  }
  img = image::ShrinkToArea(std::move(img), max_pixels);
  std::vector<unsigned char> rgb(size_t(img.width) * img.height * 3);
  // Drops the alpha byte: pixel 2 is read from bytes 8 to 10 of the RGBA data and written to bytes
  // 6 to 8.
  for (size_t i = 0, n = size_t(img.width) * img.height; i < n; i++)
    for (int c = 0; c < 3; c++) rgb[i * 3 + c] = img.pix[i * 4 + c];
  *out = mtmd_bitmap_init(uint32_t(img.width), uint32_t(img.height), rgb.data());
  if (!*out) return base::Error::New("bitmap init failed: " + std::filesystem::path(path).filename().string());
  return {};
}

}  // namespace

int64_t ProjectorPixels(const std::string& mmproj_path) {
  constexpr int64_t kFloor = int64_t(1) << 20, kCeiling = int64_t(1) << 24;
  // The true is no_alloc: only the metadata is needed, so no tensor data is loaded.
  gguf_init_params params{true, nullptr};
  gguf_context* g = gguf_init_from_file(mmproj_path.c_str(), params);
  if (!g) return kCeiling;
  // A key that is missing or of another type counts as 0 and so never wins the maximum below.
  auto u32 = [&](const char* key) -> int64_t {
    int64_t id = gguf_find_key(g, key);
    return id >= 0 && gguf_get_kv_type(g, id) == GGUF_TYPE_UINT32 ? int64_t(gguf_get_val_u32(g, id)) : 0;
  };
  // A side of 336 gives 16 * 336 * 336 = 1806336 pixels, which stands; 224 gives 802816, which is
  // raised to the floor of 1048576.
  const int64_t side = u32("clip.vision.image_size"), longest = u32("clip.vision.preproc_image_size");
  // Tiling and slicing projectors cut a picture into up to a few tiles a side.
  int64_t want = std::max({16 * side * side, 16 * longest * longest, u32("clip.vision.image_max_pixels")});
  int64_t id = gguf_find_key(g, "clip.vision.image_grid_pinpoints");
  if (id >= 0 && gguf_get_kv_type(g, id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, id) == GGUF_TYPE_INT32) {
    const auto* v = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
    // The array is a flat list of width and height pairs; the i + 1 bound ignores an odd value at
    // the end.
    for (size_t i = 0; i + 1 < gguf_get_arr_n(g, id); i += 2) want = std::max(want, int64_t(v[i]) * v[i + 1]);
  }
  gguf_free(g);
  // Zero means that no key said anything, which gets the ceiling; clamping it would give the floor
  // instead.
  return want == 0 ? kCeiling : std::clamp(want, kFloor, kCeiling);
}

Bitmaps::~Bitmaps() { Clear(); }

// Emptying the list keeps the destructor from freeing the same bitmaps again after media() has
// cleared them.
void Bitmaps::Clear() {
  for (auto* b : list_) mtmd_bitmap_free(b);
  list_.clear();
}

std::string MediaMarkers(size_t count, const std::string& marker) {
  if (count == 1) return "\\n" + marker + "\\n";
  std::string s;
  for (size_t k = 1; k <= count; k++) s += "\\n【Image " + std::to_string(k) + "】\\n" + marker + "\\n";
  return s;
}

// The order matters: stat comes first so that a missing HEIC file gets the same error as others,
// and HEIC leaves before the size check, which does not apply to it. A file of exactly `limit`
// bytes is accepted.
base::Error readImageSafely(const base::Context& ctx, const std::string& path, int64_t limit, std::string* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Wrap("无法获取文件信息: %w", osError("stat", path, errno));
  if (lowerExt(path) == ".heic") return heic::ToPNG(ctx, path, out);
  if (int64_t(st.st_size) > limit)
    return base::Error::New("图片太大（" + std::to_string(int64_t(st.st_size)) + " bytes），请上传小于 " +
                            std::to_string(limit / 1048576) + " MB 的图片");
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Wrap("读取图片失败: %w", osError("open", path, errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stream does not say which system error it met, so EIO stands for any failed read.
  if (in.bad()) return base::Wrap("读取图片失败: %w", osError("read", path, EIO));
  *out = std::move(data);
  return {};
}

base::Error media(Worker* w, const base::Context& ctx, const std::string& tmpl, const std::vector<std::string>& images,
                  const std::vector<core::ChatMessage>& messages, llama_seq_id seq, llama_pos* n_past, Bitmaps* out) {
  std::vector<core::ChatMessage> msgs = messages;
  if (!w->mtctx) return base::Error::New("mmproj未加载，无法处理图片，请确认mmproj文件路径。");
  std::string text = msgs.empty() ? "" : msgs.back().Content;
  const std::string marker = mtmd_default_marker();
  for (size_t k = 0; k < images.size(); k++) {
    std::string bytes;
    if (auto err = readImageSafely(ctx, images[k], kImageLimit, &bytes)) return err;
    mtmd_bitmap* bm = nullptr;
    if (auto err = projectorBitmap(ctx, bytes, w->imagePixels, images[k], &bm)) return err;
    out->Add(bm);
  }
  text += MediaMarkers(images.size(), marker);
  if (msgs.empty())
    msgs.push_back({"user", text});
  else
    msgs.back().Content = text;

  std::string prompt;
  if (auto err = chatTemplate(true, tmpl, msgs, &prompt)) return err;
  w->lastPrompt = prompt;
  // The guard below frees the chunks on each way out, including a failed tokenize or evaluation.
  mtmd_input_chunks* chunks = mtmd_input_chunks_init();
  struct ChunksFree {
    mtmd_input_chunks* c;
    ~ChunksFree() { mtmd_input_chunks_free(c); }
  } free_chunks{chunks};
  mtmd_input_text in{prompt.c_str(), prompt.size(), true, true};
  std::vector<const mtmd_bitmap*> bms(out->List().begin(), out->List().end());
  // The call fails unless the prompt holds as many markers as there are bitmaps, which is why one
  // marker was added per image.
  if (mtmd_tokenize(w->mtctx, chunks, &in, bms.data(), bms.size()) != 0) return base::Error::New("tokenize 失败");
  out->Clear();  // the chunks hold what the projector takes from them
  llama_pos next = *n_past;
  // The true asks for logits at the last token, from which sampling can start. *n_past moves only
  // on success, so after a failure it still names the old position.
  if (mtmd_helper_eval_chunks(w->mtctx, w->lctx, chunks, *n_past, seq, w->bs, true, &next) != 0)
    return base::Error::New("evaluating the images failed");
  *n_past = next;
  return {};
}

}  // namespace engine
