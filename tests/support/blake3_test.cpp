#include "support/blake3.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/testing.hpp"

namespace kelp {
namespace {

TEST(Blake3Each, GivesEachMessageItsOwnDigest) {
  const ByteVector data = testing::random_bytes(1 << 20, 41);
  // Runs of 4096-byte messages longer and shorter than a pass over the vector
  // lanes, between messages of other lengths, some of them equal.
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
  };
  const std::vector<std::size_t> many_blocks(37, 4096);
  const Case cases[] = {
      {"none", {}},
      {"one block", {4096}},
      {"many blocks", many_blocks},
      {"mixed", {0, 4096, 1, 4095, 4096, 4097, 1024, 8192, 4096, 4096, 3000, 4096}},
      {"no block", {0, 1, 1023, 1024, 1025, 4095, 4097, 65536}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> messages;
    std::size_t at = 0;
    for (const std::size_t length : c.lengths) {
      messages.push_back(Bytes(data).subspan(at % (data.size() - length), length));
      at += 4096 + 17;  // starts that are not aligned
    }
    messages.push_back(messages.empty() ? Bytes() : messages.front());  // a repeat
    std::vector<Digest> digests(messages.size());
    blake3_each(messages, digests);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(digests[i], blake3(messages[i])) << c.name << " message " << i << " of " << messages[i].size();
    }
  }
}

}  // namespace
}  // namespace kelp
