/*
 * Checks EventText, a string type that keeps short texts in place, with lengths on both sides of
 * its kInline limit. The first test takes each sample from texts() through construction, copy,
 * move, writing through a callback and printing. The second assigns each sample to each other one
 * and to itself, 25 pairs in all, and the last compares bytes and length.
 */
#include "kestrelix/decode/event_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kestrelix::decode {
namespace {

// Texts on both sides of the room held in place.
std::vector<std::string> texts() {
  return {"", "did:example:ewvi7nxzyoun6zhxrhs6", std::string(EventText::kInline, 'i'),
          std::string(EventText::kInline + 1, 'h'), std::string(1000, 'l')};
}

TEST(EventText, HoldsItsTextAcrossCopiesAndMoves) {
  for (const std::string& text : texts()) {
    SCOPED_TRACE(text.size());
    const EventText made(text);
    EXPECT_EQ(made, text);
    EXPECT_EQ(made.size(), text.size());
    EXPECT_EQ(made.empty(), text.empty());

    EventText copy(made);
    EXPECT_EQ(copy, text);
    EventText moved(std::move(copy));
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty

    // The callback gets room for text.size() bytes and must fill it; std::string::copy adds no
    // closing NUL.
    const EventText written(text.size(), [&](char* out) { text.copy(out, text.size()); });
    EXPECT_EQ(written, text);

    std::ostringstream printed;
    printed << made;
    EXPECT_EQ(printed.str(), text);
  }
}

TEST(EventText, AssignsBetweenAnySizes) {
  for (const std::string& from : texts()) {
    for (const std::string& to : texts()) {
      SCOPED_TRACE(std::to_string(from.size()) + " -> " + std::to_string(to.size()));
      EventText target(from);
      const EventText source(to);
      target = source;
      EXPECT_EQ(target, to);
      EXPECT_EQ(source, to);

      EventText taken(from);
      EventText giver(to);
      taken = std::move(giver);
      EXPECT_EQ(taken, to);

      EventText self(from);
      // same names the object self, so this copies a text onto itself; an assignment that freed
      // the old bytes before copying would lose them.
      const EventText& same = self;
      self = same;
      EXPECT_EQ(self, from);
    }
  }
}

TEST(EventText, ComparesByItsBytes) {
  const EventText a("app.example.post");
  EXPECT_EQ(a, EventText("app.example.post"));
  EXPECT_EQ(a, std::string("app.example.post"));
  EXPECT_EQ(a, "app.example.post");
  EXPECT_NE(a, "app.example.pos");
  EXPECT_NE(a, "app.example.posts");
  EXPECT_NE(EventText(std::string(100, 'x')), EventText(std::string(99, 'x') + "y"));
  EXPECT_EQ(std::string_view(a), "app.example.post");
}

}  // namespace
}  // namespace kestrelix::decode
