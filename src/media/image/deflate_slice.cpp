#include "media/image/deflate_slice.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>

namespace image {

namespace {

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Bit positions (from the start of `d`) of the last block's header and of the
// end of the stream, found by inflating it block by block.
base::Error FindLastBlock(const std::string& d, size_t from, uint64_t* header_bit, uint64_t* end_bit) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return base::Error::New("png: inflateInit2 failed");
  const auto* start = reinterpret_cast<const Bytef*>(d.data() + from);
  s.next_in = const_cast<Bytef*>(start);
  s.avail_in = static_cast<uInt>(d.size() - from);
  unsigned char junk[1 << 16];
  uint64_t header = 0, end = 0;
  bool ended = false;
  base::Error err;
  for (;;) {
    s.next_out = junk;
    s.avail_out = sizeof junk;
    const int r = inflate(&s, Z_BLOCK);
    const uint64_t used_bits = uint64_t(s.next_in - start) * 8 - (s.data_type & 7);
    // At a block's end (128): after the last block (64) that is the stream's
    // end, after any other the next block's header starts here.
    if ((s.data_type & 128) && (s.data_type & 64) && !ended) {
      end = used_bits;
      ended = true;
    } else if (s.data_type & 128) {
      header = used_bits;
    }
    if (r == Z_STREAM_END) {
      if (!ended) end = used_bits;
      break;
    }
    if (r != Z_OK) {
      err = base::Error::New("png: deflate slice unreadable");
      break;
    }
  }
  *end_bit = from * 8 + end;
  inflateEnd(&s);
  *header_bit = from * 8 + header;
  return err;
}

}  // namespace

base::Error DeflateSlice(const uint8_t* data, size_t n, int level, bool last, std::string* out) {
  std::unique_ptr<libdeflate_compressor, FreeCompressor> c(libdeflate_alloc_compressor(level));
  if (!c) return base::Error::New("png: out of memory");
  const size_t from = out->size();
  out->resize(from + libdeflate_deflate_compress_bound(c.get(), n));
  const size_t got = libdeflate_deflate_compress(c.get(), data, n, out->data() + from, out->size() - from);
  if (got == 0) return base::Error::New("png: deflate failed");
  out->resize(from + got);
  if (last) return {};

  uint64_t header = 0, end = 0;
  if (auto err = FindLastBlock(*out, from, &header, &end)) return err;
  if ((end + 7) / 8 != out->size())
    return base::Error::New("png: deflate slice has trailing bytes");
  (*out)[header / 8] &= static_cast<char>(~(1u << (header % 8)));
  // An empty stored block: three header bits of zero, padding to the byte,
  // then LEN 0 and NLEN 0xffff.
  const unsigned bit = end % 8;
  if (bit != 0) out->back() &= static_cast<char>((1u << bit) - 1);
  if (bit == 0 || bit > 5) out->push_back('\0');
  out->append("\x00\x00\xff\xff", 4);
  return {};
}

}  // namespace image
