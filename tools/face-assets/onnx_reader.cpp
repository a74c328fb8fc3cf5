/*
 * Reads the parts of an ONNX file that the face network conversion needs, straight from its
 * protocol-buffer bytes. Each message kind has a function that loops over the fields of one level,
 * picks the numbers it knows and skips the others; a nested message arrives as a view and goes to
 * the next function with its own reader. Errors pass up through ZCHECK, so the caller gets a
 * complete model or an error. Names and weights are copied out of the views, which leaves the
 * model independent of the input buffer.
 */
#include "onnx_reader.h"

#include <algorithm>
#include <cstring>

namespace zederez::faceassets {

namespace {

core::Error bad(std::string what) { return core::Error::New("onnx: " + std::move(what)); }

// One level of a protocol-buffer message.
class Reader {
 public:
  // Holds a view only, and the pieces it hands out point into the same buffer, which has to
  // outlive them. The position never passes the end, and the length checks below rely on that when
  // they subtract.
  explicit Reader(std::string_view b) : b_(b) {}
  bool done() const { return pos_ >= b_.size(); }

  // The next field's number and wire type.
  core::Error next(uint32_t& field, uint32_t& wire) {
    uint64_t key = 0;
    ZCHECK(varint(key));
    // The low three bits are the wire type and the rest is the field number: key 58 is field 7
    // with wire type 2.
    field = static_cast<uint32_t>(key >> 3);
    wire = static_cast<uint32_t>(key & 7);
    if (field == 0) return bad("field number 0");
    return {};
  }
  core::Error varint(uint64_t& v) {
    v = 0;
    // Seven bits per byte, lowest group first, with the top bit set on all but the last byte.
    // Bytes 0xAC 0x02 give 44 + (2 << 7) = 300. At most ten bytes are read.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return bad("truncated varint");
      uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return {};
    }
    return bad("varint too long");
  }
  core::Error bytes(std::string_view& out) {
    uint64_t n = 0;
    ZCHECK(varint(n));
    // Compares with what is left instead of adding to the position, since a huge length could wrap
    // the sum around.
    if (n > b_.size() - pos_) return bad("length past the end");
    out = b_.substr(pos_, n);
    pos_ += n;
    return {};
  }
  core::Error fixed32(uint32_t& v) {
    if (b_.size() - pos_ < 4) return bad("truncated fixed32");
    v = 0;
    // The lowest byte comes first in the file, so they are taken from the last to the first. This
    // works the same on any host byte order.
    for (int k = 3; k >= 0; k--) v = (v << 8) | static_cast<uint8_t>(b_[pos_ + k]);
    pos_ += 4;
    return {};
  }
  core::Error skip(uint32_t wire) {
    uint64_t v;
    std::string_view s;
    // Must move past exactly one value, or the next key would be read from the middle of it. The
    // group wire types 3 and 4 have no length and are refused.
    switch (wire) {
      case 0:
        return varint(v);
      case 1:
        if (b_.size() - pos_ < 8) return bad("truncated fixed64");
        pos_ += 8;
        return {};
      case 2:
        return bytes(s);
      case 5:
        if (b_.size() - pos_ < 4) return bad("truncated fixed32");
        pos_ += 4;
        return {};
      default:
        return bad("unsupported wire type " + std::to_string(wire));
    }
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// A default-made error means success.
core::Error expectWire(uint32_t wire, uint32_t want) {
  return wire == want ? core::Error() : bad("unexpected wire type");
}

// Repeated int64: packed (wire 2) or one at a time (wire 0).
core::Error int64s(Reader& r, uint32_t wire, std::vector<int64_t>& out) {
  // Both forms append, so a list split over several fields is joined in file order.
  if (wire == 0) {
    uint64_t v;
    ZCHECK(r.varint(v));
    out.push_back(static_cast<int64_t>(v));
    return {};
  }
  ZCHECK(expectWire(wire, 2));
  std::string_view packed;
  ZCHECK(r.bytes(packed));
  Reader p(packed);
  while (!p.done()) {
    uint64_t v;
    ZCHECK(p.varint(v));
    out.push_back(static_cast<int64_t>(v));
  }
  return {};
}

// The name is wanted only for initializers; a tensor inside an attribute passes null.
core::Error tensor(std::string_view msg, OnnxTensor& t, std::string* name) {
  Reader r(msg);
  // Collected apart from the raw data, as either field may come first in the message.
  std::string floats;
  while (!r.done()) {
    uint32_t f, w;
    ZCHECK(r.next(f, w));
    std::string_view s;
    uint64_t v;
    switch (f) {
      case 1:
        ZCHECK(int64s(r, w, t.dims));
        break;
      case 2:
        ZCHECK(expectWire(w, 0));
        ZCHECK(r.varint(v));
        t.dataType = static_cast<int32_t>(v);
        break;
      case 4:  // float_data: packed fixed32, or one at a time
        if (w == 5) {
          uint32_t bits = 0;
          ZCHECK(r.fixed32(bits));
          // Stored lowest byte first, the layout that packed float_data already has.
          for (int k = 0; k < 4; k++) floats.push_back(static_cast<char>(bits >> (8 * k)));
        } else {
          ZCHECK(expectWire(w, 2));
          ZCHECK(r.bytes(s));
          if (s.size() % 4) return bad("float_data length");
          floats.append(s);
        }
        break;
      case 8:
        ZCHECK(expectWire(w, 2));
        ZCHECK(r.bytes(s));
        if (name) *name = std::string(s);
        break;
      case 9:
        ZCHECK(expectWire(w, 2));
        ZCHECK(r.bytes(s));
        t.raw = std::string(s);
        break;
      default:
        ZCHECK(r.skip(w));
    }
  }
  // Decided only after all fields are read: raw data wins, and float_data fills in when there is
  // none. Users of the tensor then have a single place to look.
  if (t.raw.empty()) t.raw = std::move(floats);
  return {};
}

core::Error attribute(std::string_view msg, OnnxAttribute& a) {
  Reader r(msg);
  while (!r.done()) {
    uint32_t f, w;
    ZCHECK(r.next(f, w));
    std::string_view s;
    uint64_t v;
    uint32_t bits = 0;
    switch (f) {
      case 1:
        ZCHECK(expectWire(w, 2));
        ZCHECK(r.bytes(s));
        a.name = std::string(s);
        break;
      case 2:
        ZCHECK(expectWire(w, 5));
        ZCHECK(r.fixed32(bits));
        // Copies the bit pattern; a cast would convert the integer's value instead.
        std::memcpy(&a.f, &bits, 4);
        break;
      case 3:
        ZCHECK(expectWire(w, 0));
        ZCHECK(r.varint(v));
        a.i = static_cast<int64_t>(v);
        break;
      case 4:
        ZCHECK(expectWire(w, 2));
        ZCHECK(r.bytes(s));
        a.s = std::string(s);
        break;
      case 5:
        ZCHECK(expectWire(w, 2));
        ZCHECK(r.bytes(s));
        ZCHECK(tensor(s, a.t, nullptr));
        a.hasTensor = true;
        break;
      case 8:
        ZCHECK(int64s(r, w, a.ints));
        break;
      default:
        ZCHECK(r.skip(w));
    }
  }
  return {};
}

core::Error node(std::string_view msg, OnnxNode& n) {
  Reader r(msg);
  while (!r.done()) {
    uint32_t f, w;
    ZCHECK(r.next(f, w));
    std::string_view s;
    // These fields all hold bytes, so they are read once up front. Each number in this range needs
    // its own case below, because reaching the default would skip a second value.
    if (f >= 1 && f <= 5) {
      ZCHECK(expectWire(w, 2));
      ZCHECK(r.bytes(s));
    }
    switch (f) {
      case 1:
        n.in.emplace_back(s);
        break;
      case 2:
        n.out.emplace_back(s);
        break;
      case 3:
        n.name = std::string(s);
        break;
      case 4:
        n.op = std::string(s);
        break;
      case 5:
        // Added first and filled in place. A failure can leave it half read, but then the whole
        // model is given up.
        n.attributes.emplace_back();
        ZCHECK(attribute(s, n.attributes.back()));
        break;
      default:
        ZCHECK(r.skip(w));
    }
  }
  return {};
}

core::Error valueName(std::string_view msg, std::string& name) {
  Reader r(msg);
  while (!r.done()) {
    uint32_t f, w;
    ZCHECK(r.next(f, w));
    if (f == 1) {
      ZCHECK(expectWire(w, 2));
      std::string_view s;
      ZCHECK(r.bytes(s));
      name = std::string(s);
    } else {
      // The type and shape of the value are passed over; only its name is kept.
      ZCHECK(r.skip(w));
    }
  }
  return {};
}

core::Error graph(std::string_view msg, OnnxModel& m) {
  Reader r(msg);
  while (!r.done()) {
    uint32_t f, w;
    ZCHECK(r.next(f, w));
    std::string_view s;
    // This list has to match the cases below, for the same reason as in node.
    if (f == 1 || f == 5 || f == 11 || f == 12) {
      ZCHECK(expectWire(w, 2));
      ZCHECK(r.bytes(s));
    }
    switch (f) {
      case 1:
        m.nodes.emplace_back();
        ZCHECK(node(s, m.nodes.back()));
        break;
      case 5: {
        OnnxTensor t;
        std::string name;
        ZCHECK(tensor(s, t, &name));
        // A later tensor of the same name replaces the earlier one.
        m.initializers[name] = std::move(t);
        break;
      }
      case 11:
        m.inputs.emplace_back();
        ZCHECK(valueName(s, m.inputs.back()));
        break;
      case 12:
        m.outputs.emplace_back();
        ZCHECK(valueName(s, m.outputs.back()));
        break;
      default:
        ZCHECK(r.skip(w));
    }
  }
  return {};
}

}  // namespace

// Gives the first match or null. The pointer leads into the node's own list and lasts only as long
// as that list is unchanged.
const OnnxAttribute* OnnxNode::attribute(std::string_view want) const {
  for (const auto& a : attributes)
    if (a.name == want) return &a;
  return nullptr;
}

core::Result<OnnxModel> readOnnx(std::string_view bytes) {
  OnnxModel m;
  Reader r(bytes);
  bool sawGraph = false;
  while (!r.done()) {
    uint32_t f, w;
    ZCHECK(r.next(f, w));
    // Field 7 of the outer message is the graph. If it appears twice, both are added to the same
    // model.
    if (f == 7) {
      ZCHECK(expectWire(w, 2));
      std::string_view s;
      ZCHECK(r.bytes(s));
      ZCHECK(graph(s, m));
      sawGraph = true;
    } else {
      ZCHECK(r.skip(w));
    }
  }
  // Empty input ends here, as the loop never runs.
  if (!sawGraph) return bad("no graph");
  return m;
}

}  // namespace zederez::faceassets
