#include "media/inkscape/inkscape.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/base/log.h"
#include "media/programs/resolve.h"
#include "media/programs/run.h"

namespace inkscape {
namespace {

// Inkscape asks how to import a bitmap, even with --export-type: without a
// display it aborts, with one it waits for a click forever. A profile of our
// own says "embed, don't ask" and leaves the user's preferences alone.
std::string ProfileDir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string base = xdg && *xdg == '/' ? xdg : home && *home ? std::string(home) + "/.cache" : "/tmp";
    mkdir(base.c_str(), 0700);
    dir = base + "/zaru-inkscape";
    mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/preferences.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
           "<inkscape version=\"1\" xmlns:sodipodi=\"http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd\" "
           "xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\">\n"
           "  <group id=\"dialogs\">\n"
           "    <group id=\"import\" ask=\"false\" link=\"embed\" forcexdpi=\"false\" />\n"
           "  </group>\n"
           "</inkscape>\n";
  });
  return dir;
}

}  // namespace

const std::vector<std::string>& InkscapeFallbacks() {
  static const std::vector<std::string> list = {"/opt/homebrew/bin/inkscape", "/usr/local/bin/inkscape",
                                                "/Applications/Inkscape.app/Contents/MacOS/inkscape",
                                                "/usr/bin/inkscape", "/snap/bin/inkscape"};
  return list;
}

std::pair<Inkscape, base::Error> New(std::string_view path) {
  Inkscape ink;
  if (path.empty()) {
    auto [found, err] = programs::ResolveBinary("inkscape", InkscapeFallbacks());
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
  programs::Result r = programs::Run(ctx, {.path = binary_,
                                   .args = {in, "--export-type=svg", "--export-filename=" + output},
                                   .env = {"INKSCAPE_PROFILE_DIR=" + ProfileDir()},
                                   .capture_stderr = true});
  if (r.err) {
    // Inkscape's own words name paths: they go to the log, not to the client.
    base::DefaultLogger()->Warn("inkscape failed", {{"err", r.err}, {"stderr", r.stderr_tail}});
    return base::Wrap("convert to svg: %w", r.err);
  }
  return {};
}

}  // namespace inkscape
