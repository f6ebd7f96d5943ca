/*
 * Turns a multipart body into a Form and copies single uploads into a directory.
 * ParseMultipartForm drives Request::ReadParts, whose callbacks feed a FormBuilder; the builder
 * closes a part when the next one begins, so the last part needs a Finish of its own. A file part
 * lives either in memory or in a temporary file, and a non-empty tmp_path_ tells FileHeader's
 * readers which. Files are held by shared_ptr, and the temporary copy is unlinked when the last
 * owner goes.
 */
#include "web/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "util/common/uuid.h"

namespace http {

FileHeader::~FileHeader() {
  if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
}

// A failed read leaves what was read so far in out; a failed open leaves out as it was.
base::Error FileHeader::ReadAll(std::string* out) const {
  if (tmp_path_.empty()) {
    *out = mem_;
    return {};
  }
  std::FILE* f = std::fopen(tmp_path_.c_str(), "rb");
  if (!f) return base::Error::New("open " + tmp_path_ + ": " + std::strerror(errno));
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return base::Error::New("read " + tmp_path_ + ": input/output error");
  return {};
}

// The stream stays open and may still hold buffered bytes, so the caller has to check its fclose
// as well, as CacheFile does.
base::Error FileHeader::CopyTo(std::FILE* out) const {
  if (tmp_path_.empty()) {
    if (std::fwrite(mem_.data(), 1, mem_.size(), out) != mem_.size())
      return base::Error::New(std::string("write: ") + std::strerror(errno));
    return {};
  }
  std::FILE* f = std::fopen(tmp_path_.c_str(), "rb");
  if (!f) return base::Error::New("open " + tmp_path_ + ": " + std::strerror(errno));
  char buf[65536];
  size_t n;
  base::Error err;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (std::fwrite(buf, 1, n, out) != n) {
      err = base::Error::New(std::string("write: ") + std::strerror(errno));
      break;
    }
  }
  if (!err && std::ferror(f)) err = base::Error::New("read " + tmp_path_ + ": input/output error");
  std::fclose(f);
  return err;
}

std::string Form::Value(const std::string& name) const {
  auto it = Values.find(name);
  return it == Values.end() ? std::string() : it->second;
}

// The pointers are borrowed from FileParts and last only as long as an owner keeps the file.
std::vector<const FileHeader*> Form::Files(const std::string& name) const {
  std::vector<const FileHeader*> out;
  auto [a, b] = FileParts.equal_range(name);
  for (auto it = a; it != b; ++it) out.push_back(it->second.get());
  return out;
}

// Collects parts as the parser hands them over.
class FormBuilder {
 public:
  // Fields and files have separate budgets: with a max_memory of 32 MiB, files share 32 MiB of
  // memory and fields may take 42 MiB together.
  FormBuilder(int64_t max_memory, Form* out) : mem_left_(max_memory), value_left_(max_memory + (10 << 20)), out_(out) {}

  bool Begin(const Part& part) {
    if (!Finish()) return false;
    name_ = part.name;
    if (part.filename.empty()) {
      file_.reset();
      value_.clear();
      is_file_ = false;
    } else {
      file_ = std::make_shared<FileHeader>();
      file_->Filename = part.filename;
      file_->ContentType = part.content_type;
      is_file_ = true;
    }
    open_ = true;
    return true;
  }

  bool Data(const char* d, size_t n) {
    if (!open_) return true;
    if (!is_file_) {
      value_left_ -= int64_t(n);
      if (value_left_ < 0) return Fail("multipart: message too large");
      value_.append(d, n);
      return true;
    }
    file_->Size += int64_t(n);
    // mem_left_ is what the finished in-memory files have left over. With 32 MiB in all and a
    // first file of 20 MiB, a second spills as soon as it would pass 12 MiB.
    if (spill_ == nullptr && int64_t(file_->mem_.size() + n) > mem_left_) {
      if (!Spill()) return false;
    }
    if (spill_) {
      if (std::fwrite(d, 1, n, spill_) != n) return Fail(std::string("multipart: write: ") + std::strerror(errno));
    } else {
      file_->mem_.append(d, n);
    }
    return true;
  }

  bool Finish() {
    if (!open_) return true;
    open_ = false;
    if (!is_file_) {
      out_->Values.emplace(name_, std::move(value_));
      return true;
    }
    if (spill_) {
      bool bad = std::fclose(spill_) != 0;
      spill_ = nullptr;
      if (bad) return Fail("multipart: closing a spilled part failed");
    } else {
      // Only files kept in memory use up the budget, so a small file after a spilled one can still
      // stay in memory.
      mem_left_ -= int64_t(file_->mem_.size());
    }
    out_->FileParts.emplace(name_, std::move(file_));
    return true;
  }

  base::Error err;

 private:
  bool Fail(std::string msg) {
    if (!err) err = base::Error::New(std::move(msg));
    return false;
  }

  bool Spill() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/multipart-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) return Fail("multipart: open temp file: " + std::string(std::strerror(errno)));
    spill_ = ::fdopen(fd, "wb");
    // Set before the fdopen check, so that the file is unlinked with the FileHeader even when this
    // fails.
    file_->tmp_path_ = path;
    if (!spill_) {
      ::close(fd);
      return Fail("multipart: open temp file: " + std::string(std::strerror(errno)));
    }
    if (!file_->mem_.empty() && std::fwrite(file_->mem_.data(), 1, file_->mem_.size(), spill_) != file_->mem_.size())
      return Fail(std::string("multipart: write: ") + std::strerror(errno));
    file_->mem_.clear();
    file_->mem_.shrink_to_fit();
    return true;
  }

  int64_t mem_left_, value_left_;
  Form* out_;
  bool open_ = false, is_file_ = false;
  std::string name_, value_;
  std::shared_ptr<FileHeader> file_;
  std::FILE* spill_ = nullptr;

 public:
  ~FormBuilder() {
    if (spill_) std::fclose(spill_);
  }
};

base::Error ParseMultipartForm(Request& r, int64_t max_memory, Form* out) {
  if (!r.IsMultipart()) return base::Error::New("request Content-Type isn't multipart/form-data");
  FormBuilder b(max_memory, out);
  auto err = r.ReadParts([&](const Part& part) { return b.Begin(part); },
                         [&](const char* d, size_t n) { return b.Data(d, n); });
  // The builder's error goes first: ReadParts reports a stop by a callback with the same message
  // as a broken body.
  if (b.err) return b.err;
  if (err) return err;
  if (!b.Finish()) return b.err;
  return {};
}

std::pair<std::string, base::Error> CacheFile(const FileHeader& file, const std::string& dir) {
  std::string base = file.Filename;
  auto slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  // With directories cut off first, the extension holds no separator: "C:\docs\a.tar.gz" gives
  // ".gz", a name without a dot gives none.
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::string target = (std::filesystem::path(dir) / (util::NewUUIDv4() + ext)).string();
  int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {"", base::Error::New("open " + target + ": " + std::strerror(errno))};
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    std::remove(target.c_str());
    return {"", base::Error::New("open " + target + ": " + std::strerror(errno))};
  }
  auto err = file.CopyTo(f);
  // fclose runs whatever CopyTo returned and writes out the last buffered bytes, so a full disk
  // may show up only here. An error from the copy is kept.
  if (std::fclose(f) != 0 && !err) err = base::Error::New("close " + target + ": " + std::strerror(errno));
  if (err) return {"", err};
  return {target, {}};
}

}  // namespace http
