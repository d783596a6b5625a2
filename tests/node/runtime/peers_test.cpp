// Reading what peers send: the status fields a pass relies on.
#include <gtest/gtest.h>

#include "node/runtime/peers.h"

namespace z1::testing {
namespace {

TEST(PeerStatus, ReadsTheThreeCounts) {
  auto s = parse_peer_status(R"({"height":7,"evidence":2,"commit_sigs":3,"other":"x"})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->height, 7u);
  EXPECT_EQ(s->evidence, 2u);
  EXPECT_EQ(s->commit_sigs, 3u);
  auto top = parse_peer_status(R"({"height":18446744073709551615,"evidence":0,"commit_sigs":0})");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->height, UINT64_MAX);
}

// A float beyond 64 bits was converted with undefined behaviour, and a
// negative number or a fraction was silently turned into some count.
TEST(PeerStatus, RefusesWhatIsNotAWholeCount) {
  for (const char* body : {R"({"height":2.8888888888888888e30,"evidence":0,"commit_sigs":0})",
                           R"({"height":18446744073709551616,"evidence":0,"commit_sigs":0})",
                           R"({"height":1,"evidence":-1,"commit_sigs":0})",
                           R"({"height":1,"evidence":0,"commit_sigs":1.5})"}) {
    auto s = parse_peer_status(body);
    ASSERT_FALSE(s.ok()) << body;
    EXPECT_NE(s.error().find("must be an unsigned integer"), std::string::npos) << s.error();
  }
  EXPECT_FALSE(parse_peer_status(R"({"height":"1","evidence":0,"commit_sigs":0})").ok());
  EXPECT_FALSE(parse_peer_status(R"([1,2,3])").ok());
  EXPECT_FALSE(parse_peer_status("{").ok());
}

}  // namespace
}  // namespace z1::testing
