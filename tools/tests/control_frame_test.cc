/*
 * Checks how a payload is told apart from an event and read as a control frame, and how a refusal
 * is worded for the user. One table drives both: each payload goes through read_control_frame, and
 * where a refusal text is given, the resulting frame goes on to refusal_text. The tap relies on
 * the nullopt cases, since it handles such payloads as events.
 */
#include "tap/control_frame.h"

#include <gtest/gtest.h>

namespace kestrelix::tools {
namespace {

TEST(ReadControlFrame, Cases) {
  struct Case {
    std::string_view name, payload;
    std::optional<ControlFrame> want;  // nullopt: the payload is not a control frame
    std::string_view refusal = "";     // refusal_text of the frame, for refusals
  };
  // A payload is a control frame when it is a complete JSON object with a text member "control" at
  // its top level; the last five cases each miss part of that. Unknown kinds still count as
  // control frames. Members may come in a different order and with spaces between them. A member
  // of the wrong type or out of range does not reject the frame: "missed":"many" and "request":-1
  // leave those fields at their defaults.
  const Case kCases[] = {
      {"accepted", R"({"control":"accepted","request":1})",
       ControlFrame{.control = "accepted", .request = 1}},
      {"refused with a member",
       R"({"control":"refused","request":2,"reason":"invalid_type","member":"dids","message":"`dids` must be an array of strings"})",
       ControlFrame{.control = "refused",
                    .request = 2,
                    .reason = "invalid_type",
                    .member = "dids",
                    .message = "`dids` must be an array of strings"},
       "request 2 refused: invalid_type (member dids): `dids` must be an array of strings"},
      {"refused without a member or a request number",
       R"({"message":"too many subscribers","reason":"too_many_subscribers","control":"refused"})",
       ControlFrame{.control = "refused",
                    .reason = "too_many_subscribers",
                    .message = "too many subscribers"},
       "request refused: too_many_subscribers: too many subscribers"},
      {"refused with nothing said", R"({"control":"refused"})", ControlFrame{.control = "refused"},
       "request refused: no reason given"},
      {"escaped message",
       R"({"control":"refused","request":1,"reason":"invalid_value","member":"kinds","message":"\"post\" is not a kind"})",
       ControlFrame{.control = "refused",
                    .request = 1,
                    .reason = "invalid_value",
                    .member = "kinds",
                    .message = "\"post\" is not a kind"},
       "request 1 refused: invalid_value (member kinds): \"post\" is not a kind"},
      {"lagged", R"( {"control" : "lagged", "missed" : 120} )",
       ControlFrame{.control = "lagged", .missed = 120}},
      {"gap", R"({"control":"gap","after_us":0,"before_us":1734489600123456})",
       ControlFrame{.control = "gap", .after_us = 0, .before_us = 1734489600123456}},
      {"a gap with times out of range",
       R"({"control":"gap","after_us":-1,"before_us":9223372036854775808})",
       ControlFrame{.control = "gap", .after_us = -1}},
      {"a newer notice", R"({"control":"paused","until":5})", ControlFrame{.control = "paused"}},
      {"wrong types fall back", R"({"control":"lagged","missed":"many","request":-1})",
       ControlFrame{.control = "lagged"}},
      {"an event", R"({"did":"did:example:a","time_us":1,"kind":"identity","identity":{}})",
       std::nullopt},
      {"control nested in an event",
       R"({"did":"did:example:a","kind":"commit","commit":{"record":{"control":"accepted"}}})",
       std::nullopt},
      {"control that is not text", R"({"control":1})", std::nullopt},
      {"not an object", R"(["control","accepted"])", std::nullopt},
      {"not JSON", R"({"control":"accepted")", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<ControlFrame> got = read_control_frame(c.payload);
    // Stops the test on a mismatch, so that past the next line both optionals hold a frame and can
    // be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->control, c.want->control);
    EXPECT_EQ(got->request, c.want->request);
    EXPECT_EQ(got->reason, c.want->reason);
    EXPECT_EQ(got->member, c.want->member);
    EXPECT_EQ(got->message, c.want->message);
    EXPECT_EQ(got->missed, c.want->missed);
    // An empty text means the case is not a refusal. The wording leaves out what the frame lacks:
    // with no request number it starts "request refused", and with no reason or message it ends
    // "no reason given".
    if (!c.refusal.empty()) {
      EXPECT_EQ(refusal_text(*got), c.refusal);
    }
  }
}

}  // namespace
}  // namespace kestrelix::tools
