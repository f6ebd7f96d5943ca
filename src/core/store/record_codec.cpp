/*
 * Encodes text records as byte streams and decodes them against a caller's field list. Encoding
 * builds a struct definition under the negated type number and a value under the positive one, and
 * prefixes each with its length. Decoding runs one Reader over the stream and another over each
 * message body; Decoder stores definitions by number and uses them to walk the value, so a
 * definition has to come before the value that needs it.
 */
#include "core/store/record_codec.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

namespace store {

namespace {

// Predefined type numbers of the format.
enum : int64_t {
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kBytes = 5,
  kString = 6,
  kComplex = 7,
  kInterface = 8,
  kFirstUserId = 64,
};

// Definitions may refer to themselves or each other, so a value can nest as deep as its bytes
// allow; this bounds the recursion of Skip.
constexpr int kMaxDepth = 64;

base::Error Fail(const std::string& what) { return base::Error::New("record: " + what); }

}  // namespace

// Values below 128 take a single byte. Larger ones are a length byte holding 256 minus the byte
// count, then the big-endian bytes without leading zeros: 256 becomes FE 01 00. The length byte is
// therefore 248 to 255 and can't be mistaken for a small value.
void PutUint(std::string& out, uint64_t v) {
  if (v < 128) {
    out += static_cast<char>(v);
    return;
  }
  char buf[8];
  int n = 0;
  while (v) {
    buf[7 - n++] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  out += static_cast<char>(256 - n);
  out.append(buf + 8 - n, n);
}

// Moves the sign to bit 0 and stores negatives complemented, so small magnitudes stay short and
// INT64_MIN needs no overflowing negation: 65 becomes 130, -65 becomes 129, -1 becomes 1.
void PutInt(std::string& out, int64_t v) {
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

void PutText(std::string& out, std::string_view s) {
  PutUint(out, s.size());
  out.append(s);
}

namespace {

// A bounded cursor over one message or the whole stream.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  size_t left() const { return d_.size() - pos_; }
  bool done() const { return pos_ == d_.size(); }

  base::Error Uint(uint64_t* v) {
    if (done()) return Fail("unexpected end of data");
    uint8_t b = static_cast<uint8_t>(d_[pos_++]);
    if (b < 128) {
      *v = b;
      return {};
    }
    size_t n = 256 - b;
    if (n > 8) return Fail("integer out of range");
    if (left() < n) return Fail("unexpected end of data");
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x = (x << 8) | static_cast<uint8_t>(d_[pos_++]);
    *v = x;
    return {};
  }

  base::Error Int(int64_t* v) {
    uint64_t u = 0;
    if (auto e = Uint(&u)) return e;
    *v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return {};
  }

  // Hands out a view into the input, not a copy, so the underlying bytes must outlive it.
  // Comparing n with left() rather than adding it to pos_ keeps a huge length from wrapping
  // around.
  base::Error Take(uint64_t n, std::string_view* out) {
    if (n > left()) return Fail("length " + std::to_string(n) + " exceeds the " + std::to_string(left()) + " bytes left");
    *out = d_.substr(pos_, n);
    pos_ += n;
    return {};
  }

  base::Error Text(std::string_view* out) {
    uint64_t n;
    if (auto e = Uint(&n)) return e;
    return Take(n, out);
  }

  // An element count: every encoded element takes at least one byte.
  base::Error Count(uint64_t* n) {
    if (auto e = Uint(n)) return e;
    if (*n > left()) return Fail("element count " + std::to_string(*n) + " exceeds the data");
    return {};
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Walks a record body: calls on_field(index) for each written field, which must
// consume its value. `nfields` bounds the indexes.
base::Error ForEachField(Reader& r, size_t nfields, const std::function<base::Error(size_t)>& on_field) {
  // Indexes are sent as steps from the previous one, starting at -1, and a step of 0 ends the
  // record: steps 1, 2, 0 visit fields 0 and 2.
  int64_t field = -1;
  for (;;) {
    uint64_t delta = 0;
    if (auto e = r.Uint(&delta)) return e;
    if (delta == 0) return {};
    // The first test also keeps a delta above INT64_MAX from turning negative in the cast.
    if (delta > nfields || field + static_cast<int64_t>(delta) >= static_cast<int64_t>(nfields))
      return Fail("field index out of range");
    field += static_cast<int64_t>(delta);
    if (auto e = on_field(static_cast<size_t>(field))) return e;
  }
}

enum class Kind { Struct, Slice, Array, Map, Opaque };

// One parsed definition. The type numbers in fields, key and elem are kept as read and looked up
// only when Skip meets them, so a definition may name a type that arrives later.
struct WireType {
  Kind kind = Kind::Opaque;
  std::string name;
  std::vector<std::pair<std::string, int64_t>> fields;  // Struct
  int64_t key = 0, elem = 0;                            // Map (key), Slice/Array/Map (elem)
  uint64_t len = 0;                                     // Array
};

base::Error ReadCommon(Reader& r, WireType* t) {
  return ForEachField(r, 2, [&](size_t f) -> base::Error {
    if (f == 0) {
      std::string_view s;
      if (auto e = r.Text(&s)) return e;
      t->name = s;
      return {};
    }
    int64_t id = 0;
    return r.Int(&id);  // the type's own number; the message header is authoritative
  });
}

base::Error ReadFieldList(Reader& r, WireType* t) {
  uint64_t n = 0;
  if (auto e = r.Count(&n)) return e;
  for (uint64_t i = 0; i < n; ++i) {
    std::pair<std::string, int64_t> fd;
    auto e = ForEachField(r, 2, [&](size_t f) -> base::Error {
      if (f == 0) {
        std::string_view s;
        if (auto e = r.Text(&s)) return e;
        fd.first = s;
        return {};
      }
      return r.Int(&fd.second);
    });
    if (e) return e;
    t->fields.push_back(std::move(fd));
  }
  return {};
}

// The body of a type definition message.
base::Error ReadWireType(Reader& r, WireType* t) {
  // Counts the kinds present: the layout lets a body carry several or none, but a usable
  // definition has exactly one.
  int set = 0;
  auto e = ForEachField(r, 7, [&](size_t which) -> base::Error {
    ++set;
    switch (which) {
      case 0:  // array: common, elem, len
        t->kind = Kind::Array;
        return ForEachField(r, 3, [&](size_t f) -> base::Error {
          if (f == 0) return ReadCommon(r, t);
          if (f == 1) return r.Int(&t->elem);
          int64_t len;
          if (auto e = r.Int(&len)) return e;
          if (len < 0) return Fail("negative array length");
          t->len = static_cast<uint64_t>(len);
          return {};
        });
      case 1:  // slice: common, elem
        t->kind = Kind::Slice;
        return ForEachField(r, 2, [&](size_t f) { return f == 0 ? ReadCommon(r, t) : r.Int(&t->elem); });
      case 2:  // struct: common, field list
        t->kind = Kind::Struct;
        return ForEachField(r, 2, [&](size_t f) { return f == 0 ? ReadCommon(r, t) : ReadFieldList(r, t); });
      case 3:  // map: common, key, elem
        t->kind = Kind::Map;
        return ForEachField(r, 3, [&](size_t f) -> base::Error {
          if (f == 0) return ReadCommon(r, t);
          return r.Int(f == 1 ? &t->key : &t->elem);
        });
      default:  // values carried as opaque byte strings: common only
        t->kind = Kind::Opaque;
        return ForEachField(r, 1, [&](size_t) { return ReadCommon(r, t); });
    }
  });
  if (e) return e;
  if (set != 1) return Fail("type definition describes " + std::to_string(set) + " kinds");
  return {};
}

class Decoder {
 public:
  // Consumes one value of type id without keeping it, so the cursor lands on whatever follows.
  // Predefined numbers are handled first; the rest go through types_, and composite values call
  // back into Skip with depth + 1. Each call takes at least one byte or fails, which is what makes
  // the bound in Reader::Count hold.
  base::Error Skip(Reader& r, int64_t id, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    uint64_t u = 0;
    std::string_view s;
    switch (id) {
      case kBool:
      case kInt:
      case kUint:
      case kFloat:
        return r.Uint(&u);
      case kBytes:
      case kString:
        return r.Text(&s);
      case kComplex:
        if (auto e = r.Uint(&u)) return e;
        return r.Uint(&u);
      case kInterface: {
        if (auto e = r.Text(&s)) return e;
        if (s.empty()) return {};  // nil
        // A non-nil interface value carries the concrete type's name, its number and a
        // length-prefixed body, so the body is passed over as one text whatever its type.
        int64_t concrete;
        if (auto e = r.Int(&concrete)) return e;
        return r.Text(&s);
      }
    }
    auto it = types_.find(id);
    if (it == types_.end()) return Fail("reference to undefined type " + std::to_string(id));
    const WireType& t = it->second;
    switch (t.kind) {
      case Kind::Struct:
        return ForEachField(r, t.fields.size(), [&](size_t f) { return Skip(r, t.fields[f].second, depth + 1); });
      case Kind::Slice:
      case Kind::Array: {
        if (auto e = r.Count(&u)) return e;
        if (t.kind == Kind::Array && u != t.len) return Fail("array length mismatch");
        for (uint64_t i = 0; i < u; ++i)
          if (auto e = Skip(r, t.elem, depth + 1)) return e;
        return {};
      }
      case Kind::Map:
        if (auto e = r.Count(&u)) return e;
        for (uint64_t i = 0; i < u; ++i) {
          if (auto e = Skip(r, t.key, depth + 1)) return e;
          if (auto e = Skip(r, t.elem, depth + 1)) return e;
        }
        return {};
      case Kind::Opaque:
        return r.Text(&s);
    }
    return Fail("unknown kind");
  }

  base::Error Define(int64_t id, Reader& msg) {
    if (id < kFirstUserId) return Fail("type number " + std::to_string(id) + " is below 64");
    if (types_.count(id)) return Fail("type " + std::to_string(id) + " defined twice");
    WireType t;
    if (auto e = ReadWireType(msg, &t)) return e;
    types_.emplace(id, std::move(t));
    return {};
  }

  // Matches fields by name, so the stream may order them differently or carry extra ones. target
  // maps each stream index to an index in want, or to nothing for a field to skip. With want
  // {GGUF, MMProj, WHISPER} and stream fields {WHISPER, Extra}, target is {2, none}, and GGUF and
  // MMProj stay empty.
  base::Error Value(int64_t id, Reader& msg, const TextRecordType& want, std::vector<std::string>* values) {
    auto it = types_.find(id);
    if (it == types_.end()) return Fail("value of undefined type " + std::to_string(id));
    const WireType& t = it->second;
    if (t.kind != Kind::Struct) return Fail("stored value is not a record");
    // Map each written field to our field, checking types once up front.
    std::vector<std::optional<size_t>> target(t.fields.size());
    bool any = false;
    for (size_t i = 0; i < t.fields.size(); ++i) {
      for (size_t k = 0; k < want.fields.size(); ++k) {
        if (t.fields[i].first != want.fields[k]) continue;
        if (t.fields[i].second != kString)
          return Fail("field " + base::Quote(want.fields[k]) + " of " + want.name + " is not a text");
        target[i] = k;
        any = true;
      }
    }
    // No name in common points to another record type, which would otherwise decode as all empty.
    if (!any) return Fail("no field of " + t.name + " matches " + want.name);
    values->assign(want.fields.size(), "");
    return ForEachField(msg, t.fields.size(), [&](size_t f) -> base::Error {
      if (!target[f]) return Skip(msg, t.fields[f].second, 0);
      std::string_view s;
      if (auto e = msg.Text(&s)) return e;
      (*values)[*target[f]] = s;
      return {};
    });
  }

 private:
  std::map<int64_t, WireType> types_;
};

}  // namespace

// type_id must be at least 64 for Decoder::Define to accept the result. Values beyond the field
// list are ignored and missing ones count as empty; if all are empty, the value message is just
// the type number and a terminator.
std::string EncodeTextRecord(const TextRecordType& type, const std::vector<std::string>& values, int64_t type_id) {
  std::string def;
  PutInt(def, -type_id);
  // Step 3 moves from -1 to index 2, the struct kind; the two 1s each select index 0, first the
  // common part and then its name.
  def += "\x03\x01\x01";  // struct definition, its common part, the name
  PutText(def, type.name);
  def += '\x01';
  PutInt(def, type_id);
  def += '\x00';
  def += '\x01';  // the field list
  PutUint(def, type.fields.size());
  for (const auto& f : type.fields) {
    def += '\x01';
    PutText(def, f);
    def += '\x01';
    PutInt(def, kString);
    def += '\x00';
  }
  // One terminator closes the struct body, the other the definition. The explicit length is needed
  // because a plain literal would end at its first zero byte.
  def += std::string("\x00\x00", 2);

  std::string val;
  PutInt(val, type_id);
  int64_t prev = -1;
  for (size_t i = 0; i < type.fields.size() && i < values.size(); ++i) {
    // Steps count from the last written field, so a ModelFile with only WHISPER set writes a
    // single step of 3.
    if (values[i].empty()) continue;
    PutUint(val, static_cast<uint64_t>(static_cast<int64_t>(i) - prev));
    PutText(val, values[i]);
    prev = static_cast<int64_t>(i);
  }
  val += '\x00';

  std::string out;
  PutUint(out, def.size());
  out += def;
  PutUint(out, val.size());
  out += val;
  return out;
}

// Loops over definitions, which carry negative numbers, until the first positive one, the value,
// which must end the stream.
base::Error DecodeTextRecord(std::string_view data, const TextRecordType& type, std::vector<std::string>* values) {
  if (data.empty()) return Fail("empty stream");
  Reader stream(data);
  Decoder dec;
  while (!stream.done()) {
    uint64_t len = 0;
    if (auto e = stream.Uint(&len)) return e;
    std::string_view body;
    if (auto e = stream.Take(len, &body)) return e;
    Reader msg(body);
    int64_t id = 0;
    if (auto e = msg.Int(&id)) return e;
    if (id == 0) return Fail("type number 0");
    if (id < 0) {
      // Negating INT64_MIN would overflow.
      if (id == INT64_MIN) return Fail("type number out of range");
      if (auto e = dec.Define(-id, msg)) return e;
      if (!msg.done()) return Fail("extra data in type definition");
      continue;
    }
    if (auto e = dec.Value(id, msg, type, values)) return e;
    if (!msg.done()) return Fail("extra data in value");
    if (!stream.done()) return Fail("data after the value");
    return {};
  }
  return Fail("stream holds no value");
}

// Built once on first use; the reference stays valid for the rest of the program. Decoding matches
// these names against the stream, so a renamed field no longer finds its stored text.
const TextRecordType& ModelFileType() {
  static const TextRecordType t{"ModelFile", {"GGUF", "MMProj", "WHISPER"}};
  return t;
}

const TextRecordType& DiffusionFileType() {
  static const TextRecordType t{"DiffusionFile", {"MODEL", "VAE", "LLM"}};
  return t;
}

const TextRecordType& RpcServersType() {
  static const TextRecordType t{"RpcServers", {"Servers"}};
  return t;
}

std::string EncodeRpcServers(const std::vector<std::string>& servers) {
  std::string joined;
  for (const auto& s : servers) joined += (joined.empty() ? "" : ",") + s;
  return EncodeTextRecord(RpcServersType(), {joined});
}

// Splits on commas and drops empty entries: "a,,b" gives a and b. An empty text gives an empty
// list, and out is untouched if decoding fails.
base::Error DecodeRpcServers(std::string_view data, std::vector<std::string>* out) {
  std::vector<std::string> v;
  if (auto e = DecodeTextRecord(data, RpcServersType(), &v)) return e;
  out->clear();
  size_t start = 0;
  while (!v[0].empty() && start <= v[0].size()) {
    size_t end = std::min(v[0].find(',', start), v[0].size());
    if (end > start) out->push_back(v[0].substr(start, end - start));
    start = end + 1;
  }
  return {};
}

std::string EncodeModelFile(const core::ModelFile& f) { return EncodeTextRecord(ModelFileType(), {f.GGUF, f.MMProj, f.WHISPER}); }

std::string EncodeDiffusionFile(const core::DiffusionFile& f) {
  return EncodeTextRecord(DiffusionFileType(), {f.MODEL, f.VAE, f.LLM});
}

// Success guarantees one entry in v per field of ModelFileType, so the indexes are in range; out
// is written only then.
base::Error DecodeModelFile(std::string_view data, core::ModelFile* out) {
  std::vector<std::string> v;
  if (auto e = DecodeTextRecord(data, ModelFileType(), &v)) return e;
  *out = {v[0], v[1], v[2], {}};
  return {};
}

base::Error DecodeDiffusionFile(std::string_view data, core::DiffusionFile* out) {
  std::vector<std::string> v;
  if (auto e = DecodeTextRecord(data, DiffusionFileType(), &v)) return e;
  *out = {v[0], v[1], v[2]};
  return {};
}

}  // namespace store
