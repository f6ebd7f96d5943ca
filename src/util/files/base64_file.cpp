/*
 * Turns Base64 text into a new file whose extension follows from the decoded content.
 */
#include "util/files/base64_file.h"

#include <ctime>

#include "util/files/base64.h"
#include "util/files/mime.h"
#include "util/files/sniff.h"
#include "util/files/unique_file.h"

namespace files {

std::pair<std::string, base::Error> Base64File(std::string_view text, const std::string& dir) {
  auto [bytes, err] = Base64Decode(text);
  if (err) return {"", base::Wrap("base64 decoding failed: %w", err)};
  // Sniffing needs the decoded bytes, so it comes after decoding; a type without a listed
  // extension gets the fallback.
  std::string ext = MimeExt(SniffContentType(bytes), "bin");
  auto [file, werr] =
      WriteUnique(dir, "", std::to_string(static_cast<long long>(std::time(nullptr))), ext, bytes, 0644);
  if (werr) return {"", base::Wrap("write file failed: %w", werr)};
  return {file.path, {}};
}

}  // namespace files
