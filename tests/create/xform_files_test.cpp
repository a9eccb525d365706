#include "create/xform_files.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelp::create {
namespace {

xform::XformResult stream_of(std::size_t size, std::vector<xform::StreamSegment> segments) {
  return {.bytes = ByteVector(size), .segments = std::move(segments)};
}

TEST(ContentSpans, GapsAndSegmentsCoverTheStreamInOrder) {
  struct Case {
    std::size_t size;
    std::vector<xform::StreamSegment> segments;
    std::vector<ContentSpan> spans;
  };
  const Case cases[] = {
      {0, {}, {}},
      {100, {}, {{0, 100}}},
      {100, {{0, 100}}, {{0, 100}}},
      {100, {{10, 40}, {40, 90}}, {{0, 10}, {10, 40}, {40, 90}, {90, 100}}},
      // An empty segment cuts the gap around it in two.
      {100, {{50, 50}}, {{0, 50}, {50, 100}}},
  };
  for (const Case& c : cases) {
    const auto spans = content_spans(stream_of(c.size, c.segments));
    ASSERT_TRUE(spans);
    EXPECT_EQ(*spans, c.spans) << c.size << " bytes, " << c.segments.size() << " segments";
  }
}

TEST(ContentSpans, SegmentsOutOfOrderOrOutsideTheStreamAreRefused) {
  const std::vector<xform::StreamSegment> bad[] = {
      {{10, 40}, {30, 50}},  // overlapping
      {{40, 50}, {10, 20}},  // out of order
      {{30, 20}},            // ends before it starts
      {{90, 101}},           // past the end
  };
  for (const auto& segments : bad) {
    const auto spans = content_spans(stream_of(100, segments));
    ASSERT_FALSE(spans) << segments.front().start;
    EXPECT_EQ(spans.error().message(), "bad stream segments");
  }
}

}  // namespace
}  // namespace kelp::create
