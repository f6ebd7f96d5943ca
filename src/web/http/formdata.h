#pragma once
// A streaming multipart/form-data parser: bytes go in as they arrive, each
// part's headers and then its content come out through callbacks, holding
// no more than a part's head and a boundary's length of content.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace http {

// The head of one part.
struct Part {
  std::string name;          // the form field
  std::string filename;      // "" for a plain field
  std::string content_type;  // as declared, "" when none
};

// The boundary from a multipart Content-Type ("" when there is none).
std::string MultipartBoundary(std::string_view content_type);

class FormDataParser {
 public:
  using PartFn = std::function<bool(const Part&)>;
  using DataFn = std::function<bool(const char*, size_t)>;
  FormDataParser(std::string boundary, PartFn on_part, DataFn on_data);

  // False once the body is malformed or a callback said stop.
  bool Feed(const char* data, size_t n);
  // True when the closing boundary was seen.
  bool Done() const { return state_ == State::kEnd; }

 private:
  enum class State { kPreamble, kAfterBoundary, kHead, kContent, kEnd, kBad };
  bool Step();
  bool ParseHead(std::string_view head);

  std::string delim_;  // "\r\n--" + boundary
  PartFn on_part_;
  DataFn on_data_;
  std::string buf_;
  State state_ = State::kPreamble;
};

}  // namespace http
