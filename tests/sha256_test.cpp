#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

using namespace zererir;

namespace {

struct KnownAnswer {
  std::string input;
  std::string digest;
};

// The published test vectors of SHA-256, and the empty input.
const KnownAnswer KNOWN_ANSWERS[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
     "opqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, KnownAnswers) {
  for (const KnownAnswer& known : KNOWN_ANSWERS) {
    SCOPED_TRACE(known.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(known.input), known.digest);
  }
  EXPECT_EQ(sha256_hex(""), EMPTY_SHA256);
}

TEST(Sha256Test, StreamedPiecesEqualOneUpdate) {
  // Pieces of every length from 1 to 70 cross the 64-byte block boundary at every offset;
  // asking for the digest along the way must not end the stream.
  const std::string input = KNOWN_ANSWERS[3].input + std::string(300, 'x');
  for (std::size_t piece = 1; piece <= 70; ++piece) {
    SCOPED_TRACE(piece);
    Sha256 digest;
    for (std::size_t start = 0; start < input.size(); start += piece) {
      digest.update(std::string_view(input).substr(start, piece));
      EXPECT_EQ(digest.hex(), sha256_hex(input.substr(0, start + piece)));
    }
    EXPECT_EQ(digest.hex(), sha256_hex(input));
  }
  Sha256 nothing;
  EXPECT_EQ(nothing.hex(), EMPTY_SHA256);
}

}  // namespace
