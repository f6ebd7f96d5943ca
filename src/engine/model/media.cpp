#include "engine/model/media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "engine/model/engine.h"
#include "mtmd-helper.h"
#include "mtmd.h"

namespace engine {
namespace {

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

}  // namespace

Bitmaps::~Bitmaps() {
  for (auto* b : list_) mtmd_bitmap_free(b);
}

std::string MediaMarkers(size_t count, const std::string& marker) {
  if (count == 1) return "\\n" + marker + "\\n";
  std::string s;
  for (size_t k = 1; k <= count; k++) s += "\\n【Image " + std::to_string(k) + "】\\n" + marker + "\\n";
  return s;
}

base::Error readImageSafely(const std::string& path, int64_t limit, std::string* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Wrap("无法获取文件信息: %w", osError("stat", path, errno));
  if (lowerExt(path) == ".heic") return convertHEICToPNG(path, out);
  if (int64_t(st.st_size) > limit)
    return base::Error::New("图片太大（" + std::to_string(int64_t(st.st_size)) + " bytes），请上传小于 " +
                            std::to_string(limit / 1048576) + " MB 的图片");
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Wrap("读取图片失败: %w", osError("open", path, errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Wrap("读取图片失败: %w", osError("read", path, EIO));
  *out = std::move(data);
  return {};
}

base::Error media(Worker* w, const std::string& tmpl, const std::vector<std::string>& images,
                  const std::vector<core::ChatMessage>& messages, llama_seq_id seq, llama_pos* n_past, Bitmaps* out) {
  std::vector<core::ChatMessage> msgs = messages;
  if (!w->mtctx) return base::Error::New("mmproj未加载，无法处理图片，请确认mmproj文件路径。");
  std::string text = msgs.empty() ? "" : msgs.back().Content;
  auto opt = mtmd_helper_init_opt_default();
  // bytes that are no image must not be handed to an outside video decoder
  opt.video_params.ffmpeg_bin_dir = "/nonexistent";
  const std::string marker = mtmd_default_marker();
  for (size_t k = 0; k < images.size(); k++) {
    std::string bytes;
    if (auto err = readImageSafely(images[k], kImageLimit, &bytes)) return err;
    auto bw = mtmd_helper_bitmap_init_from_buf(w->mtctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                                               bytes.size(), false, opt);
    if (bw.video_ctx) mtmd_helper_video_free(bw.video_ctx);
    if (!bw.bitmap)
      return base::Error::New("bitmap init failed: " + std::filesystem::path(images[k]).filename().string());
    out->Add(bw.bitmap);
  }
  text += MediaMarkers(images.size(), marker);
  if (msgs.empty())
    msgs.push_back({"user", text});
  else
    msgs.back().Content = text;

  std::string prompt;
  if (auto err = chatTemplate(true, tmpl, msgs, &prompt)) return err;
  w->lastPrompt = prompt;
  mtmd_input_chunks* chunks = mtmd_input_chunks_init();
  struct ChunksFree {
    mtmd_input_chunks* c;
    ~ChunksFree() { mtmd_input_chunks_free(c); }
  } free_chunks{chunks};
  mtmd_input_text in{prompt.c_str(), prompt.size(), true, true};
  std::vector<const mtmd_bitmap*> bms(out->List().begin(), out->List().end());
  if (mtmd_tokenize(w->mtctx, chunks, &in, bms.data(), bms.size()) != 0) return base::Error::New("tokenize 失败");
  llama_pos next = *n_past;
  if (mtmd_helper_eval_chunks(w->mtctx, w->lctx, chunks, *n_past, seq, w->bs, true, &next) != 0)
    return base::Error::New("evaluating the images failed");
  *n_past = next;
  return {};
}

}  // namespace engine
