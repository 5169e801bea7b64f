// Decoding shell output that arrives in arbitrary pieces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/pty.hpp"

namespace {

using mivo::terminal::Utf8Decoder;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Every piece, then the end of the stream.
std::string decode_all(const std::vector<std::string>& pieces) {
  Utf8Decoder decoder;
  std::string out;
  for (const auto& piece : pieces) out += decoder.decode(piece);
  return out + decoder.finish();
}

TEST(Utf8Decoder, JoinsSplitCharactersAndReplacesInvalidBytes) {
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"ab\xC3", "\xA9" "cd"}, "ab\xC3\xA9" "cd"},                      // two-byte split
      {{"\xE2", "\x82", "\xAC!"}, "\xE2\x82\xAC!"},                       // three bytes in three reads
      {{"\xF0\x9F", "\x98\x80"}, "\xF0\x9F\x98\x80"},                     // four-byte split in the middle
      {{"a\xFF" "b"}, "a" + R + "b"},                                       // never valid
      {{"\xC3" "x"}, R + "x"},                                              // lead byte without its continuation
      {{"\xE2\x82", "x"}, R + "x"},                                         // truncated prefix, one replacement
      {{"\xED\xA0\x80"}, R + R + R},                                        // surrogate: lead then two strays
      {{"\xC0\xAF"}, R + R},                                                // overlong
      {{"\xF4\x90\x80\x80"}, R + R + R + R},                                // above U+10FFFF
      {{"\x80" "abc"}, R + "abc"},                                          // stray continuation
      {{"tail\xC3"}, "tail" + R},                                           // cut short by the end
      {{"\xF0\x9F", "\x98"}, R},                                            // one replacement for the prefix
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.pieces), c.expected) << ::testing::PrintToString(c.pieces);
}

TEST(Utf8Decoder, CountsCodeUnitsAsThePageDoes) {
  EXPECT_EQ(mivo::terminal::utf16_length("ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 6u);  // a b é € and a pair
}

}  // namespace
