/*
 * Computes MD5 over bytes that may arrive in pieces of any size, and builds the hexadecimal texts
 * and password digests on top of it. Md5Update collects bytes in the context's buffer and hands
 * each full 64-byte block to Md5Transform, which folds it into the chaining value. Md5Final sends
 * its padding through that same Md5Update path and then writes the digest. Md5Init has to come
 * before the first update, and again before an unrelated input, because finishing leaves the
 * padding hashed into the state. The password functions differ only in how they turn the text into
 * bytes and what they do with the resulting hex.
 */
#include "platform/md5.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace kestrum {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The remaining 63 bytes are zero by aggregate initialisation. 64 bytes are enough, since Md5Final
// asks for between 1 and 64.
const uint8_t kPadding[64] = {0x80};

// n must lie between 1 and 31, because a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// A bitwise choice: y where x has a 1, z where it has a 0.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  // The sums wrap modulo 2^32, which unsigned arithmetic guarantees and the algorithm depends on.
  a = RotateLeft(a + Fn(b, c, d) + x + ac, s) + b;
}

// length counts bytes and must be a multiple of 4. Shifting fixes the byte order whatever the host
// uses: 0x67452301 comes out as 01 23 45 67.
void Encode(uint8_t* bytes, const uint32_t* words, std::size_t length) {
  for (std::size_t i = 0, j = 0; j < length; ++i, j += 4) {
    bytes[j] = static_cast<uint8_t>(words[i]);
    bytes[j + 1] = static_cast<uint8_t>(words[i] >> 8);
    bytes[j + 2] = static_cast<uint8_t>(words[i] >> 16);
    bytes[j + 3] = static_cast<uint8_t>(words[i] >> 24);
  }
}

// Running Md5Final a second time would hash the first padding as data and change the digest, so
// the flag guards it.
void CompleteIfNeeded(Md5Context& context) {
  if (!context.finalized) {
    Md5Final(context);
  }
}

}  // namespace

void Md5Init(Md5Context& context) {
  std::memset(&context, 0, sizeof context);
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
}

void Md5Decode(uint32_t* words, const uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0, j = 0; j < length; ++i, j += 4) {
    // Each byte is widened before the shift; promoted to plain int, a byte of 0x80 or more shifted
    // by 24 would reach the sign bit.
    words[i] = uint32_t{bytes[j]} | (uint32_t{bytes[j + 1]} << 8) | (uint32_t{bytes[j + 2]} << 16) |
               (uint32_t{bytes[j + 3]} << 24);
  }
}

void Md5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t x[16];
  // Assembled byte by byte, so the block needs no alignment; Md5Update passes pointers into the
  // caller's data at arbitrary offsets.
  Md5Decode(x, block, 64);

  // The four variables change roles on each line, and each step reads the result of the one
  // before, so the lines cannot be reordered. After four steps the roles are back where they
  // began.
  Step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
  Step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
  Step<F>(c, d, a, b, x[2], 17, 0x242070db);
  Step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
  Step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
  Step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
  Step<F>(c, d, a, b, x[6], 17, 0xa8304613);
  Step<F>(b, c, d, a, x[7], 22, 0xfd469501);
  Step<F>(a, b, c, d, x[8], 7, 0x698098d8);
  Step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
  Step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
  Step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
  Step<F>(a, b, c, d, x[12], 7, 0x6b901122);
  Step<F>(d, a, b, c, x[13], 12, 0xfd987193);
  Step<F>(c, d, a, b, x[14], 17, 0xa679438e);
  Step<F>(b, c, d, a, x[15], 22, 0x49b40821);

  // The word index now starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0 and so on.
  Step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
  Step<G>(d, a, b, c, x[6], 9, 0xc040b340);
  Step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
  Step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  Step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
  Step<G>(d, a, b, c, x[10], 9, 0x02441453);
  Step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
  Step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  Step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
  Step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
  Step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
  Step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
  Step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
  Step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
  Step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
  Step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Here the index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
  Step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
  Step<H>(d, a, b, c, x[8], 11, 0x8771f681);
  Step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
  Step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
  Step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
  Step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
  Step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
  Step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
  Step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
  Step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
  Step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
  Step<H>(b, c, d, a, x[6], 23, 0x04881d05);
  Step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
  Step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
  Step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
  Step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

  // Here it starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5.
  Step<I>(a, b, c, d, x[0], 6, 0xf4292244);
  Step<I>(d, a, b, c, x[7], 10, 0x432aff97);
  Step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
  Step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
  Step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
  Step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
  Step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
  Step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
  Step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
  Step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  Step<I>(c, d, a, b, x[6], 15, 0xa3014314);
  Step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
  Step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
  Step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
  Step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  Step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

  // Added to the old value rather than replacing it, so the result depends on all earlier blocks.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void Md5Update(Md5Context& context, const void* bytes, std::size_t length) {
  // Md5Final's own padding calls clear this too, which is why it sets the flag only as its last
  // step.
  context.finalized = 0;
  // An empty span may carry a null pointer, which must not reach memcpy.
  if (length == 0) {
    return;
  }
  const auto* input = static_cast<const uint8_t*>(bytes);
  // Bits to bytes, then the position within the block: after 70 bytes the count is 560, and 70 &
  // 0x3F gives 6.
  std::size_t index = (context.count[0] >> 3) & 0x3F;
  // The bit count is kept modulo 2^64, as the RFC's length field is.
  const uint64_t bits = ((uint64_t{context.count[1]} << 32) | context.count[0]) + (uint64_t{length} << 3);
  context.count[0] = static_cast<uint32_t>(bits);
  context.count[1] = static_cast<uint32_t>(bits >> 32);

  const std::size_t partLength = 64 - index;
  std::size_t i = 0;
  // With 60 bytes buffered and 100 arriving, 4 complete the buffer, 64 are transformed straight
  // from the input, and the last 32 start the buffer again.
  if (length >= partLength) {
    std::memcpy(&context.buffer[index], input, partLength);
    Md5Transform(context.state, context.buffer);
    for (i = partLength; i + 63 < length; i += 64) {
      Md5Transform(context.state, &input[i]);
    }
    index = 0;
  }
  // Fewer bytes remain here than the buffer has room for, so it is never left full between calls.
  std::memcpy(&context.buffer[index], &input[i], length - i);
}

void Md5Final(Md5Context& context) {
  uint8_t bits[8];
  // The length is saved before padding, because Md5Update adds the padding to the count.
  Encode(bits, context.count, 8);
  const std::size_t index = (context.count[0] >> 3) & 0x3F;
  // Pads to 56 modulo 64, leaving room for the 8 length bytes. With 3 bytes buffered it adds 53 (3
  // + 53 + 8 = 64); with 60 there is no room, so it adds 60 and ends at 128.
  const std::size_t padLength = index < 56 ? 56 - index : 120 - index;
  Md5Update(context, kPadding, padLength);
  // These 8 bytes fill the block exactly, which triggers the last transform before the state is
  // read.
  Md5Update(context, bits, 8);
  Encode(context.digest, context.state, 16);
  context.finalized = 1;
}

std::string ToLowerHex(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0x0F]);
  }
  return text;
}

std::u16string ToLowerHexW(std::span<const uint8_t> bytes) {
  std::u16string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(static_cast<char16_t>(kHexDigits[b >> 4]));
    text.push_back(static_cast<char16_t>(kHexDigits[b & 0x0F]));
  }
  return text;
}

std::string Md5FinalHex(Md5Context& context) {
  CompleteIfNeeded(context);
  return ToLowerHex(context.digest);
}

std::u16string Md5FinalHexW(Md5Context& context) {
  CompleteIfNeeded(context);
  return ToLowerHexW(context.digest);
}

std::string Md5Hex(std::span<const uint8_t> bytes) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, bytes.data(), bytes.size());
  return Md5FinalHex(context);
}

std::u16string AdminPasswordDigest(std::u16string_view password) {
  // Without a NUL, find gives npos and substr keeps the whole text.
  password = password.substr(0, password.find(u'\0'));
  Md5Context context;
  Md5Init(context);
  for (char16_t c : password) {
    // Low byte first, so U+0041 is hashed as 41 00; a surrogate pair goes in as two separate
    // units.
    const uint8_t le[2] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
    Md5Update(context, le, 2);
  }
  return Md5FinalHexW(context);
}

bool MakePasswordDigest(Md5Context& context, std::u16string_view password, std::span<char16_t> out) {
  // Tested before the context is touched, so a refused call leaves that unchanged too.
  if (out.size() < kPasswordDigestChars + 1) {
    return false;
  }
  Md5Init(context);
  Md5Update(context, kPasswordDigestSalt.data(), kPasswordDigestSalt.size());
  const std::string h1 = Md5FinalHex(context);

  password = password.substr(0, password.find(u'\0'));
  const std::string ansi = Utf16ToAnsi(password);
  Md5Init(context);
  Md5Update(context, ansi.data(), ansi.size());
  const std::string h2 = Md5FinalHex(context);

  uint8_t mixed[32];
  for (std::size_t i = 0; i < 32; ++i) {
    // The hex characters themselves are mixed, not the values they stand for: '3' (0x33) with 'a'
    // (0x61) gives 0x52, written as "52". 32 such bytes make the 64 characters.
    mixed[i] = static_cast<uint8_t>(h1[i] ^ h2[i]);
  }
  const std::u16string text = ToLowerHexW(mixed);
  std::copy(text.begin(), text.end(), out.begin());
  out[kPasswordDigestChars] = u'\0';
  return true;
}

}  // namespace kestrum
