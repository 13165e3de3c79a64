#include "web/framing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vekt::web;

// A request's metadata as the parser hands it over, step by step (a step of body bytes between):
// the status of the first refusal, 0 when there is none.
TEST(RequestMetadata, OneLimitForEverythingButTheBodyAndNoFoldedLine) {
  struct Step {
    bool body;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Step> steps;
    unsigned status;
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\n\r\n";  // 28 bytes
  const Case cases[] = {
      {"a head within the limit", 28, {{false, head}}, 0},
      {"a head past it", 27, {{false, head}}, 431},
      {"chunk lines and a trailer within it", 60,
       {{false, head}, {false, "3;a=b\r\n"}, {true, "abc"}, {false, "\r\n0\r\nX-T: 1\r\n\r\n"}}, 0},
      {"chunk lines that together pass it", 40,
       {{false, head}, {false, "1;a=b\r\n"}, {true, "a"}, {false, "\r\n1;a=b\r\n"}, {true, "b"}}, 431},
      {"a field folded within the head", 100, {{false, "GET / HTTP/1.1\r\nX: a\r\n b\r\nHost: t\r\n\r\n"}}, 400},
      {"a field folded with a tab", 100, {{false, "GET / HTTP/1.1\r\nX: a\r\n\tb\r\nHost: t\r\n\r\n"}}, 400},
      {"a fold across two steps", 100, {{false, "GET / HTTP/1.1\r\n"}, {false, " X: a\r\nHost: t\r\n\r\n"}}, 400},
      {"a folded trailer field", 100, {{false, head}, {false, "0\r\nX-T: a\r\n b\r\n\r\n"}}, 400},
      {"blanks inside a value", 100, {{false, "GET / HTTP/1.1\r\nX: a  b\r\nHost: t\r\n\r\n"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestMetadata metadata(c.limit);
    unsigned status = 0;
    for (const Step& step : c.steps) {
      if (step.body) {
        metadata.took_body();
        continue;
      }
      if (auto fault = metadata.took(step.bytes)) {
        status = fault->status();
        break;
      }
    }
    EXPECT_EQ(status, c.status);
  }
}

// Bytes still waiting for their line's end are refused once they fill what the limit leaves:
// the step that ends them could only pass it.
TEST(RequestMetadata, BytesWaitingForALineEndCountAlready) {
  RequestMetadata metadata(40);
  ASSERT_FALSE(metadata.took("POST / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(metadata.left(), 12u);
  EXPECT_FALSE(metadata.waiting(11));
  ASSERT_TRUE(metadata.waiting(12));
  EXPECT_EQ(metadata.waiting(12)->status(), 431u);
}

}  // namespace
