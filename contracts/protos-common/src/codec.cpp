/*
 * Reads the basic parts of the Protobuf wire format and turns failures into readable text. A field
 * is read key first; its value is then decoded, or passed over by skip_field, which calls itself
 * for fields inside groups. The Reader carries the position and Ctx the nesting depth through
 * these calls. The first error ends the read, with its reason stored in err.
 */
#include "protos_common/codec.hpp"

namespace protos_common {

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

namespace codec {

std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint: return "Varint";
    case WireType::I64: return "SixtyFourBit";
    case WireType::Len: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::I32: return "ThirtyTwoBit";
  }
  return "?";
}

bool wire_type_mismatch(DecodeError& err, WireType found, WireType expected) {
  std::string d = "invalid wire type: ";
  d += wire_type_name(found);
  d += " (expected ";
  d += wire_type_name(expected);
  d += ')';
  return fail(err, std::move(d));
}

bool read_len(Reader& r, std::size_t& len, DecodeError& err) {
  std::uint64_t v;
  if (!r.varint(v)) return fail(err, "invalid varint");
  // Comparing before the cast keeps a 64-bit length from being cut to a narrower size_t, and lets
  // skip_field advance by the result without another check.
  if (v > r.remaining()) return fail(err, "buffer underflow");
  len = static_cast<std::size_t>(v);
  return true;
}

bool read_key(Reader& r, std::uint32_t& number, WireType& type, DecodeError& err) {
  std::uint64_t key;
  if (!r.varint(key)) return fail(err, "invalid varint");
  // This bound keeps the field number within 29 bits, so the cast below loses nothing. Key 0x22
  // (34) splits into wire type 2 and field number 4.
  if (key > 0xFFFFFFFFu) return fail(err, "invalid key value: " + std::to_string(key));
  const unsigned wt = static_cast<unsigned>(key & 7);
  if (wt > 5) return fail(err, "invalid wire type value: " + std::to_string(wt));
  number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return fail(err, "invalid tag value: 0");
  type = static_cast<WireType>(wt);
  return true;
}

bool skip_field(Reader& r, WireType t, std::uint32_t number, Ctx& ctx, DecodeError& err) {
  switch (t) {
    case WireType::Varint: {
      std::uint64_t v;
      if (!r.varint(v)) return fail(err, "invalid varint");
      return true;
    }
    case WireType::I64:
      if (r.remaining() < 8) return fail(err, "buffer underflow");
      r.advance(8);
      return true;
    case WireType::I32:
      if (r.remaining() < 4) return fail(err, "buffer underflow");
      r.advance(4);
      return true;
    case WireType::Len: {
      std::size_t n;
      if (!read_len(r, n, err)) return false;
      r.advance(n);
      return true;
    }
    case WireType::StartGroup: {
      if (ctx.depth >= kRecursionLimit) return fail(err, "recursion limit reached");
      ++ctx.depth;
      // A group carries no length, so its end is found only by reading fields up to an EndGroup
      // with the same number.
      for (;;) {
        if (r.eof()) return fail(err, "buffer underflow");
        std::uint32_t inner;
        WireType it;
        if (!read_key(r, inner, it, err)) return false;
        if (it == WireType::EndGroup) {
          if (inner != number) return fail(err, "unexpected end group tag");
          break;
        }
        if (!skip_field(r, it, inner, ctx, err)) return false;
      }
      --ctx.depth;
      return true;
    }
    case WireType::EndGroup: return fail(err, "unexpected end group tag");
  }
  return fail(err, "invalid wire type");
}

}  // namespace codec
}  // namespace protos_common
