/*
 * Checks that a queue keyed by sequence numbers from 0 hands out an item only after all earlier
 * ones, and that `holding` tells whether items are still stuck behind a gap.
 */
#include "support/in_order.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelp {
namespace {

std::vector<std::string> drain(InOrder<std::string>& queue) {
  std::vector<std::string> out;
  while (auto item = queue.next()) out.push_back(*item);
  return out;
}

TEST(InOrder, ReleasesItemsInSequenceWhateverTheArrivalOrder) {
  InOrder<std::string> queue;
  queue.put(2, "two");
  EXPECT_TRUE(drain(queue).empty());
  queue.put(0, "zero");
  EXPECT_EQ(drain(queue), std::vector<std::string>{"zero"});
  EXPECT_TRUE(queue.holding());
  queue.put(1, "one");
  // Item 1 closes the gap, so one drain releases it and then item 2, held since the start.
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(queue.holding());
}

TEST(InOrder, AGapKeepsLaterItemsHeld) {
  InOrder<int> queue;
  queue.put(1, 1);
  queue.put(3, 3);
  EXPECT_FALSE(queue.next().has_value());
  EXPECT_TRUE(queue.holding());  // a writer ending now has lost item 0
}

}  // namespace
}  // namespace kelp
