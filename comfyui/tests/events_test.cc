/*
 * Checks how ComfyUI's messages turn into a ComfyEvent by two routes that must agree.
 * comfy_event_from_value reads a parsed tree and accepts an object with "type" and "data" or an
 * array with the same parts in order. comfy_event_from_text reads the text in one pass and gives
 * nothing when the caller has to parse instead. Most tests go through the tree by way of read(),
 * and the long table near the end holds the two routes against each other. No server takes part.
 */
#include <gtest/gtest.h>

#include "qiro/comfyui/events.h"
#include "qiro/json/reader.h"

namespace qiro::comfyui {
namespace {

// For texts that are valid JSON only: a parse failure fails the test here, so a refusal the caller
// sees comes from the event reader. The default value merely lets the function return.
json::Result<ComfyEvent> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return comfy_event_from_value(v ? std::move(*v) : json::Value());
}

TEST(ComfyEvents, EveryKindInBothWireForms) {
  struct Case {
    std::string_view type;
    std::string_view data;
    // Position of the event's type in the ComfyEvent variant. Reordering the alternatives there
    // means renumbering this table.
    size_t index;
  } cases[] = {
      {"status", R"({"status":{"exec_info":{"queue_remaining":1}}})", 0},
      {"progress", R"({"value":1,"max":2})", 1},
      {"progress_state", R"({"prompt_id":"p","nodes":{"3":{"value":1}}})", 2},
      {"executed", R"({"node":"9","prompt_id":"p","output":{}})", 3},
      {"executing", R"({"node":null,"prompt_id":"p"})", 4},
      {"execution_start", R"({"prompt_id":"p","timestamp":9})", 5},
      {"execution_error",
       R"({"prompt_id":"p","node_id":"3","node_type":"K","executed":[],"exception_message":"m","exception_type":"E",)"
       R"("traceback":[],"current_inputs":{},"current_outputs":{}})",
       6},
      {"execution_cached", R"({"nodes":["1"],"prompt_id":"p","timestamp":9})", 7},
      {"execution_interrupted", R"({"prompt_id":"p","node_id":"3","node_type":"K","executed":[]})", 8},
      {"execution_success", R"({"prompt_id":"p"})", 9},
  };
  for (const auto& c : cases) {
    // The members after "data" belong to no event here and must be ignored, even though "node" is
    // also the name of a field inside some data.
    std::string object = std::string(R"({"type":")") + std::string(c.type) + R"(","data":)" + std::string(c.data) +
                         R"(,"timestamp":1,"node":"x"})";
    auto e = read(object);
    ASSERT_TRUE(e) << object << " " << e.error().message;
    EXPECT_EQ(e->index(), c.index) << object;
    // The array form needs each field in its place. A status has a second one, sid, so it takes a
    // trailing null; the other types hold their data alone.
    std::string array = std::string(R"([")") + std::string(c.type) + R"(",)" + std::string(c.data) +
                        (c.index == 0 ? ",null]" : "]");
    auto a = read(array);
    ASSERT_TRUE(a) << array << " " << a.error().message;
    EXPECT_EQ(a->index(), c.index) << array;
  }
}

TEST(ComfyEvents, StatusSid) {
  const std::string data = R"("data":{"status":{"exec_info":{"queue_remaining":0}}})";
  auto with = read(R"({"type":"status",)" + data + R"(,"sid":"abc"})");
  ASSERT_TRUE(with);
  EXPECT_EQ(std::get<StatusEvent>(*with).sid, "abc");
  // An absent sid and a null one both read as no sid.
  for (std::string text : {R"({"type":"status",)" + data + "}", R"({"type":"status",)" + data + R"(,"sid":null})"}) {
    auto e = read(text);
    ASSERT_TRUE(e) << text;
    EXPECT_FALSE(std::get<StatusEvent>(*e).sid);
  }
  // A sid of the wrong type spoils a status, yet the same member on a progress event is just an
  // unknown one and is skipped.
  EXPECT_FALSE(read(R"({"type":"status",)" + data + R"(,"sid":5})"));
  EXPECT_TRUE(read(R"({"type":"progress","data":{"value":1,"max":2},"sid":5})"));
  EXPECT_EQ(comfy_event_debug(*with),
            R"(Status(data: StatusEventData { status: StatusEventStatus { exec_info: ExecInfo { queue_remaining: 0 } } }, sid: Some("abc")))");
}

TEST(ComfyEvents, Refusals) {
  // The type must match exactly, so a capital letter or a trailing blank is enough to refuse it,
  // and an unknown type is an error and not an empty event. The arrays fail on their length: the
  // status lacks its place for sid, one progress has an item too many and the other has no data.
  for (std::string_view text : {
           R"({"data":{"value":1,"max":2}})",
           R"({"type":"progress"})",
           R"({"type":"progress","data":null})",
           R"({"type":"progress","data":3})",
           R"({"type":"progress","data":"x"})",
           R"({"type":"crystools.monitor","data":{}})",
           R"({"type":"Progress","data":{"value":1,"max":2}})",
           R"({"type":"progress ","data":{"value":1,"max":2}})",
           R"({"type":7,"data":{}})",
           R"({"type":null,"data":{}})",
           R"("progress")", "42", "true", "null", "[]",
           R"(["status",{"status":{"exec_info":{"queue_remaining":0}}}])",
           R"(["progress",{"value":1,"max":2},3])",
           R"(["progress"])",
       }) {
    EXPECT_FALSE(read(text)) << text;
  }
}

TEST(ComfyEvents, RepeatedTypeUsesTheLast) {
  // The data fits progress but not status, so reading by the first type would fail instead of
  // giving a wrong event.
  auto e = read(R"({"type":"status","type":"progress","data":{"value":4,"max":5}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<ProgressEvent>(*e).data.value, 4u);
}

// The one-pass reader of a message's text either gives nothing (the caller
// then parses) or exactly what the parsed tree reads as. The usual shapes
// must take the one-pass road; the rest must leave it to the parse, which
// keeps the last of repeated members and refuses deep nesting.
TEST(ComfyEvents, OnePassReadAgreesWithTheParsedTree) {
  // The 130 nested arrays sit in a member that progress does not use. The parser refuses such
  // depth, as checked after the loop, so the one-pass reader may not skip over them and accept the
  // message.
  const std::string deep_inside = R"({"type":"progress","data":{"value":1,"max":2,"x":)" + std::string(130, '[') +
                                  std::string(130, ']') + "}}";
  struct Case {
    std::string text;
    // False does not mean the message is bad. An array, or data placed before its type, is valid
    // but needs the tree, while a negative value or a cut-off text is left for the parse route to
    // refuse.
    bool one_pass;  // read without a tree
  } cases[] = {
      {R"({"type":"progress","data":{"value":3,"max":20}})", true},
      {R"( { "type" : "progress" , "data" : { "value" : 3 , "max" : 20 , "prompt_id" : "p" , "node" : "3" } } )", true},
      {R"({"type":"progress","data":{"value":3,"max":20,"extra":{"a":[1,2]}},"timestamp":1.5,"node":null})", true},
      {R"({"typ\u0065":"progress","data":{"value":3,"max":20}})", true},
      {R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":2}}},"sid":"a\"b"})", true},
      {R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":2}}},"sid":null})", true},
      {R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":2}}}})", true},
      {R"({"type":"progress","data":{"value":1,"max":2},"sid":5})", true},
      {R"({"type":"executing","data":{"node":null,"display_node":"3","prompt_id":"p"}})", true},
      {R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":{"images":[{"name":"a.png","subfolder":"","type":"temp"}],"gifs":[1]}}})",
       true},
      {R"({"type":"execution_error","data":{"prompt_id":"p","node_id":"3","node_type":"K","executed":["1"],"exception_message":"m","exception_type":"E","traceback":["t"],"current_inputs":{"a":[1]},"current_outputs":{}}})",
       true},
      {R"({"type":"execution_success","data":{"prompt_id":"p","timestamp":1}})", true},
      {R"({"type":"progress","data":{"value":1,"max":2}}  )", true},
      // Left to the parse.
      {R"(["progress",{"value":1,"max":2}])", false},
      {R"({"data":{"value":1,"max":2},"type":"progress"})", false},
      {R"({"type":"progress","data":{"value":1,"max":2},"data":{"value":5,"max":6}})", false},
      {R"({"type":"status","type":"progress","data":{"value":4,"max":5}})", false},
      {R"({"type":"progress","data":{"value":1,"value":2,"max":3}})", false},
      {R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":2}}},"sid":"a","sid":"b"})", false},
      {R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":{"images":[{"name":"a","filename":"b","subfolder":"","type":"temp"}]}}})",
       false},
      {R"({"type":"progress","data":{"value":1,"max":2},"extra":{"a":1}})", false},
      {R"({"type":"crystools.monitor","data":{}})", false},
      {R"({"type":"progress","data":{"value":-1,"max":2}})", false},
      {R"({"type":"progress"})", false},
      {R"({"type":"progress","data":{"value":1,"max":2}} x)", false},
      {R"({"type":"progress","data":{"value":1,"max":2})", false},
      {R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":2}}},"sid":5})", false},
      {deep_inside, false},
      {"42", false},
  };
  for (const auto& c : cases) {
    // Checked in both directions: a usual shape that falls back to the parse fails the test just
    // as an odd one that slips through does.
    auto one_pass = comfy_event_from_text(c.text);
    EXPECT_EQ(one_pass.has_value(), c.one_pass) << c.text;
    // With no one-pass event there is nothing to compare.
    if (!one_pass) continue;
    auto tree = json::parse(c.text);
    ASSERT_TRUE(tree) << c.text;
    auto read = comfy_event_from_value(*tree);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    // The debug text stands for the whole event, so a difference in one field it prints shows up,
    // not only one in the type.
    EXPECT_EQ(comfy_event_debug(*one_pass), comfy_event_debug(*read)) << c.text;
  }
  // What the parse makes of the texts left to it.
  EXPECT_FALSE(json::parse(deep_inside));
  // The later "data" replaces the earlier one as a whole, giving 5 and not 1. The one-pass reader
  // would have met the first before knowing of the second, which is why repeats are left to the
  // parse.
  EXPECT_EQ(std::get<ProgressEvent>(*read(R"({"type":"progress","data":{"value":1,"max":2},"data":{"value":5,"max":6}})"))
                .data.value,
            5u);
  // The same rule one level down: of the values 1 and 2 the last one counts.
  EXPECT_EQ(std::get<ProgressEvent>(*read(R"({"type":"progress","data":{"value":1,"value":2,"max":3}})")).data.value, 2u);
}

}  // namespace
}  // namespace qiro::comfyui
