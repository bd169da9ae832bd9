/*
 * Runs the client's event stream against a fake server, once for each transport in the suite. A
 * typical test gives the fake server a script, connects, reads the greeting, queues a prompt, and
 * then checks the items that come out of the receiver one by one. Items are strictly ordered, so a
 * test has to consume the greeting, the queue reports and the start events before it can compare
 * scripted messages. The later tests cover what surrounds the messages: reconnecting, dropping or
 * replacing a receiver, timed-out waits, a reader that outruns its consumer, and a first
 * connection that fails.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_comfy_fixture.h"
#include "qiro/comfyui/stream.h"
#include "qiro/net/testing/fake_comfyui.h"
#include "qiro/runtime/runtime.h"

namespace qiro::comfyui {
namespace {

using net::testing::ComfyStep;
using net::testing::FakeComfyUI;

// Holds the reading helpers that the tests share. They work on one receiver at a time and take
// items out of it, so the order of helper calls in a test must match the order of items on the
// wire.
class ComfyStream : public FakeComfyTransportTest {
 protected:
  std::unique_ptr<ComfyConnection> connect() {
    auto c = runtime_->block_on(comfy_client_connect(runtime_->executor(), fake_->url(), client_options()));
    EXPECT_TRUE(c) << debug_text(c.error());
    return std::move(*c);
  }
  // Blocks until the receiver yields a result. An empty result is recorded as a failure, and an
  // error item is returned so that the caller still has a valid value to inspect.
  ComfyStreamItem next(ComfyEventReceiver& r) {
    auto item = runtime_->block_on(next_stream_item(r));
    EXPECT_TRUE(item);
    return item ? std::move(*item) : ComfyStreamItem(ComfyClientError::set_ws_scheme());
  }
  // After a prompt is queued the server reports its queue, then the
  // prompt's start and the nodes it took from its cache; the script follows.
  void skip_to_start(ComfyEventReceiver& r) {
    // The bound turns an endless run of status events into a failure. On success the cached-nodes
    // event is consumed too, so the next read gives the first scripted item. An ASSERT that fails
    // here returns from this helper only, not from the calling test.
    for (int i = 0; i < 10; ++i) {
      auto item = next(r);
      auto* e = std::get_if<ComfyEvent>(&item);
      if (e && std::holds_alternative<ExecutionStartEvent>(*e)) {
        auto cached = next(r);
        auto* c = std::get_if<ComfyEvent>(&cached);
        ASSERT_TRUE(c && std::holds_alternative<ExecutionCachedEvent>(*c)) << show(cached);
        return;
      }
      ASSERT_TRUE(e && std::holds_alternative<StatusEvent>(*e)) << show(item);
    }
    FAIL() << "no execution_start";
  }
  // The item after the "progress_state" that the server sends ahead of
  // every "progress".
  ComfyStreamItem next_after_state(ComfyEventReceiver& r) {
    auto state = next(r);
    auto* e = std::get_if<ComfyEvent>(&state);
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns an item.
    EXPECT_TRUE(e && std::holds_alternative<ProgressStateEvent>(*e)) << show(state);
    return next(r);
  }
  // Turns an item into the text that the tests compare. An item that is neither an event nor a
  // connection event must hold the error, as std::get throws for any other alternative.
  static std::string show(const ComfyStreamItem& item) {
    if (auto* e = std::get_if<ComfyEvent>(&item)) return comfy_event_debug(*e);
    if (auto* c = std::get_if<ComfyConnectionEvent>(&item)) return "Connection " + debug_text(*c);
    return "Error " + debug_text(std::get<ComfyClientError>(item));
  }
};
INSTANTIATE_TEST_SUITE_P(Transports, ComfyStream, ::testing::Values(Transport::kPlain, Transport::kTls),
                         transport_name);

// A message that cannot be parsed becomes an error item and the stream goes on: the items after
// "not json" and after the too deeply nested text are still read from the same receiver.
TEST_P(ComfyStream, MessagesBecomeItems) {
  // Both texts are balanced arrays and differ only in depth, 127 against 128 levels, so the pair
  // pins the exact nesting limit of the parser.
  std::string deep(127, '[');
  deep += std::string(127, ']');
  std::string too_deep(128, '[');
  too_deep += std::string(128, ']');
  // The binary step gives its length, 4 + 7 = 11 bytes, because its leading zero byte would
  // otherwise end the string. No item is expected for it: the checks below go straight from the
  // progress to the parse error.
  fake_->set_script({
      ComfyStep::text(net::testing::comfy_progress_message(3, 20)),
      ComfyStep::binary(std::string("\0\0\0\1preview", 11)),
      ComfyStep::text("not json"),
      ComfyStep::text(R"({"type":"crystools.monitor","data":{"cpu":1}})"),
      ComfyStep::text("42 \r\n"),
      ComfyStep::text(deep),
      ComfyStep::text(too_deep),
      ComfyStep::text(net::testing::comfy_success_message()),
  });
  auto conn = connect();
  auto& client = conn->client;
  auto& receiver = conn->events;
  auto first = next(receiver);
  ASSERT_EQ(std::get<ComfyEvent>(first).index(), 0u) << show(first);  // the server's greeting
  ASSERT_TRUE(runtime_->block_on(queue_prompt(client, "{}")));
  skip_to_start(receiver);
  const std::string state = show(next(receiver));
  EXPECT_TRUE(state.starts_with(R"(ProgressState(ProgressStateEventData { prompt_id: "prompt-1", nodes: )")) << state;
  // The state repeats the numbers of the scripted progress, 3 of 20, before the progress item
  // itself arrives.
  EXPECT_NE(state.find(R"("max":20,)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("state":"running","value":3})"), std::string::npos) << state;
  EXPECT_EQ(show(next(receiver)), "Progress(ProgressEventData { value: 3, max: 20 })");
  auto not_json = next(receiver);
  ASSERT_TRUE(std::holds_alternative<ComfyClientError>(not_json)) << show(not_json);
  EXPECT_EQ(std::get<ComfyClientError>(not_json).kind, ComfyClientError::Kind::kJson);
  // The object is shown with "data" before "type", although the script sends "type" first, so the
  // expected text must not copy the order of the message.
  EXPECT_EQ(show(next(receiver)), R"(Unknown({"data":{"cpu":1},"type":"crystools.monitor"}))");
  // The blank and the line break after 42 are accepted and do not show up in the item.
  EXPECT_EQ(show(next(receiver)), "Unknown(42)");
  EXPECT_TRUE(show(next(receiver)).starts_with("Unknown([[[")) << "127 levels read";
  EXPECT_TRUE(show(next(receiver)).starts_with("Error Json")) << "128 levels refused";
  // The node has finished before the prompt succeeds.
  const std::string finished = show(next(receiver));
  // The script's last progress was 3 of 20, yet the finished state carries the maximum, 20.
  EXPECT_NE(finished.find(R"("state":"finished","value":20})"), std::string::npos) << finished;
  EXPECT_EQ(show(next(receiver)), R"(ExecutionSuccess(ExecutionSuccessEventData { prompt_id: "prompt-1" }))");
}

TEST_P(ComfyStream, ServerCloseReconnectsWithTheSameClientId) {
  // The wait stands between the close and the second progress so that the second progress goes to
  // the new connection.
  fake_->set_script({
      ComfyStep::text(net::testing::comfy_progress_message(1, 2)),
      ComfyStep::close(),
      ComfyStep::wait_reconnect(std::chrono::seconds(30)),
      ComfyStep::text(net::testing::comfy_progress_message(2, 2)),
  });
  auto conn = connect();
  auto& client = conn->client;
  auto& receiver = conn->events;
  next(receiver);  // greeting
  ASSERT_TRUE(runtime_->block_on(queue_prompt(client, "{}")));
  skip_to_start(receiver);
  EXPECT_EQ(show(next_after_state(receiver)), "Progress(ProgressEventData { value: 1, max: 2 })");
  // The clock starts once the last item before the close has been read. A reader that reconnects
  // at once, without a pause, fails the 900 ms check below.
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(show(next(receiver)), "Connection WSReconnectSuccess");
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, std::chrono::milliseconds(900));
  next(receiver);  // the new connection's greeting
  EXPECT_EQ(show(next_after_state(receiver)), "Progress(ProgressEventData { value: 2, max: 2 })");
  // One id per connection made: the first one and the reconnect. Both must equal the id that the
  // client holds.
  auto ids = fake_->websocket_client_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], client.client_id);
  EXPECT_EQ(ids[1], client.client_id);
}

TEST_P(ComfyStream, ServerDownGivesReconnectErrorsUntilItIsBack) {
  // The port is noted before the stop, because the server must come back at the same address for
  // the reader to find it.
  const auto port = fake_->port();
  auto conn = connect();
  auto& receiver = conn->events;
  next(receiver);
  fake_->stop();
  std::vector<std::string> seen;
  // One other item may come before the reconnect error, so up to two are read.
  for (int i = 0; i < 2; ++i) {
    auto item = next(receiver);
    seen.push_back(show(item));
    if (seen.back().starts_with("Connection WSReconnectError")) break;
  }
  ASSERT_TRUE(seen.back().starts_with("Connection WSReconnectError(WebSocket(")) << seen.back();
  start_server(port);
  std::string last;
  // Further failed attempts may be reported before the server is reachable again, so up to five
  // items are read until the success shows up.
  for (int i = 0; i < 5 && last != "Connection WSReconnectSuccess"; ++i) last = show(next(receiver));
  EXPECT_EQ(last, "Connection WSReconnectSuccess");
}

TEST_P(ComfyStream, DroppingTheReceiverClosesTheConnection) {
  {
    auto conn = connect();
    next(conn->events);
    // Waiting for the open connection first makes the later count of zero mean a close, not a
    // connection that was never counted.
    ASSERT_TRUE(wait_for([&] { return fake_->open_websockets() == 1; }));
  }
  EXPECT_TRUE(wait_for([&] { return fake_->open_websockets() == 0; }));
}

// A receiver assigned over another ends the reader it replaces, as dropping
// it would: the replaced connection closes, the assigned one stays open.
TEST_P(ComfyStream, AssigningOverAReceiverClosesTheConnectionItHeld) {
  fake_->set_script({ComfyStep::text(net::testing::comfy_progress_message(1, 2))});
  auto first = connect();
  auto second = connect();
  next(first->events);
  next(second->events);
  ASSERT_TRUE(wait_for([&] { return fake_->open_websockets() == 2; }));
  // The count must fall from 2 to 1: the connection that first->events held closes, and the one
  // moved in from second stays.
  first->events = std::move(second->events);
  EXPECT_TRUE(wait_for([&] { return fake_->open_websockets() == 1; }));
  // The assigned receiver still reads its own connection.
  ASSERT_TRUE(runtime_->block_on(queue_prompt(second->client, "{}")));
  skip_to_start(first->events);
  EXPECT_EQ(show(next_after_state(first->events)), "Progress(ProgressEventData { value: 1, max: 2 })");
  // This ends the connection that came from second, since its receiver now lives in first.
  first.reset();
  second.reset();
  EXPECT_TRUE(wait_for([&] { return fake_->open_websockets() == 0; }));
}

// A bounded wait that times out must leave the channel as it was: the reader
// still hands over items without waiting for a receiver, and dropping the
// receiver then ends the reader whether the channel is empty, partly filled
// or full.
TEST_P(ComfyStream, DroppingTheReceiverAfterATimedOutWaitClosesTheConnection) {
  // One message leaves the channel partly filled at most, while 300 are meant to fill it. The
  // values run past the maximum of 9, but nothing here reads them.
  for (int messages : {1, 300}) {
    SCOPED_TRACE(messages);
    std::vector<ComfyStep> script;
    for (int i = 0; i < messages; ++i) script.push_back(ComfyStep::text(net::testing::comfy_progress_message(i, 9)));
    fake_->set_script(script);
    {
      auto conn = connect();
      next(conn->events);  // greeting
      // No prompt has been queued yet, so nothing scripted can arrive and the 20 ms wait is
      // expected to run out.
      auto wait = runtime_->block_on(next_stream_item_within(conn->events, std::chrono::milliseconds(20)));
      ASSERT_TRUE(wait.timed_out);
      ASSERT_TRUE(runtime_->block_on(queue_prompt(conn->client, "{}")));
      // Gives the reader time to hand over messages while nobody receives. The connection must
      // still be open afterwards, or the close checked below would prove nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(fake_->open_websockets(), 1);
    }
    EXPECT_TRUE(wait_for([&] { return fake_->open_websockets() == 0; }));
  }
}

// The item that arrives after a wait gave up is not lost: the next wait
// gets it, then the rest in order.
TEST_P(ComfyStream, TimedOutWaitsKeepTheOrder) {
  // The first progress is held back for 150 ms while each wait lasts 5 ms, so several waits time
  // out before it arrives.
  fake_->set_script({ComfyStep::wait(std::chrono::milliseconds(150)),
                     ComfyStep::text(net::testing::comfy_progress_message(1, 2)),
                     ComfyStep::text(net::testing::comfy_progress_message(2, 2))});
  auto conn = connect();
  next(conn->events);  // greeting
  ASSERT_TRUE(runtime_->block_on(queue_prompt(conn->client, "{}")));
  int timeouts = 0;
  std::vector<std::string> seen;
  // The cap of 200 timeouts, about one second of waiting at 5 ms each, ends the loop if the
  // messages never come.
  while (seen.size() < 2 && timeouts < 200) {
    auto wait = runtime_->block_on(next_stream_item_within(conn->events, std::chrono::milliseconds(5)));
    if (wait.timed_out) {
      ++timeouts;
      continue;
    }
    ASSERT_TRUE(wait.item);
    auto* e = std::get_if<ComfyEvent>(&*wait.item);
    // Only the progress items matter for the order, so the events around them are dropped.
    if (e && (std::holds_alternative<StatusEvent>(*e) || std::holds_alternative<ExecutionStartEvent>(*e) ||
              std::holds_alternative<ExecutionCachedEvent>(*e) || std::holds_alternative<ProgressStateEvent>(*e)))
      continue;
    seen.push_back(show(*wait.item));
  }
  // Without at least one timeout the run would not have tested what it is for.
  EXPECT_GT(timeouts, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"Progress(ProgressEventData { value: 1, max: 2 })",
                                            "Progress(ProgressEventData { value: 2, max: 2 })"}));
}

TEST_P(ComfyStream, FullChannelStopsReading) {
  std::vector<ComfyStep> script;
  // A state goes ahead of each progress, so the 300 steps amount to at least 600 messages.
  for (int i = 0; i < 300; ++i) script.push_back(ComfyStep::text(net::testing::comfy_progress_message(i, 300)));
  fake_->set_script(script);
  auto conn = connect();
  auto& client = conn->client;
  auto& receiver = conn->events;
  ASSERT_TRUE(runtime_->block_on(queue_prompt(client, "{}")));
  // Even the greeting is left unread during this pause, so that the reader runs out of room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Everything arrives, in order, although the reader had to wait for room.
  next(receiver);  // greeting
  skip_to_start(receiver);
  for (int i = 0; i < 300; ++i) {
    auto item = next_after_state(receiver);
    auto* p = std::get_if<ProgressEvent>(&std::get<ComfyEvent>(item));
    ASSERT_TRUE(p) << show(item);
    // Values must run from 0 to 299 without a gap, so a lost, repeated or swapped message fails at
    // its first occurrence.
    ASSERT_EQ(p->data.value, static_cast<std::uint64_t>(i));
  }
}

TEST_P(ComfyStream, FirstConnectionFailureStartsNoTask) {
  const std::string address = fake_->url();
  fake_->stop();
  // With the server down from the start, the failure comes back from the connect call itself, not
  // as a reconnect item on a stream.
  auto c = runtime_->block_on(comfy_client_connect(runtime_->executor(), address, client_options()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ComfyClientError::Kind::kWebSocket);
  // An address without a scheme is refused with an error of its own, different from the one for a
  // server that cannot be reached.
  auto scheme = runtime_->block_on(comfy_client_connect(runtime_->executor(), "localhost:8188"));
  ASSERT_FALSE(scheme);
  EXPECT_EQ(to_string(scheme.error()), "set websocket scheme failed");
}

}  // namespace
}  // namespace qiro::comfyui
