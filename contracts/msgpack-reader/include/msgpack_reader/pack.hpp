/*
 * Appends MessagePack bytes to one string through chained calls: markers go through byte,
 * big-endian numbers through be, payloads through raw. The sized integer writers keep the width
 * the caller names, whatever the value. Container calls write only a header, so the caller must
 * append exactly the declared elements; nothing counts them.
 */
#pragma once
// A small MessagePack writer with explicit control of every marker, for test
// fixtures, fuzz seeds and benchmark inputs (the readers depend on integer
// encodings, which general-purpose packers choose by themselves).

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace msgpack_reader {

class Pack {
 public:
  Pack& nil() { return byte(0xc0); }
  Pack& boolean(bool b) { return byte(b ? 0xc3 : 0xc2); }
  // Smallest unsigned encoding.
  Pack& uint(std::uint64_t v) {
    if (v < 0x80) return byte(static_cast<std::uint8_t>(v));
    if (v <= 0xff) return u8(static_cast<std::uint8_t>(v));
    if (v <= 0xffff) return u16(static_cast<std::uint16_t>(v));
    if (v <= 0xffffffff) return u32(static_cast<std::uint32_t>(v));
    return u64(v);
  }
  // Smallest encoding of any integer (negative values use the signed forms).
  Pack& integer(std::int64_t v) {
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    // The low byte is itself the marker: -1 becomes 0xff and -32 becomes 0xe0, while -33 takes the
    // next line as 0xd0 0xdf.
    if (v >= -32) return byte(static_cast<std::uint8_t>(v));
    if (v >= -128) return i8(static_cast<std::int8_t>(v));
    if (v >= -32768) return i16(static_cast<std::int16_t>(v));
    if (v >= INT32_MIN) return i32(static_cast<std::int32_t>(v));
    return i64(v);
  }
  Pack& u8(std::uint8_t v) { return byte(0xcc).be(v, 1); }
  Pack& u16(std::uint16_t v) { return byte(0xcd).be(v, 2); }
  Pack& u32(std::uint32_t v) { return byte(0xce).be(v, 4); }
  Pack& u64(std::uint64_t v) { return byte(0xcf).be(v, 8); }
  Pack& i8(std::int8_t v) { return byte(0xd0).be(static_cast<std::uint8_t>(v), 1); }
  Pack& i16(std::int16_t v) { return byte(0xd1).be(static_cast<std::uint16_t>(v), 2); }
  Pack& i32(std::int32_t v) { return byte(0xd2).be(static_cast<std::uint32_t>(v), 4); }
  Pack& i64(std::int64_t v) { return byte(0xd3).be(static_cast<std::uint64_t>(v), 8); }
  Pack& f64(double d) {
    std::uint64_t b;
    // Copies the bit pattern, since a numeric cast would turn 1.5 into 1.
    std::memcpy(&b, &d, 8);
    return byte(0xcb).be(b, 8);
  }
  Pack& f32(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return byte(0xca).be(b, 4);
  }
  Pack& str(std::string_view s) {
    if (s.size() < 32) byte(static_cast<std::uint8_t>(0xa0 | s.size()));
    else if (s.size() <= 0xff) byte(0xd9).be(s.size(), 1);
    else if (s.size() <= 0xffff) byte(0xda).be(s.size(), 2);
    else byte(0xdb).be(s.size(), 4);
    return raw(s);
  }
  Pack& bin(std::string_view s) {
    // Bin has no marker that holds the length, so even an empty payload starts 0xc4 0x00.
    if (s.size() <= 0xff) byte(0xc4).be(s.size(), 1);
    else if (s.size() <= 0xffff) byte(0xc5).be(s.size(), 2);
    else byte(0xc6).be(s.size(), 4);
    return raw(s);
  }
  Pack& array(std::uint32_t n) {
    if (n < 16) return byte(static_cast<std::uint8_t>(0x90 | n));
    if (n <= 0xffff) return byte(0xdc).be(n, 2);
    return byte(0xdd).be(n, 4);
  }
  // n counts entries, so 2 * n values must follow, each key before its value.
  Pack& map(std::uint32_t n) {
    if (n < 16) return byte(static_cast<std::uint8_t>(0x80 | n));
    if (n <= 0xffff) return byte(0xde).be(n, 2);
    return byte(0xdf).be(n, 4);
  }
  // Long form even for small n: array32(1) gives 0xdd 0 0 0 1, where array(1) gives 0x91.
  Pack& array32(std::uint32_t n) { return byte(0xdd).be(n, 4); }
  Pack& map32(std::uint32_t n) { return byte(0xdf).be(n, 4); }
  Pack& fixext1(std::int8_t type, std::uint8_t b) { return byte(0xd4).byte(static_cast<std::uint8_t>(type)).byte(b); }
  Pack& byte(std::uint8_t b) {
    out_.push_back(static_cast<char>(b));
    return *this;
  }
  Pack& raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  // Writes the low n bytes of v, highest first: 0x1234 with n = 2 gives 0x12 0x34. Higher bits are
  // dropped, and n must not exceed 8.
  Pack& be(std::uint64_t v, int n) {
    for (int k = n - 1; k >= 0; --k) out_.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    return *this;
  }

  const std::string& bytes() const { return out_; }
  // Moves the buffer out, leaving this Pack's contents unspecified.
  std::string take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  std::string out_;
};

}  // namespace msgpack_reader
