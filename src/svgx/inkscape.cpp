#include "svgx/inkscape.h"

#include "comd/resolve.h"
#include "comd/run.h"

namespace svgx {

const std::vector<std::string>& InkscapeFallbacks() {
  static const std::vector<std::string> list = {"/opt/homebrew/bin/inkscape", "/usr/local/bin/inkscape",
                                                "/Applications/Inkscape.app/Contents/MacOS/inkscape",
                                                "/usr/bin/inkscape", "/snap/bin/inkscape"};
  return list;
}

std::pair<Inkscape, base::Error> New(std::string_view path) {
  Inkscape ink;
  if (path.empty()) {
    auto [found, err] = comd::ResolveBinary("inkscape", InkscapeFallbacks());
    if (err) return {ink, err};
    ink.binary_ = found;
  } else {
    ink.binary_ = std::string(path);
  }
  return {ink, {}};
}

base::Error Inkscape::ConvertToSVG(const base::Context& ctx, const std::string& input,
                                   const std::string& output) const {
  // The input is a bare argument: one starting with '-' would be an option.
  std::string in = !input.empty() && input[0] == '-' ? "./" + input : input;
  comd::Result r = comd::Run(ctx, {.path = binary_,
                                   .args = {in, "--export-type=svg", "--export-filename=" + output},
                                   .capture_stderr = true});
  // Only the first %w is replaced, so the tail is safe in the format.
  if (r.err) return base::Wrap("convert to svg: %w\n" + r.stderr_tail, r.err);
  return {};
}

}  // namespace svgx
