// MD5 (RFC 1321) with lower-case hexadecimal output, and the two password digests the station
// stores: the administrator digest (MD5 of the password's UTF-16LE bytes) and the 64-character
// digest text sent to drives (MD5 of a fixed text mixed with the MD5 of the password's ANSI bytes).
// A context is used by one thread at a time; the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

struct Md5Context {
  uint32_t state[4];     // chaining value
  uint32_t count[2];     // bits added so far, low word first
  uint8_t buffer[64];    // bytes not yet transformed
  uint8_t digest[16];    // the last digest computed
  uint8_t finalized;     // 1 while digest belongs to the bytes added so far
};

// Makes the context fresh: the initial chaining value, no bytes, no digest.
void Md5Init(Md5Context& context);
void Md5Update(Md5Context& context, const void* bytes, std::size_t length);
// Padding and length as the RFC gives them; the result goes to context.digest.
void Md5Final(Md5Context& context);
// One 64-byte block into the chaining value.
void Md5Transform(uint32_t state[4], const uint8_t block[64]);
// Little-endian words out of bytes (length a multiple of 4).
void Md5Decode(uint32_t* words, const uint8_t* bytes, std::size_t length);

// Completes the digest when bytes were added since the last one, then returns it as 32
// lower-case hexadecimal digits. Calling again without new bytes gives the same text.
std::string Md5FinalHex(Md5Context& context);
std::u16string Md5FinalHexW(Md5Context& context);

// Bytes as lower-case hexadecimal digits, high nibble first.
std::string ToLowerHex(std::span<const uint8_t> bytes);
std::u16string ToLowerHexW(std::span<const uint8_t> bytes);
// MD5 of a byte run as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::span<const uint8_t> bytes);

// The administrator password digest: the MD5 of the password's UTF-16LE bytes (two per
// character, no terminator; the text ends at its first NUL), 32 lower-case digits.
std::u16string AdminPasswordDigest(std::u16string_view password);

// The fixed text mixed into every drive password digest.
inline constexpr std::string_view kPasswordDigestSalt = "QuillHarborNote";
constexpr std::size_t kPasswordDigestChars = 64;

// The drive password digest text: H1 = MD5 hex of the fixed text, H2 = MD5 hex of the password in
// the system code page (up to its first NUL); each of the 32 character pairs XORed and written
// as "%02x". Writes 64 characters and a NUL into out; false (nothing written) when out holds
// fewer than 65 characters. The context is made fresh twice on the way.
bool MakePasswordDigest(Md5Context& context, std::u16string_view password, std::span<char16_t> out);

}  // namespace kestrum
