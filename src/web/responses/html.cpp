/*
 * Renders a mustache page into memory, shrinks it and sends it. HTML calls Execute, then Minify,
 * and touches the response only after rendering has succeeded. Minify is a single forward pass
 * that copies tags and raw-text elements whole and changes only comments and whitespace between
 * them.
 */
#include "web/responses/html.h"

#include <cctype>

namespace responses {

Template::Template(std::string entry, std::map<std::string, std::string> blocks)
    : entry_(std::move(entry)), blocks_(std::move(blocks)) {}

base::Error Template::Execute(const Data& data, std::string* out) const {
  using kainjow::mustache::mustache;
  mustache tmpl(entry_);
  if (!tmpl.is_valid()) return base::Error::New("template: " + tmpl.error_message());
  // The blocks are added to a copy, so the caller's data stays unchanged; a block replaces a data
  // key of the same name.
  Data ctx = data;
  for (const auto& [name, text] : blocks_) {
    // The partial keeps a pointer into blocks_, which is enough because rendering ends within this
    // call.
    const std::string* t = &text;
    ctx.set(name, kainjow::mustache::partial([t] { return *t; }));
  }
  *out = tmpl.render(ctx);
  // Checked again because rendering can also fail, for example on a broken block that is parsed
  // only when pulled in.
  if (!tmpl.is_valid()) return base::Error::New("template: " + tmpl.error_message());
  return {};
}

base::Error HTML(http::Response& w, const Template& t, const Data& data) {
  std::string buf;
  if (auto err = t.Execute(data, &buf)) return err;
  std::string small = Minify(buf);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.Write(small);
  return {};
}

namespace {

// `what` must be lower case, since only `s` is folded, and `at` must not exceed the size of `s` or
// the subtraction wraps.
bool StartsWithCI(std::string_view s, size_t at, std::string_view what) {
  if (s.size() - at < what.size()) return false;
  for (size_t i = 0; i < what.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != what[i]) return false;
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::string Minify(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0, n = in.size();
  while (i < n) {
    char c = in[i];
    if (c == '<') {
      if (in.compare(i, 4, "<!--") == 0 && in.compare(i, 7, "<!--[if") != 0) {
        size_t end = in.find("-->", i + 4);
        if (end == std::string_view::npos) {  // unterminated: keep as is
          out.append(in.substr(i));
          break;
        }
        i = end + 3;
        continue;
      }
      // Copy the tag, honouring quoted attribute values.
      size_t j = i + 1;
      // A > inside quotes does not end the tag, so <a title="x>y"> is copied whole.
      char quote = 0;
      for (; j < n; j++) {
        char d = in[j];
        if (quote) {
          if (d == quote) quote = 0;
        } else if (d == '"' || d == '\'') {
          quote = d;
        } else if (d == '>') {
          break;
        }
      }
      size_t tag_end = j < n ? j + 1 : n;
      std::string_view tag = in.substr(i, tag_end - i);
      out.append(tag);
      i = tag_end;
      // Raw-text elements: copy until their closing tag.
      for (std::string_view raw : {"pre", "textarea", "script", "style"}) {
        // The character after the name must end it, so <pre> matches but <prefix> does not.
        if (StartsWithCI(tag, 1, raw) && tag.size() > raw.size() + 1 &&
            (IsSpace(tag[raw.size() + 1]) || tag[raw.size() + 1] == '>' || tag[raw.size() + 1] == '/')) {
          std::string close = "</" + std::string(raw);
          size_t k = i;
          while (k < n && !(in[k] == '<' && StartsWithCI(in, k, close))) k++;
          out.append(in.substr(i, k - i));
          // The closing tag is left for the next round, which copies it as an ordinary tag. With
          // no closing tag, the rest of the input has been copied.
          i = k;
          break;
        }
      }
      continue;
    }
    if (IsSpace(c)) {
      size_t j = i;
      bool newline = false;
      while (j < n && IsSpace(in[j])) newline |= in[j++] == '\n';
      // "a \n  b" becomes "a\nb", while the two spaces in "a  b" stay.
      if (newline) out += '\n';
      else out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

}  // namespace responses
