#include "media/heic/to_png.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/base/log.h"
#include "media/programs/run.h"

namespace heic {
namespace {

// Same wording as the converter tool's failure on other systems, so callers
// and users see one message whatever does the conversion.
base::Error convertFailed(const std::string& why) {
  return base::Error::New("sips 执行失败: " + why + ", stderr: ");
}

// The decoder ends its report with one line of its own; anything after it
// (a sanitizer's report in test builds) is not for users.
std::string decoderReason(const std::string& tail) {
  auto pos = tail.find("heic-decode: ");
  if (pos == std::string::npos) return "";
  auto end = tail.find('\n', pos);
  return tail.substr(pos + 13, end == std::string::npos ? std::string::npos : end - pos - 13);
}

}  // namespace

std::string DecoderPath() {
  if (const char* p = std::getenv("ZARU_HEIC_DECODER"); p && *p) return p;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path() / ZARU_HEIC_DECODER_FROM_BIN).lexically_normal().string();
}

base::Error ToPNG(const base::Context& ctx, const std::string& path, std::string* out) {
  std::ostringstream png;
  programs::Command cmd;
  cmd.path = DecoderPath();
  cmd.args = {path};
  cmd.out = &png;
  cmd.capture_stderr = true;
  auto r = programs::Run(ctx, cmd);
  if (r.err) {
    base::DefaultLogger()->Warn("HEIC decoding failed", {{"err", r.err}, {"stderr", r.stderr_tail}});
    std::string why = decoderReason(r.stderr_tail);
    if (why.empty()) why = r.err.message().starts_with("fork/exec") ? "heic-decode is missing" : r.err.message();
    return convertFailed(why);
  }
  *out = std::move(png).str();
  if (!out->starts_with("\x89PNG\r\n\x1a\n")) return convertFailed("the decoder wrote no picture");
  return {};
}

}  // namespace heic
