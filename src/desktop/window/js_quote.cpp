#include "desktop/window/js_quote.h"

#include "core/base/error.h"

namespace desktop {

// base::Quote already escapes what JavaScript needs escaped; only its "\a"
// means something else there ("a"), so that one becomes "\x07".
std::string JsQuote(std::string_view text) {
  std::string q = base::Quote(text);
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '\\' && i + 1 < q.size()) {
      if (q[i + 1] == 'a') {
        out += "\\x07";
      } else {
        out += q[i];
        out += q[i + 1];
      }
      ++i;
      continue;
    }
    out += q[i];
  }
  return out;
}

}  // namespace desktop
