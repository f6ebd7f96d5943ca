#pragma once
// Inkscape for bitmap → SVG. Runs under the given context (cancelling kills
// it) and waits for it. Stateless.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace inkscape {

// Tried in order after PATH.
const std::vector<std::string>& InkscapeFallbacks();

class Inkscape {
 public:
  const std::string& Binary() const { return binary_; }
  // Writes `output` as SVG. Failure: "convert to svg: %w"; Inkscape's
  // standard error (which names paths) goes to the log only. The caller
  // passes a bitmap: other documents can pull in further files.
  base::Error ConvertToSVG(const base::Context& ctx, const std::string& input, const std::string& output) const;

 private:
  friend std::pair<Inkscape, base::Error> New(std::string_view path);
  std::string binary_;
};

// An empty path resolves "inkscape" on PATH, then InkscapeFallbacks(); that
// failure (programs::ErrNotFound()) is returned as it is.
std::pair<Inkscape, base::Error> New(std::string_view path = "");

}  // namespace inkscape
