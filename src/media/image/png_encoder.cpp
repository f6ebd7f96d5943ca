/*
 * Writes a PNG to a sink as rows arrive, filtering and compressing slices of rows on parallel
 * tasks. Begin sends the signature, IHDR and zlib header; PushRows collects rows and Launch starts
 * a task for each full slice; Finish launches the last slice, drains the queue and sends the
 * checksum and IEND. Tasks work on their own copies, while the calling thread alone writes, taking
 * results from the front of in_flight_ so that slices leave in image order. Failures passed to
 * Fail stay in failed_ and stop later PushRows and Finish calls.
 */
#include "media/image/png_encoder.h"

#include <libdeflate.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "media/image/deflate_slice.h"

namespace image {

namespace {

// Counts the cores this process may run on, which can be fewer than the machine has; 1 if the
// system does not say.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// zlib's scale to libdeflate's. libdeflate's level 10 gives files no larger
// than zlib's best (its near-optimal parser) at a fraction of the time; the
// lower levels already match zlib's sizes.
int DeflateLevel(int zlib_level) {
  if (zlib_level < 0) return 6;
  if (zlib_level >= 9) return 10;
  return zlib_level;
}

void PutBE32(std::string* out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out->append(b, 4);
}

inline uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  // Ties go to a, then b, as PNG decoders do; another order would restore wrong pixels. With a =
  // 10, b = 20, c = 15, p is 15 and the distances are 5, 5 and 0, so c is returned.
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// Cost of a filtered row as libpng weighs it: the bytes as signed values,
// summed by magnitude.
inline uint64_t Cost(const uint8_t* f, size_t n) {
  // A byte of 250 stands for -6 and adds 6.
  uint64_t s = 0;
  for (size_t i = 0; i < n; ++i) s += f[i] < 128 ? f[i] : 256 - f[i];
  return s;
}

// Writes the filter byte and the filtered row to `out`, choosing among the
// five filters the one of least cost. `up` is the row above (zeros for the first).
void FilterRow(const uint8_t* row, const uint8_t* up, size_t n, int bpp, uint8_t* out, uint8_t* scratch) {
  uint8_t* best = out + 1;
  uint8_t* trial = scratch;
  // None
  std::memcpy(best, row, n);
  uint64_t best_cost = Cost(best, n);
  uint8_t best_type = 0;
  auto consider = [&](uint8_t type) {
    const uint64_t c = Cost(trial, n);
    // Strictly less, so a tie keeps the earlier filter. The swap makes the winner's buffer best
    // and leaves the loser's to be overwritten by the next trial.
    if (c < best_cost) {
      best_cost = c;
      best_type = type;
      std::swap(best, trial);
    }
  };
  size_t i;
  // Sub
  for (i = 0; i < size_t(bpp) && i < n; ++i) trial[i] = row[i];
  for (; i < n; ++i) trial[i] = uint8_t(row[i] - row[i - bpp]);
  consider(1);
  // Up
  for (i = 0; i < n; ++i) trial[i] = uint8_t(row[i] - up[i]);
  consider(2);
  // Average
  for (i = 0; i < size_t(bpp) && i < n; ++i) trial[i] = uint8_t(row[i] - (up[i] >> 1));
  for (; i < n; ++i) trial[i] = uint8_t(row[i] - ((row[i - bpp] + up[i]) >> 1));
  consider(3);
  // Paeth
  for (i = 0; i < size_t(bpp) && i < n; ++i) trial[i] = uint8_t(row[i] - up[i]);
  for (; i < n; ++i) trial[i] = uint8_t(row[i] - Paeth(row[i - bpp], up[i], up[i - bpp]));
  consider(4);
  // After an odd number of swaps the winner sits in scratch and still has to be copied to the
  // output.
  if (best != out + 1) std::memcpy(out + 1, best, n);
  out[0] = best_type;
}

}  // namespace

PNGEncoder::~PNGEncoder() {
  for (auto& f : in_flight_) f.wait();
}

base::Error PNGEncoder::Fail(base::Error err) {
  // The first failure is kept, as later ones are mostly its consequences.
  if (!failed_) failed_ = err;
  return failed_;
}

base::Error PNGEncoder::WriteChunk(const char type[4], std::string_view data) {
  std::string head;
  PutBE32(&head, static_cast<uint32_t>(data.size()));
  head.append(type, 4);
  // The CRC covers the type and the data but not the length.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  std::string tail;
  PutBE32(&tail, static_cast<uint32_t>(crc));
  if (auto err = sink_(head)) return Fail(err);
  if (!data.empty())
    if (auto err = sink_(data)) return Fail(err);
  if (auto err = sink_(tail)) return Fail(err);
  return {};
}

base::Error PNGEncoder::Begin(int64_t width, int64_t height, PNGPixels pixels, Options opt, Sink sink) {
  const int level = opt.level;
  if (begun_) return base::Error::New("png: encoder already begun");
  if (width <= 0 || height <= 0) return base::Error::New("png: invalid image size");
  if (width > kPNGMaxDimension || height > kPNGMaxDimension)
    return base::Error::New("png: " + std::to_string(width) + "x" + std::to_string(height) +
                            " is beyond PNG's limit of 2147483647 pixels a side");
  // Set after the size checks, so a call refused for its size leaves the encoder unused.
  begun_ = true;
  sink_ = std::move(sink);
  bpp_ = static_cast<int>(pixels);
  row_bytes_ = size_t(width) * bpp_;
  height_ = height;
  deflate_level_ = DeflateLevel(level);
  max_in_flight_ = size_t(std::clamp(opt.threads > 0 ? opt.threads : UsableCores(), 1, 8));
  // A slice holds at least one whole row, however wide the picture is.
  slice_bytes_ = std::max(opt.slice_bytes, row_bytes_);
  prev_row_.assign(row_bytes_, 0);

  std::string sig("\x89PNG\r\n\x1a\n", 8);
  if (auto err = sink_(sig)) return Fail(err);
  // Indexed by bytes per pixel: 3 gives type 2 (RGB) and 4 gives type 6 (RGBA).
  static const uint8_t kColourType[] = {0, 0, 4, 2, 6};
  std::string ihdr;
  PutBE32(&ihdr, static_cast<uint32_t>(width));
  PutBE32(&ihdr, static_cast<uint32_t>(height));
  ihdr += char(8);                      // bit depth
  ihdr += char(kColourType[bpp_]);      // colour type
  ihdr.append("\0\0\0", 3);             // deflate, adaptive filtering, no interlace
  if (auto err = WriteChunk("IHDR", ihdr)) return err;
  // zlib header: deflate with a 32 KiB window, level hint, no dictionary
  const int z = level < 0 ? 6 : level;
  const uint8_t flevel = z < 2 ? 0 : z < 6 ? 1 : z == 6 ? 2 : 3;
  uint16_t cmf_flg = uint16_t(0x78 << 8 | flevel << 6);
  // The header must be a multiple of 31. At level 6 it starts as 0x7880 = 30848, which leaves 3,
  // so 28 is added to give 0x789C. At most 31 is added, which stays within the five low check
  // bits.
  cmf_flg += 31 - cmf_flg % 31;
  std::string zhead = {char(cmf_flg >> 8), char(cmf_flg & 0xff)};
  return WriteChunk("IDAT", zhead);
}

base::Error PNGEncoder::Launch(bool last) {
  // Waiting for the oldest slice here bounds both the running tasks and the memory they hold.
  if (in_flight_.size() >= max_in_flight_)
    if (auto err = WriteOldest()) return err;
  std::vector<uint8_t> raw;
  raw.swap(pending_);
  if (!last) pending_.reserve(slice_bytes_);
  // Copied before prev_row_ moves on to this slice's last row. Each task thus knows the true row
  // above its first one without waiting for the previous slice.
  std::vector<uint8_t> up = prev_row_;
  if (!raw.empty()) std::memcpy(prev_row_.data(), raw.data() + raw.size() - row_bytes_, row_bytes_);
  const size_t row_bytes = row_bytes_;
  const int bpp = bpp_, level = deflate_level_;
  in_flight_.push_back(std::async(std::launch::async, [raw = std::move(raw), up = std::move(up), row_bytes, bpp,
                                                        level, last]() mutable {
    Slice s;
    const size_t rows = raw.size() / row_bytes;
    std::vector<uint8_t> filtered(rows * (row_bytes + 1));
    std::vector<uint8_t> scratch(row_bytes);
    const uint8_t* above = up.data();
    for (size_t y = 0; y < rows; ++y) {
      const uint8_t* row = raw.data() + y * row_bytes;
      FilterRow(row, above, row_bytes, bpp, filtered.data() + y * (row_bytes + 1), scratch.data());
      above = row;
    }
    // The unfiltered rows are no longer needed and are freed before compression allocates its
    // output.
    std::vector<uint8_t>().swap(raw);
    s.filtered_bytes = filtered.size();
    // Starts from 1, Adler-32's initial value, as adler32_combine expects of each part.
    s.adler = libdeflate_adler32(1, filtered.data(), filtered.size());
    s.err = DeflateSlice(filtered.data(), filtered.size(), level, last, &s.deflated);
    return s;
  }));
  // slices done meanwhile go out now, so their memory does not wait for the next launch
  while (in_flight_.size() > 1 &&
         in_flight_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    if (auto err = WriteOldest()) return err;
  return {};
}

base::Error PNGEncoder::WriteOldest() {
  Slice s = in_flight_.front().get();
  in_flight_.pop_front();
  if (s.err) return Fail(s.err);
  // Joins the checksums as if the slices had been summed in one run, so it has to follow image
  // order and needs the length of the slice being added.
  adler_ = static_cast<uint32_t>(adler32_combine(adler_, s.adler, static_cast<z_off_t>(s.filtered_bytes)));
  // PNG chunks hold under 2 GiB; slices are far smaller
  return WriteChunk("IDAT", s.deflated);
}

base::Error PNGEncoder::PushRows(const uint8_t* rows, int64_t n, size_t stride) {
  if (failed_) return failed_;
  if (!begun_ || finished_) return base::Error::New("png: rows pushed outside Begin and Finish");
  if (n < 0 || n > height_ - rows_in_) return Fail(base::Error::New("png: more rows than the image's height"));
  for (int64_t y = 0; y < n; ++y) {
    const uint8_t* row = rows + size_t(y) * stride;
    // Copied, so the caller may reuse its buffer as soon as the call returns.
    pending_.insert(pending_.end(), row, row + row_bytes_);
    ++rows_in_;
    // Launches when another row would not fit: with slices of 1000 bytes and rows of 300, after
    // the third row. The image's final row is left to Finish, which marks its slice as the last
    // one.
    if (pending_.size() + row_bytes_ > slice_bytes_ && rows_in_ < height_)
      if (auto err = Launch(false)) return err;
  }
  return {};
}

base::Error PNGEncoder::Finish() {
  if (failed_) return failed_;
  if (!begun_ || finished_) return base::Error::New("png: Finish without Begin");
  if (rows_in_ != height_)
    return Fail(base::Error::New("png: " + std::to_string(height_ - rows_in_) + " rows missing at the end"));
  finished_ = true;
  if (auto err = Launch(true)) return err;
  while (!in_flight_.empty())
    if (auto err = WriteOldest()) return err;
  std::string trailer;
  // The zlib stream ends with the checksum of the filtered bytes, which is complete only after the
  // queue is drained.
  PutBE32(&trailer, adler_);
  if (auto err = WriteChunk("IDAT", trailer)) return err;
  return WriteChunk("IEND", {});
}

}  // namespace image
