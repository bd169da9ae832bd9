// The farm records: the whole record with its access entries, omitted and
// null keys, the array form, and a list failing as a whole.
#include "qiro/core/web_farms.h"

#include <gtest/gtest.h>

#include "qiro/json/reader.h"

namespace qiro::core {
namespace {

// Its keys stand in the order the writer uses, so the same text can be spliced into `full` as
// input and compared unchanged as output.
constexpr std::string_view kAccess =
    R"({"id":"a1","status":"INACTIVE","created_at":3,"updated_at":4,"farm_id":"f1","user_id":"u2","admin":true})";

TEST(WebFarms, FarmReadsAndWritesBack) {
  const std::string full = R"({"id":"f1","created_at":1,"updated_at":2,"status":"ACTIVE","user_id":"u1","name":"F",)"
                           R"("idle_shutdown_secs":30.5,"user_ids":["u1","u2"],"farm_access":[)" +
                           std::string(kAccess) + R"(],"worker_ids":["w1"]})";
  // Apart from the round trip of `full`, the cases pin these rules: keys may come in any order and
  // null optionals are dropped on writing; a status may be a map of one name to null; the array
  // form gives the fields by position, nested access entries included; and a short array is
  // refused at its closing bracket. A missing key is reported at the closing brace of the record
  // that lacks it: column 101 for the farm itself, column 110 for the access entry inside it.
  struct Case {
    std::string input;
    std::string outcome;
  } cases[] = {
      {full, full},
      {R"({"worker_ids":[],"farm_access":[],"user_ids":[],"name":"F","user_id":null,"status":{"INACTIVE":null},)"
       R"("updated_at":2,"created_at":1,"id":"f1","idle_shutdown_secs":null})",
       R"({"id":"f1","created_at":1,"updated_at":2,"status":"INACTIVE","name":"F","user_ids":[],"farm_access":[],)"
       R"("worker_ids":[]})"},
      {R"(["f1",1,2,"ACTIVE",null,"F",null,[],[["a1","ACTIVE",3,4,"f1","u2",false]],[]])",
       R"({"id":"f1","created_at":1,"updated_at":2,"status":"ACTIVE","name":"F","user_ids":[],"farm_access":[)"
       R"({"id":"a1","status":"ACTIVE","created_at":3,"updated_at":4,"farm_id":"f1","user_id":"u2","admin":false}],)"
       R"("worker_ids":[]})"},
      {R"({"id":"f1","created_at":1,"updated_at":2,"status":"ACTIVE","name":"F","user_ids":[],"farm_access":[]})",
       "error: missing field `worker_ids` at line 1 column 101"},
      {R"({"id":"f1","created_at":1,"updated_at":2,"status":"ACTIVE","name":"F","user_ids":[],)"
       R"("farm_access":[{"id":"a1"}],"worker_ids":[]})",
       "error: missing field `status` at line 1 column 110"},
      {R"(["f1",1,2,"ACTIVE",null,"F",null,[],[]])",
       "error: invalid length 9, expected struct Farm with 10 elements at line 1 column 39"},
  };
  for (const auto& c : cases) {
    auto farm = farm_from_json(c.input);
    // Success and failure fold into one string, so a read that wrongly succeeds or fails shows up
    // as a plain text difference.
    EXPECT_EQ(farm ? farm_to_json(*farm) : "error: " + farm.error().to_string(), c.outcome) << c.input;
  }
  auto list = farms_from_json("[" + full + "," + full + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(farms_to_json(*list), "[" + full + "," + full + "]");
  // The first element is valid and the second has only an id; one bad element fails the list
  // instead of being skipped.
  EXPECT_FALSE(farms_from_json("[" + full + R"(,{"id":"x"}])"));
  EXPECT_TRUE(farms_debug(*list).starts_with(R"([Farm { id: "f1", created_at: 1, updated_at: 2, status: Active, )"))
      << farms_debug(*list);
}

TEST(WebFarms, RequestBodies) {
  // The null status counts as absent, so only the name is written back.
  auto update = update_farm_from_value(json::parse(R"({"name":"N","status":null})").value());
  ASSERT_TRUE(update);
  EXPECT_EQ(update_farm_to_json(*update), R"({"name":"N"})");
  EXPECT_EQ(update_farm_to_json({}), "{}");
  auto user = create_farm_user_from_value(json::parse(R"(["a@b.c","f1",false])").value());
  ASSERT_TRUE(user);
  EXPECT_EQ(create_farm_user_to_json(*user), R"({"user_email":"a@b.c","farm_id":"f1","admin":false})");
  // Readers of parsed values have no text position to give, so the message ends without a line and
  // column.
  EXPECT_EQ(create_farm_user_from_value(json::parse(R"({"farm_id":"f1"})").value()).error().to_string(),
            "missing field `user_email`");
}

TEST(WebFarms, WorkerKeepsTheThreeIdleStates) {
  // Has no closing brace, so each case can append further keys and close the object itself.
  const std::string head = R"({"id":"w1","created_at":1,"updated_at":2,"status":"WORKING","kind":"CLOUD")";
  // An absent idle time stays absent, null stays null and 90 comes back as 90.0, while a null
  // `gpu` is dropped. The incomplete nested farm fails the worker, at the farm's own closing brace
  // in column 92.
  struct Case {
    std::string input;
    std::string outcome;
  } cases[] = {
      {head + "}", head + "}"},
      {head + R"(,"idle_shutdown_secs":null})", head + R"(,"idle_shutdown_secs":null})"},
      {head + R"(,"idle_shutdown_secs":90})", head + R"(,"idle_shutdown_secs":90.0})"},
      {head + R"(,"gpu":null,"price_per_hour":1.25,"peer_config":{"serve_cloud":true},)"
              R"("cloud_config":{"status":"REQUESTED","gpu":"A100"},"status_comfy":"ERROR"})",
       head + R"(,"status_comfy":"ERROR","cloud_config":{"status":"REQUESTED","gpu":"A100"},)"
              R"("peer_config":{"serve_cloud":true},"price_per_hour":1.25})"},
      {head + R"(,"farm":{"id":"f"}})", "error: missing field `created_at` at line 1 column 92"},
      {R"({"id":"w1","created_at":1,"updated_at":2,"status":"BUSY","kind":"PEER"})",
       "error: unknown variant `BUSY`, expected one of `ACTIVE`, `INACTIVE`, `WORKING`, `ERROR`, `ASSIGNED` at line 1 "
       "column 56"},
  };
  for (const auto& c : cases) {
    auto w = worker_from_json(c.input);
    EXPECT_EQ(w ? worker_to_json(*w) : "error: " + w.error().to_string(), c.outcome) << c.input;
  }
  EXPECT_FALSE(workers_from_json("[" + head + "}," + head + R"(,"memory":"x"}])"));

  // The array form may end before the idle time (absent), not before any
  // other field.
  const std::string fifteen = R"(["w1",1,2,"WORKING","CLOUD",null,null,null,null,null,null,null,null,null,null)";
  // `fifteen` holds 15 elements and no closing bracket. One more null makes 16, which leaves the
  // idle time absent; two more make 17, and the last is read as a null idle time; closing at 15 is
  // refused.
  struct ArrayCase {
    std::string input;
    std::string outcome;
  } arrays[] = {
      {fifteen + ",null]", head + "}"},
      {fifteen + ",null,null]", head + R"(,"idle_shutdown_secs":null})"},
      {fifteen + "]", "error: invalid length 15, expected struct Worker with 17 elements at line 1 column 78"},
  };
  for (const auto& c : arrays) {
    auto w = worker_from_json(c.input);
    EXPECT_EQ(w ? worker_to_json(*w) : "error: " + w.error().to_string(), c.outcome) << c.input;
  }
  EXPECT_EQ(create_worker_to_json({}), "{}");
}

}  // namespace
}  // namespace qiro::core
