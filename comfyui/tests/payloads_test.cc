/*
 * Checks how JSON text becomes typed ComfyUI event records. The text goes through the JSON parser,
 * and read_payload then turns the value into a record or yields nothing, so a rejected payload
 * shows up as an empty result. Tables of accepted and rejected texts pin down which fields are
 * required, which may be absent or null, and which spellings are tolerated. Other checks look at
 * the values that were read, the debug text and the query built from a file record. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "qiro/comfyui/events.h"
#include "qiro/comfyui/payloads.h"
#include "qiro/json/reader.h"
#include "qiro/json/writer.h"

namespace qiro::comfyui {
namespace {

// Text that is not JSON records a non-fatal failure and gives a default value, so the calling test
// carries on and may report further mismatches caused by it.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

template <typename R>
bool reads(std::string_view text) {
  return read_payload<R>(parse(text)).has_value();
}

TEST(ComfyPayloads, ProgressIntegersAreStrict) {
  // Numbers must be written as non-negative integers: 3.0, -1 and "3" are all refused. A record
  // may also come as an array of its fields in order, but only with the exact count, so [3,4]
  // reads while [3] and [3,4,5] do not.
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {R"({"value":0,"max":18446744073709551615})", true},
      {R"({"value":3.0,"max":4})", false},
      {R"({"value":-1,"max":4})", false},
      {R"({"value":"3","max":4})", false},
      {R"({"value":3})", false},
      {R"({"value":3,"max":4,"extra":{"x":[1]}})", true},
      {R"([3,4])", true},
      {R"([3])", false},
      {R"([3,4,5])", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads<ProgressEventData>(c.text), c.ok) << c.text;
  auto p = read_payload<ProgressEventData>(parse(R"({"value":0,"max":18446744073709551615})"));
  ASSERT_TRUE(p);
  // This maximum is 2^64-1, which a double cannot hold exactly, so a detour through floating point
  // would show here.
  EXPECT_EQ(p->max, 18446744073709551615ull);
}

TEST(ComfyPayloads, ExecutingOptionalNodes) {
  auto a = read_payload<ExecutingEventData>(parse(R"({"node":null,"display_node":null,"prompt_id":"p"})"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->node);
  EXPECT_FALSE(a->display_node);
  auto b = read_payload<ExecutingEventData>(parse(R"({"prompt_id":"p"})"));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->node);
  // Fails for the missing prompt_id; the same node reads below once the id is added.
  EXPECT_FALSE(reads<ExecutingEventData>(R"({"node":"3"})"));
  auto c = read_payload<ExecutingEventData>(parse(R"({"node":"3","prompt_id":"p"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(payload_debug(*c), R"(ExecutingEventData { node: Some("3"), display_node: None, prompt_id: "p" })");
}

TEST(ComfyPayloads, ExecutedOutputKeepsOthersAndImages) {
  auto e = read_payload<ExecutedEventData>(parse(
      R"({"node":"9","prompt_id":"p","output":{"images":[{"filename":"a b.png","subfolder":"","type":"output"},)"
      R"({"name":"t.png","subfolder":"s","type":"temp","extra":1}],"gifs":[1,2],"text":"hi"}})"));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->output);
  ASSERT_TRUE(e->output->images);
  ASSERT_EQ(e->output->images->size(), 2u);
  EXPECT_EQ((*e->output->images)[0].filename, "a b.png");
  EXPECT_EQ((*e->output->images)[1].filename, "t.png");
  EXPECT_EQ((*e->output->images)[1].type, FolderType::kTemp);
  // The two left over are "gifs" and "text"; "images" has its own field and is not repeated here.
  EXPECT_EQ(e->output->others.size(), 2u);
  EXPECT_EQ(e->output->others.at("gifs"), parse("[1,2]"));

  for (std::string_view text : {R"({"node":"9","prompt_id":"p"})", R"({"node":"9","prompt_id":"p","output":null})"}) {
    auto n = read_payload<ExecutedEventData>(parse(text));
    ASSERT_TRUE(n) << text;
    EXPECT_FALSE(n->output);
  }
  // A null "images" still gives an output object, with no images set and no entry among the
  // others.
  auto empty = read_payload<ExecutedEventData>(parse(R"({"node":"9","prompt_id":"p","output":{"images":null}})"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->output->images);
  EXPECT_TRUE(empty->output->others.empty());
  EXPECT_FALSE(reads<ExecutedEventData>(R"({"node":"9","prompt_id":"p","output":[]})"));
}

TEST(ComfyPayloads, FileInfoAliasAndFolderTypes) {
  // "name" stands in for "filename", but giving both is an error. Folder types are case-sensitive,
  // and one may also be written as an object whose single key is the type, with null as its value.
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {R"({"filename":"a","subfolder":"","type":"input"})", true},
      {R"({"name":"a","subfolder":"","type":"output"})", true},
      {R"({"filename":"a","name":"b","subfolder":"","type":"output"})", false},
      {R"({"filename":"a","subfolder":"","type":"Output"})", false},
      {R"({"filename":"a","subfolder":"","type":"other"})", false},
      {R"({"filename":"a","subfolder":"","type":{"temp":null}})", true},
      {R"({"filename":"a","type":"temp"})", false},
      {R"(["a","","temp"])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(reads<FileInfo>(c.text), c.ok) << c.text;
  FileInfo f{"a b.png", "", FolderType::kOutput};
  // The space is encoded as a plus sign, and the empty subfolder keeps its key.
  EXPECT_EQ(net::form_encode_pairs(file_info_query(f)), "filename=a+b.png&subfolder=&type=output");
  EXPECT_EQ(payload_debug(f), R"(FileInfo { filename: "a b.png", subfolder: "", type: Output })");
}

TEST(ComfyPayloads, ErrorAndOtherRecords) {
  const std::string full =
      R"({"prompt_id":"p","node_id":"3","node_type":"KSampler","executed":[],"exception_message":"oom",)"
      R"("exception_type":"RuntimeError","traceback":[],"current_inputs":{},"current_outputs":{"a":[1]}})";
  auto e = read_payload<ExecutionErrorEventData>(parse(full));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->exception_message, "oom");
  EXPECT_TRUE(e->traceback.empty());
  EXPECT_EQ(json::to_text(e->current_outputs), R"({"a":[1]})");
  // A current server sends the ids of the nodes whose outputs it holds; an
  // older one sent an object. Both read, by value and from the text.
  const struct {
    const char* outputs;
    bool ok;
  } held[] = {{R"(["1","3","2"])", true}, {"[]", true}, {"{}", true}, {R"("1")", false}, {"null", false}, {"3", false}};
  for (const auto& h : held) {
    std::string text = full;
    // The 9 is the length of {"a":[1]}, so exactly that value is swapped and the surrounding JSON
    // stays valid.
    text.replace(text.find(R"({"a":[1]})"), 9, h.outputs);
    auto read = read_payload<ExecutionErrorEventData>(parse(text));
    EXPECT_EQ(read.has_value(), h.ok) << h.outputs;
    if (read) {
      EXPECT_EQ(json::to_text(read->current_outputs), h.outputs);
    }
    const std::string message = R"({"type":"execution_error","data":)" + text + "}";
    auto event = comfy_event_from_text(message);
    EXPECT_EQ(event.has_value(), h.ok) << h.outputs;
    if (event) {
      EXPECT_EQ(json::to_text(std::get<ExecutionErrorEvent>(*event).data.current_outputs), h.outputs);
    }
  }
  std::string without_traceback = full;
  // The 15 characters include the trailing comma, so what remains is still valid JSON. An empty
  // traceback reads above, but a missing one does not.
  without_traceback.replace(without_traceback.find(R"("traceback":[],)"), 15, "");
  EXPECT_FALSE(reads<ExecutionErrorEventData>(without_traceback));

  // Unknown keys are ignored at both nested levels, while queue_remaining is required, as the next
  // check shows.
  EXPECT_TRUE(reads<StatusEventData>(R"({"status":{"exec_info":{"queue_remaining":2,"x":1},"y":2}})"));
  EXPECT_FALSE(reads<StatusEventData>(R"({"status":{"exec_info":{}}})"));
  EXPECT_TRUE(reads<ExecutionCachedEventData>(R"({"nodes":[],"prompt_id":"p","timestamp":5})"));
  EXPECT_TRUE(reads<ProgressStateEventData>(R"({"prompt_id":"p","nodes":{}})"));
  EXPECT_TRUE(reads<ExecutionStartEventData>(R"({"prompt_id":"p","timestamp":5})"));
  EXPECT_TRUE(reads<ExecutionInterruptedEventData>(R"({"prompt_id":"p","node_id":"1","node_type":"t","executed":["1"]})"));
  EXPECT_FALSE(reads<ExecutionSuccessEventData>(R"({"prompt_id":7})"));
}

}  // namespace
}  // namespace qiro::comfyui
