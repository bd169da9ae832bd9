// The command table and its wrappers as the front end meets them: names,
// argument failures, shared state and the one answer of every call.
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <set>

#include <gtest/gtest.h>

#include "command_support.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/stored.h"
#include "files/confine.h"
#include "lib/api_answers.h"
#include "queue/listings.h"

namespace qiro::app {
namespace {

using testing::CommandHost;
using testing::err;
using testing::ok;

// Each name must map back to its own position, so a name listed twice would fail at its second
// position. The refused names are near misses: one letter short or long, other case, a trailing
// space, a hyphen for an underscore, and the empty name.
TEST(CommandNames, EveryNameIsFoundAndNothingElse) {
  std::set<std::string_view> seen;
  for (size_t i = 0; i < kCommandCount; ++i) {
    EXPECT_EQ(command_index(kCommandNames[i]), i) << kCommandNames[i];
    seen.insert(kCommandNames[i]);
  }
  // Counts distinct names. Adding or removing a command means changing this number too.
  EXPECT_EQ(seen.size(), 84u);
  for (std::string_view name : {"cha", "chatt", "Chat", "chat ", "get-queue", "",
                                "network_render_upload_referencex", "network_render_upload_reference_"}) {
    EXPECT_EQ(command_index(name), std::nullopt) << name;
  }
  // The explicit length of 10 keeps the NUL after the nine letters of `get_queue`. A lookup that
  // stopped at the NUL would wrongly find the command.
  EXPECT_EQ(command_index(std::string_view("get_queue\0", 10)), std::nullopt);
  EXPECT_EQ(command_index(std::string(200, 'a')), std::nullopt);
}

// `invoke_handler` returns false for a name it does not know and leaves the reply to its caller,
// while `call` turns the same name into a "not found" answer.
TEST(Commands, UnknownNamesAreLeftToTheBridge) {
  CommandHost host;
  for (std::string name : std::vector<std::string>{"Chat", "chatt", "get_queue ", std::string(32, 'x')}) {
    bool answered = false;
    EXPECT_FALSE(host.dispatcher().invoke_handler(
        {.name = name, .payload = CommandPayload::from_value(json::Object()), .respond = [&](CommandAnswer) {
           answered = true;
         }}));
    // False has to mean that the callback was not run; otherwise a caller that then replies itself
    // would answer the call twice.
    EXPECT_FALSE(answered);
    EXPECT_EQ(host.call(name), err("Command " + name + " not found"));
  }
}

// A second table, filled by `bind_all_commands`, tells which commands have a handler in this
// build. Each name is then called with no arguments: a bound command may fail in its own way, but
// only an unbound one may answer that it is not available.
TEST(Commands, CommandsWithoutAHandlerSaySo) {
  CommandHost host;
  CommandTable bound;
  bind_all_commands(bound);
  size_t unbound = 0;
  for (auto name : kCommandNames) {
    auto answer = host.call(std::string(name), "{}");
    const auto not_available = err(std::string(name) + " is not available in this build");
    if (bound.is_bound(name)) {
      EXPECT_NE(answer, not_available) << name;
    } else {
      EXPECT_EQ(answer, not_available) << name;
      ++unbound;
    }
  }
  // The queue, generate and settings commands are bound in every build.
  for (auto name : {"get_queue", "get_render", "update_render", "delete_render", "generate", "get_qiro_settings",
                    "update_qiro_settings"}) {
    EXPECT_TRUE(bound.is_bound(name)) << name;
  }
  EXPECT_LT(unbound, kCommandCount);
}

// Answers are compared whole, so their wording is fixed here. The cases go from a missing key,
// through a value of the wrong type, to a record that lacks a field. Keys are case-sensitive (`ID`
// does not serve as `id`), and null for a required key is a type failure, not a missing key.
TEST(Commands, ArgumentFailuresReportTheFirstFailingKeyOnly) {
  CommandHost host;
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  } cases[] = {
      {"get_render", "{}",
       "invalid args `id` for command `get_render`: command get_render missing required key id"},
      {"get_render", R"({"id":7})",
       "invalid args `id` for command `get_render`: invalid type: integer `7`, expected a string"},
      {"get_render", R"({"id":null})",
       "invalid args `id` for command `get_render`: invalid type: null, expected a string"},
      {"delete_render", R"({"ID":"1"})",
       "invalid args `id` for command `delete_render`: command delete_render missing required key id"},
      {"update_render", R"({"id":"1"})",
       "invalid args `render` for command `update_render`: command update_render missing required key render"},
      {"generate", R"({"render":{"id":"1","status":"QUEUED"}})",
       "invalid args `render` for command `generate`: missing field `img2imgstrength`"},
      {"generate", R"({"render":"QUEUED"})",
       "invalid args `render` for command `generate`: invalid type: string \"QUEUED\", expected struct "
       "RenderModelV3"},
      {"update_qiro_settings", R"({"newSettings":{"num_previews":2}})",
       "invalid args `newSettings` for command `update_qiro_settings`: missing field `render_location`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host.call(c.name, c.args), err(c.answer)) << c.name << " " << c.args;
  }
  // A raw byte payload fails at the first key read from the call.
  std::promise<CommandAnswer> answer;
  // `call` takes only text, so the byte payload goes through `invoke`, and the promise brings the
  // answer back from the callback to this thread.
  host.dispatcher().invoke({.name = "get_render",
                            .payload = CommandPayload::from_bytes({1, 2, 3}),
                            .respond = [&](CommandAnswer a) { answer.set_value(std::move(a)); }});
  EXPECT_EQ(answer.get_future().get(),
            err("invalid args `id` for command `get_render`: command get_render expected a value for key id but the "
                "IPC call used a bytes payload"));
  // Nothing was stored by any of them.
  EXPECT_EQ(host.call("get_queue"), err("no queue"));
}

// Reads one payload through a context built by hand, without a dispatcher. The command name given
// to it matters only for the error texts, and the empty shared state makes the database read at
// the end fail.
TEST(Commands, ReaderKindsFollowTheirRules) {
  CommandHost host;
  auto payload = std::make_shared<const CommandPayload>(*CommandPayload::from_json_text(
      R"({"flag":1,"yes":true,"small":256,"frac":2.0,"neg":-2147483649,"f":1e40,"list":["a",2],"none":null,
          "sub":"x"})"));
  auto state = std::make_shared<SharedState>();
  CommandContext ctx("my_farms", payload, state, host.runtime());
  EXPECT_EQ(ctx.boolean("flag").error(),
            "invalid args `flag` for command `my_farms`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(ctx.boolean("yes"), true);
  // 256 is one more than a u8 can hold, so it is refused as a value, not as a type; the same key
  // reads well as u32 below.
  EXPECT_EQ(ctx.u8("small").error(),
            "invalid args `small` for command `my_farms`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(ctx.u32("small"), 256u);
  // A number written with a decimal point is refused for an integer even when it is whole, as 2.0
  // is.
  EXPECT_EQ(ctx.u64("frac").error(),
            "invalid args `frac` for command `my_farms`: invalid type: floating point `2.0`, expected u64");
  // One below the smallest int32_t, -2147483648. An optional reader still fails on a bad value;
  // only null and an absent key, as in the next two checks, give an empty optional.
  EXPECT_FALSE(ctx.optional_i32("neg").has_value());
  EXPECT_EQ(*ctx.optional_i32("none"), std::optional<int32_t>());
  EXPECT_EQ(*ctx.optional_i32("absent"), std::optional<int32_t>());
  // 1e40 is beyond the largest float, about 3.4e38, and reads as infinity instead of failing.
  EXPECT_TRUE(std::isinf(*ctx.f32("f")));
  // The second element is a number, and one wrong element fails the whole list.
  EXPECT_FALSE(ctx.optional_text_list("list").has_value());
  EXPECT_EQ(*ctx.optional_text("none"), std::optional<std::string>());
  EXPECT_EQ(*ctx.optional_text("sub"), std::optional<std::string>("x"));
  EXPECT_EQ(*ctx.borrowed_text("sub"), "x");
  EXPECT_EQ(ctx.queue_db().error(),
            "state not managed for field `queueDb` on command `my_farms`: it must be published before the command "
            "runs");
}

// The call carries keys named like the database handles, with values that could not serve as one.
// The update and the listing still work on the host's own database, so such keys have no effect.
TEST(Commands, HandlesComeFromTheSharedStateNotTheCall) {
  CommandHost host;
  ASSERT_EQ(host.call("update_render", R"({"queueDb":"/etc/passwd","systemDb":5,"render":{"id":"a","status":"DRAFT",
      "img2imgstrength":0.5}})"),
            ok("null"));
  auto listed = host.call("get_queue", R"({"queueDb":{"x":1}})");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_NE(listed.json.find(R"("id":"a","status":"DRAFT")"), std::string::npos) << listed.json;

  // Without published handles the failure names the key and the command.
  auto table = std::make_shared<CommandTable>();
  bind_all_commands(*table);
  // Shares the host's runtime but has an empty state, so the failure comes from the missing handle
  // and not from the arguments.
  CommandDispatcher bare(host.runtime(), table, std::make_shared<SharedState>());
  EXPECT_EQ(bare.call_blocking("get_queue", "{}"),
            err("state not managed for field `queueDb` on command `get_queue`: it must be published before the "
                "command runs"));
}

// Sends one slow call, 200 quick ones and one that throws, and records the answers as they arrive.
// Each must come exactly once, and the slow call, though sent first, must be answered last.
TEST(Commands, EveryCallIsAnsweredOnceInTheOrderCallsFinish) {
  CommandHost host(8);
  // A slow and a fast command bound in a table of their own.
  auto table = std::make_shared<CommandTable>();
  // These handlers borrow real command names but do none of those commands' work. The reply
  // repeats the id, which tells the answers apart.
  table->bind("farm_delete", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    co_await runtime::sleep_for(std::chrono::milliseconds(300));
    co_return reply_string(*ctx.text("id"));
  });
  table->bind("farm_get_by_id", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    co_return reply_string(*ctx.text("id"));
  });
  table->bind("my_farms", [](CommandContext&) -> runtime::Task<CommandReply> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine, so the exception lands in the task.
    // Without it the lambda would be a plain function that throws straight into whoever calls it.
    co_return reply_null();
  });
  CommandDispatcher d(host.runtime(), table, std::make_shared<SharedState>());
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> order;
  std::map<std::string, int> count;
  // Answers can arrive on several worker threads at once, hence the lock. Each call gets a copy of
  // this callback, and all copies write to the same locals.
  auto respond = [&](CommandAnswer a) {
    std::lock_guard lock(mutex);
    order.push_back(a.json);
    ++count[a.json];
    cv.notify_all();
  };
  d.invoke({.name = "farm_delete", .payload = *CommandPayload::from_json_text(R"({"id":"slow"})"), .respond = respond});
  constexpr int kFast = 200;
  for (int i = 0; i < kFast; ++i) {
    d.invoke(CommandCall{.name = "farm_get_by_id",
                         .payload = *CommandPayload::from_json_text(fmt::format(R"({{"id":"{}"}})", i)),
                         .respond = respond});
  }
  d.invoke({.name = "my_farms", .payload = *CommandPayload::from_json_text("{}"), .respond = respond});
  std::unique_lock lock(mutex);
  // The 200 quick calls plus the slow and the throwing one make 202 answers.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == kFast + 2; }));
  lock.unlock();
  // The lock is released during this pause so that a surplus answer could still be recorded. If it
  // were held, a second callback would block and the count below would miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lock.lock();
  EXPECT_EQ(order.size(), kFast + 2u);
  // Holds as long as the other 201 calls finish within the slow handler's 300 ms sleep.
  EXPECT_EQ(order.back(), "\"slow\"");
  for (auto& [answer, n] : count) EXPECT_EQ(n, 1) << answer;
  // An exception in a handler becomes an ordinary failure answer that names the command.
  EXPECT_EQ(count["\"command my_farms failed: boom\""], 1);
}

// The order of the calls matters. Both reads come first, while the table does not exist, and each
// reports that in its own way; after the delete the same reads give an empty list and a "not
// found" answer.
TEST(QueueCommands, BeforeAnyRenderIsStored) {
  CommandHost host;
  EXPECT_EQ(host.call("get_queue"), err("no queue"));
  EXPECT_EQ(host.call("get_render", R"({"id":"1"})"), err("TableDoesNotExist(\"queue\")"));
  EXPECT_EQ(host.call("delete_render", R"({"id":"1"})"), ok("null"));
  // The removal created the table, empty.
  EXPECT_EQ(host.call("get_queue"), ok("[]"));
  EXPECT_EQ(host.call("get_render", R"({"id":"1"})"), err("Get Render Not Found 1"));
}

TEST(QueueCommands, ListingsFilterAndSortByCreation) {
  CommandHost host;
  // The ASSERT inside leaves only this lambda, not the test, but a failed put still counts as a
  // failure.
  auto put = [&](std::string id, std::string status, std::optional<int64_t> created) {
    core::RenderModelV3 r;
    r.id = id;
    r.status = status;
    if (created) r.created = json::DateTime{.seconds = *created};
    ASSERT_TRUE(core::queue_table_put(host.queue_db(), r).has_value());
  };
  put("9", "QUEUED", 100);
  put("10", "QUEUED", 100);
  put("1", "FINISHED", 50);
  put("2", "ERROR", 10);
  put("3", "CANCELED", 300);
  put("4", "finished", 200);
  put("5", "NETWORK", 5);
  put("6", "PAUSED", std::nullopt);
  put("7", "CANCEL", 1);
  auto ids = [](const QueueListing& l) {
    std::vector<std::string> out;
    for (const auto& r : **l) out.push_back(*r.id);
    return out;
  };
  // Only "1" is left out: the status match is exact, so "finished" in lower case stays. A render
  // without a creation time sorts first, then times rise: 1, 5, 10, 100, 100, 200, 300. The two at
  // 100 keep key order, and as text "10" comes before "9".
  EXPECT_EQ(ids(list_queue_renders(host.queue_db())),
            (std::vector<std::string>{"6", "7", "5", "2", "10", "9", "4", "3"}));
  // Of the same records, ERROR, CANCELED, NETWORK and CANCEL now drop out as well. PAUSED stays,
  // and so does the unrecognised "finished".
  EXPECT_EQ(ids(list_runnable_renders(host.queue_db())), (std::vector<std::string>{"6", "10", "9", "4"}));
  auto listed = host.call("get_queue");
  ASSERT_TRUE(listed.ok);
  // The answer is written while the table is read; it is the listing's
  // JSON exactly.
  EXPECT_EQ(listed.json, core::render_models_to_json(**list_queue_renders(host.queue_db())));
  // The closing quote is part of the search, so the listed id "10" does not match.
  EXPECT_EQ(listed.json.find(R"("id":"1")"), std::string::npos);
  EXPECT_TRUE(listed.json.starts_with(R"([{"id":"6","status":"PAUSED")")) << listed.json;
}

// Records of very different sizes, stored in the reverse of their
// creation order, come out whole and in creation order.
TEST(QueueCommands, LargeRecordsListWholeInCreationOrder) {
  CommandHost host;
  const size_t sizes[] = {700'000, 400'000, 1'500'000, 10, 999'000, 3'000'000, 48'000, 1'048'000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    core::RenderModelV3 r;
    r.id = "r" + std::to_string(i);
    r.status = "QUEUED";
    // Key order is the reverse of creation order.
    r.created = json::DateTime{.seconds = static_cast<int64_t>(1000 - i)};
    // Each record is filled with its own letter, from `a` for r0 to `h` for r7, so bytes that
    // ended up in the wrong record would show in the comparison.
    r.json_data = std::string(sizes[i], static_cast<char>('a' + i));
    ASSERT_TRUE(core::queue_table_put(host.queue_db(), r).has_value());
  }
  auto listed = host.call("get_queue");
  ASSERT_TRUE(listed.ok);
  const std::string expected = core::render_models_to_json(**list_queue_renders(host.queue_db()));
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of text.
  EXPECT_TRUE(listed.json == expected) << listed.json.size() << " bytes against " << expected.size();
  // r7 has the last key but the earliest creation time, 993 seconds against 1000 for r0.
  EXPECT_TRUE(listed.json.starts_with(R"([{"id":"r7",)"));
}

// The answer is reserved from the stored sizes; text that escaping makes
// six times longer, and numbers far wider than their stored bytes, must
// still come out whole.
TEST(QueueCommands, ListingsLongerThanTheirStoredFormComeOutWhole) {
  CommandHost host;
  for (int i = 0; i < 40; ++i) {
    core::RenderModelV3 r;
    r.id = std::to_string(i);
    // Every fourth record, ten of the 40, is finished and must be left out.
    r.status = i % 4 == 0 ? "FINISHED" : "QUEUED";
    // `i * 7 % 13` takes only 13 values, so many creation times are equal: i = 1 and i = 14 both
    // give 4993. The order among equals is thereby compared as well.
    r.created = json::DateTime{.seconds = 5000 - i * 7 % 13, .nanos = 123456789};
    r.started = r.created;
    r.finished = r.created;
    r.pos = std::string(i == 5 ? 300'000 : 20, '\x01');
    r.neg = std::string(30, '"');
    // Twenty digits in decimal, the widest a u64 can be; the size and step fields below reuse it.
    r.seed = UINT64_MAX;
    r.guidance = -1.2345678901234567e-300;
    r.eta = 1.2345678901234567e300;
    r.mean = r.stdev = r.step_blend_factor = r.time_shift = r.img2img2strength = r.guidance;
    r.step_blend_count = INT64_MIN;
    r.noise_divergence = INT64_MIN;
    r.width = r.height = r.steps = r.step = r.implicit_steps = r.frames = r.seed;
    ASSERT_TRUE(core::queue_table_put(host.queue_db(), r).has_value());
  }
  auto listed = host.call("get_queue");
  ASSERT_TRUE(listed.ok) << listed.json;
  const std::string expected = core::render_models_to_json(**list_queue_renders(host.queue_db()));
  EXPECT_TRUE(listed.json == expected) << listed.json.size() << " bytes against " << expected.size();
  EXPECT_EQ(listed.json.find(R"("status":"FINISHED")"), std::string::npos);
}

// A stored record that does not decode fails get_queue, whether it would
// be listed or not and wherever its bytes end.
TEST(QueueCommands, AnUnreadableRecordFailsTheListing) {
  core::RenderModelV3 good;
  good.id = "1";
  good.status = "QUEUED";
  good.created = json::DateTime{.seconds = 10};
  core::RenderModelV3 finished = good;
  finished.id = "2";
  finished.status = "FINISHED";
  // The last stored field is `frames`, absent: one tag byte.
  const auto whole = core::render_record_to_bytes(good);
  // Encoded up front so that the cases can cut the final byte off an otherwise valid record.
  const auto whole_finished = core::render_record_to_bytes(finished);
  // Bytes 2, 0, 0, 0 are the number 2 with its lowest byte first. That is a valid version, so
  // decoding goes on and lacks the next byte. The valid indexes are 0 to 2, which makes 3 the
  // first one refused.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* answer;
  } cases[] = {
      {"listed, last byte cut", {whole.begin(), whole.end() - 1}, "early end of stored value: 1 more byte needed"},
      {"finished, last byte cut", {whole_finished.begin(), whole_finished.end() - 1},
       "early end of stored value: 1 more byte needed"},
      {"version only", {2, 0, 0, 0}, "early end of stored value: 1 more byte needed"},
      {"unknown version", {3, 0, 0, 0}, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
  };
  for (const auto& c : cases) {
    // A fresh host for each case, holding one good record beside the bad one: the listing has to
    // fail as a whole, not return the good record alone.
    CommandHost host;
    ASSERT_TRUE(core::queue_table_put(host.queue_db(), good).has_value());
    {
      // `queue_table_put` takes a record and encodes it itself, so damaged bytes have to be
      // inserted through the table. The blocks end the table handle before the commit, and the
      // transaction before `get_queue` reads.
      auto tx = host.queue_db().begin_write();
      ASSERT_TRUE(tx.has_value());
      {
        auto table = (*tx)->open_table({"queue", vask::key_string(),
                                        vask::value_user_defined("Bincode<qiro_core::entities::queue::RenderModelV3>")});
        ASSERT_TRUE(table.has_value());
        ASSERT_TRUE(table->insert(vask::as_bytes("bad"), c.bytes).has_value());
      }
      ASSERT_TRUE((*tx)->commit().has_value());
    }
    EXPECT_EQ(host.call("get_queue"), err(c.answer)) << c.what;
  }
}

TEST(QueueCommands, UpdateReplacesWholeAndDeleteRemoves) {
  CommandHost host;
  const std::string rec = R"({"id":"x","status":"QUEUED","pos":"a cat","img2imgstrength":0.5,"steps":20})";
  ASSERT_EQ(host.call("update_render", std::string(R"({"render":)") + rec + "}"), ok("null"));
  auto got = host.call("get_render", R"({"id":"x"})");
  ASSERT_TRUE(got.ok);
  EXPECT_NE(got.json.find(R"("pos":"a cat")"), std::string::npos);
  // A second update without `pos` stores it absent: replaced, not merged.
  ASSERT_EQ(host.call("update_render", R"({"render":{"id":"x","status":"CANCEL","img2imgstrength":0.5}})"),
            ok("null"));
  got = host.call("get_render", R"({"id":"x"})");
  // The run of nulls shows that fields missing from the second update were cleared, `pos` among
  // them.
  EXPECT_NE(got.json.find(R"("status":"CANCEL","notes":null,"created":null,"started":null,"finished":null,"pos":null)"),
            std::string::npos)
      << got.json;
  // A record without an id stores nothing.
  auto no_id = host.call("update_render", R"({"render":{"status":"QUEUED","img2imgstrength":0.5}})");
  EXPECT_FALSE(no_id.ok);
  EXPECT_EQ(host.call("delete_render", R"({"id":"x"})"), ok("null"));
  // With "x" deleted the list is empty, which also shows that the record without an id was not
  // stored.
  EXPECT_EQ(host.call("get_queue"), ok("[]"));
  // Deleting a render that is already gone succeeds, so a repeated delete does no harm.
  EXPECT_EQ(host.call("delete_render", R"({"id":"x"})"), ok("null"));
}

// Pause, resume and cancel: with `expectedStatus` only the status changes,
// in one transaction, and only while the stored status is the one the page
// saw; a render that has ended is never changed.
TEST(QueueCommands, StatusChangesCompareAndSet) {
  CommandHost host;
  // The pos and step values here differ from those the page sends, "stale" and 1, so a write of
  // the whole record would show.
  const std::string stored = R"({"id":"x","status":"RENDERING","pos":"a cat","img2imgstrength":0.5,"step":7})";
  // `stored_status` is what the database holds, `seen` goes out as `expectedStatus`, and `next` is
  // the status asked for. A matching `seen` is not enough: FINISHED seen as FINISHED is still
  // refused because the render has ended, and FINISHED is refused as a target even for a queued
  // render.
  struct Case {
    std::string_view stored_status, seen, next;
    bool applied;
    std::string_view error;
  } cases[] = {
      {"RENDERING", "RENDERING", "PAUSED", true, ""},
      {"PAUSED", "PAUSED", "QUEUED", true, ""},
      {"QUEUED", "QUEUED", "CANCEL", true, ""},
      // The render finished after the page looked: pausing must not hide that.
      {"FINISHED", "RENDERING", "PAUSED", false, "Render x is FINISHED now, not RENDERING: its status was left unchanged"},
      {"CANCELED", "QUEUED", "CANCEL", false, "Render x is CANCELED now, not QUEUED: its status was left unchanged"},
      {"FINISHED", "FINISHED", "QUEUED", false, "Render x has ended (FINISHED)"},
      {"ERROR", "ERROR", "CANCEL", false, "Render x has ended (ERROR)"},
      {"QUEUED", "QUEUED", "FINISHED", false, "A render's status can only be set to PAUSED, QUEUED or CANCEL, not FINISHED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored_status) + " seen as " + std::string(c.seen) + " -> " + std::string(c.next));
    // Each case stores the whole record again, so it does not depend on what the one before left
    // behind.
    auto record = *core::render_model_v3_from_json_text(stored);
    record.status = std::string(c.stored_status);
    ASSERT_TRUE(core::queue_table_put(host.queue_db(), record));
    // The page's copy is stale in every other field: none of them is written.
    const std::string args = fmt::format(
        R"({{"render":{{"id":"x","status":"{}","pos":"stale","img2imgstrength":0.5,"step":1}},"expectedStatus":"{}"}})",
        c.next, c.seen);
    auto answer = host.call("update_render", args);
    auto after = *core::queue_table_get(host.queue_db(), "x");
    // Checked for applied and refused changes alike: neither may touch the other fields.
    EXPECT_EQ(after.pos, "a cat");
    EXPECT_EQ(after.step, 7u);
    if (c.applied) {
      EXPECT_EQ(answer, ok("null"));
      EXPECT_EQ(after.status, c.next);
    } else {
      EXPECT_FALSE(answer.ok);
      // A failure's JSON is the message as a quoted string.
      EXPECT_EQ(answer.json, "\"" + std::string(c.error) + "\"");
      EXPECT_EQ(after.status, c.stored_status);
    }
  }
  // With `expectedStatus` an unknown id is an error. A plain update, without that key, would store
  // the record as new.
  auto missing = host.call("update_render", R"({"render":{"id":"nope","status":"PAUSED","img2imgstrength":0.5},"expectedStatus":"QUEUED"})");
  EXPECT_EQ(missing.json, R"("Get Render Not Found nope")");
  // A status of the wrong type must be refused, not treated as absent, which would turn the call
  // into a full replacement.
  auto mistyped = host.call("update_render", R"({"render":{"id":"x","status":"PAUSED","img2imgstrength":0.5},"expectedStatus":3})");
  EXPECT_FALSE(mistyped.ok);
  EXPECT_NE(mistyped.json.find("invalid args `expectedStatus` for command `update_render`"), std::string::npos) << mistyped.json;
}

}  // namespace
}  // namespace qiro::app

namespace qiro::app {
namespace {

// One error goes through both forms. The first group of commands answers with an object holding
// kind, status and message, the second with the message alone, so the status code 401 does not
// reach the caller there.
TEST(ApiAnswers, EachWebCommandAnswersItsFixedForm) {
  const auto error = operations::ApiError::http(401, "Sign in to continue");
  const std::string json = R"({"kind":"http","status":401,"message":"Sign in to continue"})";
  for (auto name : {"api_login", "api_get_me", "api_logout", "model_list", "network_render_create",
                    "network_render_get_by_id", "network_render_file", "network_render_stream",
                    "network_render_upload_reference", "network_render_retry_reference", "worker_create",
                    "worker_available_cloud_gpus"}) {
    EXPECT_EQ(api_failure(name, error), json) << name;
  }
  for (auto name : {"api_register", "api_update_me", "set_password", "request_reset_password", "api_transfer_credit",
                    "api_get_user_by_id", "network_render_update", "network_render_get_all",
                    "network_render_get_all_ids", "network_render_delete", "worker_delete", "my_workers",
                    "worker_get_by_id", "worker_update", "farm_create", "my_farms", "farm_get_by_id", "farm_update",
                    "farm_add_user", "farm_update_user_access", "farm_delete"}) {
    EXPECT_EQ(api_failure(name, error), "Sign in to continue") << name;
  }
  // Commands outside both groups have no form at all.
  for (auto name : {"get_all_users", "get_queue", "generate"}) EXPECT_EQ(api_failure_form(name), std::nullopt);
  // Every name of the form table is a command of the table.
  for (auto name : kCommandNames) {
    if (api_failure_form(name)) {
      EXPECT_TRUE(command_index(name).has_value());
    }
  }
}

}  // namespace
}  // namespace qiro::app

namespace qiro::app {
namespace {

// Relative paths are taken from the data root, and an accepted path comes back absolute, without
// `.` or doubled slashes. The file and its folder need not exist: `renders/x` is never created
// here.
TEST(ConfinePath, StaysInsideTheDataRoot) {
  testing::CommandHost host;
  const std::string& root = host.root();
  // Both links sit inside the root but point out of it, so looking at the path's text alone would
  // accept them. The second has no target yet, and must be refused all the same.
  std::filesystem::create_symlink("/etc", root + "/renders/out");
  std::filesystem::create_symlink("/tmp/qiro-nowhere-target", root + "/renders/dangling");
  // Two cases are easy to get wrong. `root + "x/a.png"` begins with the root's text but names a
  // sibling folder, so a plain prefix comparison would let it in. `renders/../config/x` is refused
  // although it would resolve to a place inside the root.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"renders/a.png", root + "/renders/a.png"},
      {root + "/renders/./x/a.png", root + "/renders/x/a.png"},
      {root + "//renders/a.png", root + "/renders/a.png"},
      {"renders/../../etc/passwd", std::nullopt},
      {root + "/renders/../config/x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {root + "x/a.png", std::nullopt},
      {"renders/out/passwd", std::nullopt},
      {"renders/dangling", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = confine_path(root, c.in);
    EXPECT_EQ(r.has_value(), c.out.has_value()) << c.in;
    // A path accepted or refused against expectation is already reported above; this only keeps an
    // empty optional from being read.
    if (r && c.out) {
      EXPECT_EQ(*r, *c.out);
    }
  }
  // update_render refuses an output file outside the data root and stores
  // nothing.
  auto a = host.call("update_render",
                     R"({"render":{"id":"1","status":"QUEUED","img2imgstrength":0,"filename":"/home/x/.bashrc"}})");
  EXPECT_EQ(a, testing::err("The path /home/x/.bashrc is outside the data folder " + root));
  // "no queue" means that not even the table was created, so the refusal came before the database
  // was written.
  EXPECT_EQ(host.call("get_queue"), testing::err("no queue"));
}

}  // namespace
}  // namespace qiro::app

namespace qiro::app {
namespace {

// Starts from the defaults, then sends an update holding fields the page may change, fields it may
// not, and an unknown key, which is ignored. Refused updates follow.
TEST(SettingsCommands, ReadAndUpdateTheFieldsThePageEdits) {
  testing::CommandHost host;
  EXPECT_EQ(host.call("get_qiro_settings"),
            testing::ok(R"({"render_location":"Local","serve_render_worker":false,"num_previews":2,)"
                        R"("auto_download_images":true,"tovanel_settings":{"username":"","password":"","api_key":""},)"
                        R"("status":"","serve_nr_comfy":false,"comfy_url":"http://127.0.0.1:8188"})"));
  // Signed in, and a render running: the page's copy knows neither.
  ASSERT_TRUE(core::settings_update(host.system_db(), [](core::QiroSettings& s) {
    s.tovanel_settings = {"me", "", "sk-live"};
    s.status = "RENDERING";
  }));
  // 4294967295 is the largest u32 and must be kept exactly.
  EXPECT_EQ(host.call("update_qiro_settings", R"({"newSettings":{"render_location":"Network","num_previews":4294967295,
      "serve_render_worker":true,"comfy_url":null,"tovanel_settings":{"username":"x","password":"hunter2","api_key":""},
      "status":"READY","unknown":1}})"),
            testing::ok("null"));
  auto s = core::settings_get(host.system_db());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->render_location, core::RenderLocation::kNetwork);
  EXPECT_TRUE(s->serve_render_worker);
  EXPECT_EQ(s->num_previews, 4294967295u);
  // The default was true and the update did not mention it: a missing optional field is cleared,
  // not kept. An explicit null does the same to `comfy_url`.
  EXPECT_EQ(s->auto_download_images, std::nullopt);
  EXPECT_EQ(s->comfy_url, std::nullopt);
  // The update carried its own sign-in data and the status READY, yet the stored values stay, so a
  // stale page can neither sign the user out nor hide a running render.
  EXPECT_EQ(s->tovanel_settings, (core::TovanelSettings{"me", "", "sk-live"}));
  EXPECT_EQ(s->status, "RENDERING");

  // The case with a null status shows that a field is still type-checked even though its value
  // would not be stored.
  struct Case {
    const char* args;
    const char* answer;
  } refused[] = {
      {R"({"newSettings":{"num_previews":2}})",
       "invalid args `newSettings` for command `update_qiro_settings`: missing field `render_location`"},
      {R"({"newSettings":{"render_location":"Local","num_previews":-1}})",
       "invalid args `newSettings` for command `update_qiro_settings`: invalid value: integer `-1`, expected u32"},
      {R"({"newSettings":{"render_location":"Local","num_previews":2.5}})",
       "invalid args `newSettings` for command `update_qiro_settings`: invalid type: floating point `2.5`, expected "
       "u32"},
      {R"({"newSettings":{"render_location":"Local","status":null}})",
       "invalid args `newSettings` for command `update_qiro_settings`: invalid type: null, expected a string"},
      {R"({})",
       "invalid args `newSettings` for command `update_qiro_settings`: command update_qiro_settings missing required "
       "key newSettings"},
  };
  for (const auto& c : refused) EXPECT_EQ(host.call("update_qiro_settings", c.args), testing::err(c.answer)) << c.args;
  // Still the value from the accepted update, so the refused ones, the first of which asked for 2,
  // changed nothing.
  EXPECT_EQ(core::settings_get(host.system_db())->num_previews, 4294967295u);
}

}  // namespace
}  // namespace qiro::app
