/*
 * Cuts a multipart body into parts with a state machine over one buffer. Feed appends the new
 * bytes and runs Step until it needs more; Step finds a boundary, checks the rest of its line,
 * hands the part's head to ParseHead, then passes content on until the next boundary. A malformed
 * body or a callback that returns false leads to kBad, which is final. Bytes after the closing
 * boundary are ignored and Feed still returns true, so a body cut short between valid steps shows
 * only in Done() being false.
 */
#include "web/http/formdata.h"

#include <strings.h>

#include <algorithm>

namespace http {
namespace {

constexpr size_t kPartHeadLimit = 16384;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The value of `key` among "; key=value" parameters (quoted or bare).
std::string Param(std::string_view header, std::string_view key) {
  size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    i++;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) i++;
    size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return "";
    std::string_view k = Trim(header.substr(i, eq - i));
    size_t v = eq + 1;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      // Inside quotes a ";" is part of the value, and a backslash makes the next byte literal, so
      // an escaped quote does not end the value.
      for (v++; v < header.size() && header[v] != '"'; v++) {
        if (header[v] == '\\' && v + 1 < header.size()) v++;
        value += header[v];
      }
      i = header.find(';', v);
    } else {
      size_t end = header.find(';', v);
      value = std::string(Trim(header.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v)));
      i = end;
    }
    if (SameWord(k, key)) return value;
  }
  return "";
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (!SameWord(Trim(content_type.substr(0, semi)), "multipart/form-data")) return "";
  return Param(content_type, "boundary");
}

FormDataParser::FormDataParser(std::string boundary, PartFn on_part, DataFn on_data)
    : delim_("\r\n--" + boundary), on_part_(std::move(on_part)), on_data_(std::move(on_data)) {
  buf_ = "\r\n";  // the first boundary has no line break before it
  // MultipartBoundary gives "" for other content types; such a parser starts out failed and its
  // first Feed returns false.
  if (boundary.empty() || boundary.size() > 200) state_ = State::kBad;
}

bool FormDataParser::Feed(const char* data, size_t n) {
  if (state_ == State::kBad) return false;
  if (state_ == State::kEnd) return true;
  buf_.append(data, n);
  while (Step()) {
  }
  return state_ != State::kBad;
}

// One step of parsing; false when more bytes are needed (or it failed).
bool FormDataParser::Step() {
  // The longest tail that may be the start of a delimiter cut by the end of a chunk. With boundary
  // "XY" the delimiter is 6 bytes and keep is 5, so 12 buffered bytes without a match release 7.
  const size_t keep = delim_.size() - 1;
  switch (state_) {
    case State::kPreamble: {
      auto at = buf_.find(delim_);
      if (at == std::string::npos) {
        if (buf_.size() > keep) buf_.erase(0, buf_.size() - keep);
        return false;
      }
      buf_.erase(0, at + delim_.size());
      state_ = State::kAfterBoundary;
      return true;
    }
    case State::kAfterBoundary: {
      // Two bytes are needed to tell the closing "--" from an ordinary boundary line.
      if (buf_.size() < 2) return false;
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::kEnd;
        buf_.clear();
        return false;
      }
      auto eol = buf_.find("\r\n");
      if (eol == std::string::npos) {
        if (buf_.size() > 256) state_ = State::kBad;
        return false;
      }
      // Only padding may follow a boundary on its line.
      if (Trim(std::string_view(buf_).substr(0, eol)).size() != 0) {
        state_ = State::kBad;
        return false;
      }
      buf_.erase(0, eol + 2);
      state_ = State::kHead;
      return true;
    }
    case State::kHead: {
      size_t end, skip;
      // No header lines at all; ParseHead then rejects the part, as it requires a disposition.
      if (buf_.compare(0, 2, "\r\n") == 0) {
        end = 0;
        skip = 2;
      } else {
        end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > kPartHeadLimit) state_ = State::kBad;
          return false;
        }
        skip = end + 4;
      }
      // The limit is tested again because one large Feed can bring a complete head that never met
      // the test above.
      if (end > kPartHeadLimit || !ParseHead(std::string_view(buf_).substr(0, end))) {
        state_ = State::kBad;
        return false;
      }
      buf_.erase(0, skip);
      state_ = State::kContent;
      return true;
    }
    case State::kContent: {
      auto at = buf_.find(delim_);
      if (at == std::string::npos) {
        if (buf_.size() > keep) {
          size_t n = buf_.size() - keep;
          // The pointer leads into buf_, whose front is erased right after, so the callback must
          // copy what it wants to keep.
          if (!on_data_(buf_.data(), n)) {
            state_ = State::kBad;
            return false;
          }
          buf_.erase(0, n);
        }
        return false;
      }
      // The line break before the boundary belongs to the delimiter and is not passed on as
      // content. A part without content makes no data call.
      if (at > 0 && !on_data_(buf_.data(), at)) {
        state_ = State::kBad;
        return false;
      }
      buf_.erase(0, at + delim_.size());
      state_ = State::kAfterBoundary;
      return true;
    }
    case State::kEnd:
    case State::kBad:
      return false;
  }
  return false;
}

bool FormDataParser::ParseHead(std::string_view head) {
  Part part;
  bool disposition = false;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The last line has no line break of its own, since Step cuts the head before it.
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (SameWord(name, "Content-Disposition")) {
      auto semi = value.find(';');
      if (!SameWord(Trim(value.substr(0, semi)), "form-data")) return false;
      part.name = Param(value, "name");
      part.filename = Param(value, "filename");
      disposition = true;
    } else if (SameWord(name, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) return false;
  return on_part_(part);
}

}  // namespace http
