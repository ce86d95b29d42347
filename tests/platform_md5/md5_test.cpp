/*
 * Checks the MD5 code against known digests, then the two password digests that rest on it. The
 * early tests feed a context whole, in uneven pieces or split in two, and want the same hex text
 * each time. The later ones pin exact texts: the admin digest hashes UTF-16 units, while the
 * fixture's digest takes the password in the ANSI code page. That page is shared state, so the
 * fixture sets and restores it around each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/md5.h"
#include "platform/text.h"

namespace kestrum {
namespace {

// The length comes from the string's size, so the terminator is not hashed and "" passes zero
// bytes.
std::string Md5OfText(const std::string& text) {
  return Md5Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(Md5, GivesTheRfc1321TestSuite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d47674ac2c7e54972b55dccb0338e717"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5OfText(c.input), c.digest) << '"' << c.input << '"';
  }
}

TEST(Md5, AMillionBytesInUnevenPiecesMatchTheKnownDigest) {
  // The step piece % 997 + 63 yields at most 996 + 63 = 1059, so 1100 bytes cover the largest
  // piece; a wider step needs a longer chunk. The sizes run 1, 64, 127, 190 and so on.
  const std::vector<uint8_t> chunk(1100, 'a');
  Md5Context context;
  Md5Init(context);
  std::size_t left = 1000000;
  for (std::size_t piece = 1; left > 0; piece = piece % 997 + 63) {
    const std::size_t n = std::min(piece, left);
    Md5Update(context, chunk.data(), n);
    left -= n;
  }
  EXPECT_EQ(Md5FinalHex(context), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, SplitAtEveryPointAroundABlockGivesTheSameDigest) {
  // Lengths around the 56-byte padding limit and the 64-byte block, split at every point.
  for (std::size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    // 55 bytes, the 0x80 marker and the 8-byte length fill one block exactly; 56 bytes spill into
    // a second.
    std::vector<uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
      // 37 is odd, so no value repeats within 256 bytes (11, 48, 85, ...) and a byte hashed out of
      // place shows.
      bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    const std::string whole = Md5Hex(bytes);
    // Both ends count: split 0 and split == length make one update empty, which must leave the
    // state as it was.
    for (std::size_t split = 0; split <= length; ++split) {
      Md5Context context;
      Md5Init(context);
      Md5Update(context, bytes.data(), split);
      Md5Update(context, bytes.data() + split, length - split);
      ASSERT_EQ(Md5FinalHex(context), whole) << "length " << length << " split " << split;
    }
  }
}

TEST(Md5, FinalHexTwiceGivesTheSameTextAndNewBytesStartOver) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, "abc", 3);
  EXPECT_EQ(context.finalized, 0);
  const std::u16string first = Md5FinalHexW(context);
  EXPECT_EQ(context.finalized, 1);
  // Asking again must not pad and hash a second time; the narrow form below has to agree as well.
  EXPECT_EQ(Md5FinalHexW(context), first);
  EXPECT_EQ(first, u"900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5FinalHex(context), "900150983cd24fb0d6963f7d28e17f72");
  Md5Update(context, "d", 1);
  EXPECT_EQ(context.finalized, 0);
}

TEST(Md5, HexIsLowerCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(ToLowerHex(bytes), "000fa0ff5c");
  EXPECT_EQ(ToLowerHexW(bytes), u"000fa0ff5c");
}

TEST(AdminPasswordDigest, IsTheMd5OfTheUtf16LeBytes) {
  EXPECT_EQ(AdminPasswordDigest(u""), u"d47674ac2c7e54972b55dccb0338e717");
  // "a" is hashed as the two bytes 61 00, hence a digest other than the one-byte text's.
  EXPECT_EQ(AdminPasswordDigest(u"a"), u"412c846cd4506328db54177a3436217b");
  EXPECT_EQ(AdminPasswordDigest(u"admin"), u"19481ab3a5772a0850a8f9aa4e15fb0d");
  // Characters beyond Latin-1 and a surrogate pair go in as their code units.
  EXPECT_EQ(AdminPasswordDigest(u"p\u00e4ssw\u00f6rd\U0001F600"), u"428ddb58f43f25867b206c97648115d4");
  // The text ends at its terminator.
  EXPECT_EQ(AdminPasswordDigest(std::u16string(u"admin\0junk", 10)), u"19481ab3a5772a0850a8f9aa4e15fb0d");
}

class PasswordDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the change, or TearDown would put back 1252 instead of the earlier page.
    saved_ = AnsiCodePage();
    SetAnsiCodePage(1252);
  }
  void TearDown() override { SetAnsiCodePage(saved_); }

  static std::u16string Digest(std::u16string_view password) {
    Md5Context context;
    char16_t out[65];
    // The marker exposes units left unwritten; the 65th place is for the terminator.
    std::fill(std::begin(out), std::end(out), u'#');
    EXPECT_TRUE(MakePasswordDigest(context, password, out));
    EXPECT_EQ(out[64], u'\0');
    return std::u16string(out, 64);
  }

  int saved_ = 1252;
};

TEST_F(PasswordDigestTest, MixesTheFixedTextWithThePassword) {
  // The empty password: the fixed text's digest against the digest of zero bytes.
  EXPECT_EQ(Digest(u""), u"020701570b5656005e03555406065406035f0153080b0d080752545d05010100");
  EXPECT_EQ(Digest(u"admin"), u"540202000153000051045053050105055255015a0c53045556500a5500555556");
  // Characters of the code page go in as its bytes (e-acute is 0xE9 in 1252).
  EXPECT_EQ(Digest(u"caf\u00e9"), u"5f0501550605540f545d5756570d00025f030d5b5e0a05020100510406010153");
}

// Pair i of the 64 characters comes from digit i of two 32-digit digests, the fixed text's and the
// password's. Equal digits give 00, as an XOR of their character codes would.
TEST_F(PasswordDigestTest, EveryCharacterIsLowerHexAndEqualPositionsGiveZero) {
  const std::u16string digest = Digest(u"secret");
  Md5Context context;
  Md5Init(context);
  Md5Update(context, kPasswordDigestSalt.data(), kPasswordDigestSalt.size());
  const std::string h1 = Md5FinalHex(context);
  Md5Init(context);
  // ASCII letters have the same bytes in code page 1252, so this literal matches what the digest
  // hashes for u"secret".
  Md5Update(context, "secret", 6);
  const std::string h2 = Md5FinalHex(context);
  for (std::size_t i = 0; i < 32; ++i) {
    const std::u16string pair = digest.substr(i * 2, 2);
    for (char16_t c : pair) {
      EXPECT_NE(std::u16string_view(u"0123456789abcdef").find(c), std::u16string_view::npos);
    }
    if (h1[i] == h2[i]) {
      EXPECT_EQ(pair, u"00") << "position " << i;
    }
  }
}

// Neither last character exists in 1252, so both are converted to the same bytes and the passwords
// become one. The admin digest hashes the code units 4E2D and 6587, which differ.
TEST_F(PasswordDigestTest, CharactersOutsideTheCodePageCollideButTheAdminDigestTellsThemApart) {
  EXPECT_EQ(Digest(u"caf\u4e2d"), Digest(u"caf\u6587"));
  EXPECT_EQ(Digest(u"caf\u4e2d"), u"5500030301025008525d0307500c0601525f0d0501500c0957570b0609060104");
  EXPECT_NE(AdminPasswordDigest(u"caf\u4e2d"), AdminPasswordDigest(u"caf\u6587"));
}

TEST_F(PasswordDigestTest, RefusesABufferTooSmall) {
  Md5Context context;
  // One unit short: 64 digits fit, their terminator does not. The call must refuse before it
  // writes, so the x stays.
  char16_t out[64] = {u'x'};
  EXPECT_FALSE(MakePasswordDigest(context, u"admin", out));
  EXPECT_EQ(out[0], u'x');
}

}  // namespace
}  // namespace kestrum
