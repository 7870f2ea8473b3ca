// The shared frame assembler on both windows: the tester's 12 bytes (up to 8
// payload bytes) and the agent's 16 (up to 12). A table of byte streams with
// the frames and overflows each must produce, then random streams against
// the plain restatement of the rules in frameModel.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "frameModel.h"

using Bytes = std::vector<uint8_t>;

static std::string hex(const Bytes &b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  return s;
}

// Found by the test framework next to FrameOutcome, for readable failures.
void PrintTo(const FrameOutcome &o, std::ostream *os) {
  *os << (o.overflow ? std::string("overflow") : "{" + hex(o.payload) + "}");
}

namespace {

FrameOutcome payload(Bytes p) { return {false, std::move(p)}; }
const FrameOutcome kOverflow = {true, {}};

// A frame around a payload.
Bytes frame(const Bytes &p) {
  Bytes f = {0xA5, 0x5A};
  f.insert(f.end(), p.begin(), p.end());
  f.push_back(0xB6);
  f.push_back(0x6B);
  return f;
}

// n payload bytes 01, 02, ...: none of them can form an end pair.
Bytes counting(size_t n) {
  Bytes p;
  for (size_t i = 1; i <= n; i++) {
    p.push_back(uint8_t(i));
  }
  return p;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

struct FrameCase {
  const char *name;
  uint8_t window;
  // Fed one after another into the same reader: a gap between chunks is a
  // pause on the line, which the assembler must not notice.
  std::vector<Bytes> chunks;
  std::vector<FrameOutcome> want;
};

std::vector<FrameCase> frameCases() {
  std::vector<FrameCase> cases;
  for (uint8_t w : {12, 16}) {
    const std::string win = std::to_string(w);
    auto add = [&](const char *name, std::vector<Bytes> chunks, std::vector<FrameOutcome> want) {
      cases.push_back({name, w, std::move(chunks), std::move(want)});
    };
    add("EmptyPayload", {{0xA5, 0x5A, 0xB6, 0x6B}}, {payload({})});
    add("SecondA5DoesNotCompleteTheStart", {{0xA5, 0xA5, 0x5A, 0x02, 0xB6, 0x6B}}, {});
    add("NoiseAndLoneA5BeforeAStartAreSkipped",
        {{0x00, 0xFF, 0x5A, 0xB6, 0x6B, 0xA5, 0x00, 0xA5, 0x5A, 0x02, 0xB6, 0x6B}}, {payload({0x02})});
    add("PayloadEndingInB6", {{0xA5, 0x5A, 0x04, 0xB6, 0xB6, 0x6B}}, {payload({0x04, 0xB6})});
    add("LoneB6InsidePayload", {{0xA5, 0x5A, 0xB6, 0x01, 0xB6, 0x6B}}, {payload({0xB6, 0x01})});
    add("6BRightAfterTheStartIsPayload", {{0xA5, 0x5A, 0x6B, 0xB6, 0x6B}}, {payload({0x6B})});
    add("StartPairInsidePayloadIsPayload", {{0xA5, 0x5A, 0x01, 0xA5, 0x5A, 0x02, 0xB6, 0x6B}},
        {payload({0x01, 0xA5, 0x5A, 0x02})});
    add("FrameSplitByAPauseAbsorbsTheNextFrame", {{0xA5, 0x5A, 0x02}, {0xA5, 0x5A, 0x02, 0xB6, 0x6B}},
        {payload({0x02, 0xA5, 0x5A, 0x02})});
    add("TrailingBytesAfterAFrameAreDropped", {{0xA5, 0x5A, 0x03, 0xB6, 0x6B, 0x01, 0xB6, 0x6B}},
        {payload({0x03})});
    add("BackToBackFrames", {cat({frame({0x01}), frame({}), frame({0x0A, 0x01})})},
        {payload({0x01}), payload({}), payload({0x0A, 0x01})});
    add("OneByteAtATime", {{0xA5}, {0x5A}, {0x07}, {0xB6}, {0x6B}}, {payload({0x07})});
  }
  // Largest frame of each window, and one byte more.
  cases.push_back({"EightPayloadBytesFitTheTester", 12, {frame(counting(8))}, {payload(counting(8))}});
  cases.push_back({"NinePayloadBytesOverflowTheTester", 12, {frame(counting(9))}, {kOverflow}});
  // The twelfth byte fills the window; the thirteenth is the first byte of
  // the next hunt, here a frame's start.
  cases.push_back({"ThirteenthByteAfterOverflowCanStartAFrame",
                   12,
                   {cat({{0xA5, 0x5A}, counting(10), frame({0x07})})},
                   {kOverflow, payload({0x07})}});
  cases.push_back({"TwelvePayloadBytesFitTheAgent", 16, {frame(counting(12))}, {payload(counting(12))}});
  cases.push_back({"ThirteenPayloadBytesOverflowTheAgent", 16, {frame(counting(13))}, {kOverflow}});
  cases.push_back({"SixteenthByteOverflowsThenNextFrameIsRead",
                   16,
                   {cat({{0xA5, 0x5A}, counting(14), frame({0x02})})},
                   {kOverflow, payload({0x02})}});
  cases.push_back({"TesterSizedFrameLimitIsNotTheAgents", 12, {frame(counting(12))}, {kOverflow}});
  // An overflowed window restarts the hunt cleanly more than once.
  cases.push_back({"RepeatedOverflows",
                   12,
                   {cat({frame(counting(10)), frame(counting(10)), frame({0x05})})},
                   {kOverflow, kOverflow, payload({0x05})}});
  return cases;
}

void PrintTo(const FrameCase &c, std::ostream *os) {
  *os << c.name << " on a " << int(c.window) << "-byte window";
}

class FrameTable : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, YieldsTheExpectedFrames) {
  const FrameCase &c = GetParam();
  FrameReader reader(c.window);
  std::vector<FrameOutcome> got;
  for (const Bytes &chunk : c.chunks) {
    reader.feed(chunk.data(), chunk.size(), &got);
  }
  EXPECT_FALSE(reader.brokenPromise);
  EXPECT_EQ(got, c.want);
  // The table itself is checked against the restatement of the rules, so a
  // wrong expectation cannot slip in on both sides.
  Bytes all;
  for (const Bytes &chunk : c.chunks) {
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(referenceFrames(all, c.window), c.want);
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameTable, testing::ValuesIn(frameCases()),
                         [](const testing::TestParamInfo<FrameCase> &info) {
                           return std::string(info.param.name) + "_w" + std::to_string(info.param.window);
                         });

// Random streams, biased toward the framing bytes so that starts, ends,
// overflows and broken pairs all occur often. Fixed seed: a failure
// reproduces, and the stream is printed.
Bytes randomStream(std::mt19937 &rng) {
  static const uint8_t kSpecial[] = {0xA5, 0x5A, 0xB6, 0x6B};
  std::uniform_int_distribution<int> len(0, 80);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> payloadLen(0, 15);
  Bytes s;
  int n = len(rng);
  while (int(s.size()) < n) {
    int k = pick(rng);
    if (k < 4) {
      s.push_back(kSpecial[k]);
    } else if (k < 7) {
      s.push_back(uint8_t(any(rng)));
    } else {
      // A well-formed frame, with a payload that may exceed either window.
      Bytes p;
      for (int i = payloadLen(rng); i > 0; i--) {
        p.push_back(uint8_t(any(rng)));
      }
      Bytes f = frame(p);
      s.insert(s.end(), f.begin(), f.end());
    }
  }
  return s;
}

TEST(FrameProperty, RandomStreamsMatchTheRules) {
  std::mt19937 rng(20241218);
  int frames = 0;
  int overflows = 0;
  for (int iter = 0; iter < 20000; iter++) {
    const Bytes s = randomStream(rng);
    for (uint8_t w : {12, 16}) {
      FrameReader reader(w);
      std::vector<FrameOutcome> got;
      // Feed in two pieces at a random split: state must carry across calls.
      size_t split = s.empty() ? 0 : rng() % (s.size() + 1);
      reader.feed(s.data(), split, &got);
      reader.feed(s.data() + split, s.size() - split, &got);
      ASSERT_FALSE(reader.brokenPromise) << "window " << int(w) << " stream " << hex(s);
      ASSERT_EQ(got, referenceFrames(s, w)) << "window " << int(w) << " stream " << hex(s);
      for (const FrameOutcome &o : got) {
        (o.overflow ? overflows : frames)++;
      }
    }
  }
  // The generator must actually reach both outcomes, or the property says
  // little.
  EXPECT_GT(frames, 10000);
  EXPECT_GT(overflows, 1000);
}

}  // namespace
