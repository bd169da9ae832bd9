/*
 * Pins down the byte layout in which render records and settings are stored, and how damaged bytes
 * are reported. Expected bytes are built with le, zeros and text, and queued puts these together
 * into a near-empty record in one of three layouts, told apart by a leading 32-bit index. The
 * tests compare encoder output with those bytes, decode the same bytes back, and cut or patch them
 * at computed offsets to provoke errors. Those offsets rest on the field order, so a change to the
 * layout moves them as well.
 */
#include "qiro/core/stored.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace qiro::core {
namespace {

using Bytes = std::vector<uint8_t>;

// Golden bytes are assembled here by hand, independently of the encoder.
void le(Bytes& b, uint64_t v, int n) {
  // Lowest byte first: le(b, 2, 4) appends 02 00 00 00. n may be at most 8, because a shift by 64
  // or more is undefined for a 64-bit value.
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// One zero byte is the tag of an absent optional field, so a run of n zeros stands for n absent
// fields. Eight zeros also serve as the double 0.0 or as the length of an empty text or list.
void zeros(Bytes& b, int n) { b.insert(b.end(), static_cast<size_t>(n), 0); }
// A text is its length in bytes as 64 bits and then the bytes, with no terminator: "QUEUED" takes
// 8 + 6 = 14 bytes.
void text(Bytes& b, std::string_view s) {
  le(b, s.size(), 8);
  b.insert(b.end(), s.begin(), s.end());
}

// The part shared by all three layouts is 4 + 1 + 14 + 12 + 8 = 39 bytes; tail_tags is the number
// of optional fields that follow img2imgstrength. With 26 of them the record is 65 bytes long.
// Passing 0 stops right after img2imgstrength, so that a test can append its own tail.
Bytes queued(uint32_t version, int tail_tags) {
  Bytes b;
  le(b, version, 4);
  zeros(b, 1);        // id
  text(b, "QUEUED");  // status
  zeros(b, 12);       // notes .. img2img
  zeros(b, 8);        // img2imgstrength 0.0
  zeros(b, tail_tags);
  return b;
}

// The record that queued describes: only the status is set, and each optional field stays absent.
RenderModelV3 queued_record() {
  RenderModelV3 r;
  r.status = "QUEUED";
  return r;
}

TEST(StoredRender, GoldenBytesOfTheThreeLayouts) {
  Bytes v3 = queued(2, 26), v2 = queued(1, 20), v1 = queued(0, 19);
  ASSERT_EQ(v3.size(), 65u);
  ASSERT_EQ(v2.size(), 59u);
  ASSERT_EQ(v1.size(), 58u);
  EXPECT_EQ(render_record_to_bytes(queued_record()), v3);
  // Index 2 is the newest layout, 1 and 0 the older ones. All three decode to the same record,
  // since the fields the older ones lack are absent here anyway.
  for (const Bytes& b : {v3, v2, v1}) {
    auto r = queue_value_from_bytes(b);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, queued_record());
  }
  // Bytes after a complete record are ignored and do not count as an error.
  Bytes longer = v3;
  longer.push_back(0xAB);
  EXPECT_EQ(*queue_value_from_bytes(longer), queued_record());
}

// Covers the encodings an almost empty record cannot show: present optionals, enums as 32-bit
// indices, lists with a 64-bit count, negative integers and fractions of a second. The expected
// bytes follow the field order of the newest layout, so a field that moves shows up here.
TEST(StoredRender, GoldenBytesOfAFullRecord) {
  RenderModelV3 r;
  r.id = "7";
  r.status = "FINISHED";
  r.created = *json::parse_rfc3339("2024-05-01T14:00:00.25+02:00");
  r.seed = 0x0102030405060708;
  r.guidance = 7.5;
  r.img2imgstrength = 0.5;
  r.img2img_mode = Img2ImgModeV1::kGuide;
  r.repofiles = std::vector<std::string>{"a.safetensors"};
  r.loras = std::vector<LoraRepo>{{"x/y", {}, 0.8f}};
  r.bitdepth = 16;
  r.step_blend_count = -2;
  r.step_noise = NoiseTypeV1::kStudentT;
  r.frames = 9;

  Bytes b;
  le(b, 2, 4);
  b.push_back(1), text(b, "7");
  text(b, "FINISHED");
  b.push_back(0);                                    // notes
  b.push_back(1), text(b, "2024-05-01T12:00:00.250Z");  // created, in UTC
  zeros(b, 4);                                       // started, finished, pos, neg
  b.push_back(1), le(b, 0x0102030405060708, 8);      // seed
  zeros(b, 3);                                       // width, height, steps
  b.push_back(1), le(b, std::bit_cast<uint64_t>(7.5), 8);
  b.push_back(0);                                    // img2img
  le(b, std::bit_cast<uint64_t>(0.5), 8);
  b.push_back(1), le(b, 2, 4);                       // img2img_mode Guide
  zeros(b, 6);                                       // img2img2 .. reponame
  b.push_back(1), le(b, 1, 8), text(b, "a.safetensors");
  zeros(b, 2);                                       // pipeline_repo, pipeline_name
  // One list entry: the text "x/y", a list of zero elements as its bare 64-bit count, then the
  // strength as the four bytes of a 32-bit float.
  b.push_back(1), le(b, 1, 8), text(b, "x/y"), le(b, 0, 8), le(b, std::bit_cast<uint32_t>(0.8f), 4);
  b.push_back(1), b.push_back(16);                   // bitdepth
  zeros(b, 5);                                       // eta .. step_blend_factor
  // A negative count is stored as its 64-bit two's complement, so -2 becomes FE followed by seven
  // FF bytes.
  b.push_back(1), le(b, static_cast<uint64_t>(-2), 8);
  zeros(b, 3);                                       // time_shift, implicit_steps, scheduler
  b.push_back(1), le(b, 2, 4);                       // step_noise StudentT
  zeros(b, 3);                                       // start_noise, noise_divergence, json_data
  b.push_back(1), le(b, 9, 8);

  Bytes got = render_record_to_bytes(r);
  EXPECT_EQ(got, b);
  // Names the first differing offset, which can be matched to a field by adding up the sizes
  // above. Only the common length is scanned; a pure difference in length is caught by the
  // comparison before the loop.
  for (size_t i = 0; i < std::min(got.size(), b.size()); ++i) {
    if (got[i] != b[i]) {
      ADD_FAILURE() << "first difference at byte " << i;
      break;
    }
  }
  auto back = queue_value_from_bytes(b);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, r);
}

// Writes one filled record in each layout and expects back just what that layout can hold. The
// second layout drops six fields, which matches its 20 tail tags against 26, and the first also
// drops step_blend_count, leaving 19.
TEST(StoredRender, OlderLayoutsUpgradeWithoutTheirMissingFields) {
  RenderModelV3 full;
  full.status = "DONE";
  full.img2imgstrength = 1;
  full.reponame = "r";
  // A present but empty list must come back as present, distinct from an absent one.
  full.repofiles = std::vector<std::string>{};
  full.pipeline_repo = "p";
  full.pipeline_name = "n";
  full.loras = std::vector<LoraRepo>{};
  full.bitdepth = 8;
  full.step_blend_count = 3;
  full.noise_divergence = -1;
  full.json_data = "{}";
  full.frames = 2;
  RenderModelV3 v2 = full;
  v2.repofiles.reset(), v2.pipeline_repo.reset(), v2.pipeline_name.reset(), v2.loras.reset();
  v2.json_data.reset(), v2.frames.reset();
  RenderModelV3 v1 = v2;
  v1.step_blend_count.reset();
  for (auto [version, want] : {std::pair{RenderVersion::kV1, v1}, std::pair{RenderVersion::kV2, v2},
                               std::pair{RenderVersion::kV3, full}}) {
    Bytes b;
    render_model_encode_version(full, version, b);
    auto d = render_model_decode(b);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->version, version);
    EXPECT_EQ(d->record, want);

    // Decoding into a record that still holds another one's fields (the
    // start-up walk reuses one record) gives the same result.
    RenderModelV3 reused = full;
    reused.id = "an id much longer than the one decoded next";
    EXPECT_EQ(render_model_decode_into(b, reused).value(), version);
    EXPECT_EQ(reused, want);
    // The harder direction for reuse: every optional that full had set must be cleared by decoding
    // a record in which it is absent.
    reused = full;
    EXPECT_EQ(render_model_decode_into(render_record_to_bytes(queued_record()), reused).value(),
              RenderVersion::kV3);
    EXPECT_EQ(reused, queued_record());
  }
}

TEST(StoredRender, DecodingErrors) {
  Bytes v3 = queued(2, 26);
  Bytes huge_text;
  // The length claims 2^62 bytes while 10 follow ("ab" with its own 8-byte length), so 2^62 - 10
  // are missing. The decoder has to compare the length with what is left before reserving memory
  // for it.
  le(huge_text, 2, 4), huge_text.push_back(1), le(huge_text, uint64_t{1} << 62, 8), text(huge_text, "ab");
  Bytes huge_list = v3;
  // The 7 tags after img2imgstrength end with reponame's, so the next byte is the tag of
  // repofiles. The list claims 2^40 entries and holds two; the error comes from the third entry's
  // 8-byte length, hence 8 missing.
  huge_list.resize(4 + 1 + 14 + 12 + 8 + 7);  // up to and including reponame's tag
  huge_list.push_back(1), le(huge_list, uint64_t{1} << 40, 8), text(huge_list, "a"), text(huge_list, "b");
  // Six absent tags, notes to neg, lead up to the seed. Its tag says present, but none of its 8
  // bytes follow.
  Bytes seed_tag_last(v3.begin(), v3.begin() + 4 + 1 + 14 + 6);
  seed_tag_last.push_back(1);
  Bytes bad_tag = v3;
  // Offset 4 is the tag of id, right behind the layout index; only 0 and 1 are valid there.
  bad_tag[4] = 2;
  Bytes bad_mode = queued(2, 0);
  bad_mode.push_back(1), le(bad_mode, 3, 4);
  Bytes bad_utf8;
  le(bad_utf8, 2, 4), bad_utf8.push_back(0), text(bad_utf8, "AB\xff");
  Bytes no_zone;
  le(no_zone, 2, 4), zeros(no_zone, 1), text(no_zone, ""), zeros(no_zone, 1), no_zone.push_back(1),
      text(no_zone, "2024-05-01T12:00:00");
  Bytes trailing = no_zone;
  // Takes off the 19 characters of the date and its 8-byte length, leaving the tag of created in
  // place for another text.
  trailing.resize(trailing.size() - 19 - 8), text(trailing, "2024-05-01T12:00:00Zx");
  using K = DecodeError::Kind;
  const std::tuple<Bytes, K, uint64_t, std::string> cases[] = {
      {Bytes(v3.begin(), v3.end() - 1), K::kEarlyEnd, 1, ""},
      {Bytes{2}, K::kEarlyEnd, 3, ""},
      {seed_tag_last, K::kEarlyEnd, 8, ""},
      {Bytes{3, 0, 0, 0}, K::kInvalidValue, 0, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {bad_tag, K::kUnexpectedVariant, 0, ""},
      {bad_mode, K::kInvalidValue, 0, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {huge_text, K::kEarlyEnd, (uint64_t{1} << 62) - 10, ""},
      {huge_list, K::kEarlyEnd, 8, ""},
      {bad_utf8, K::kInvalidUtf8, 0, ""},
      {no_zone, K::kDateTime, 0, "premature end of input"},
      {trailing, K::kDateTime, 0, "trailing input"},
  };
  for (const auto& [bytes, kind, missing, message] : cases) {
    auto r = queue_value_from_bytes(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, kind) << r.error().message;
    // The missing count is compared for early ends only, and a message only where the case gives
    // one.
    if (kind == K::kEarlyEnd) {
      EXPECT_EQ(r.error().missing, missing) << r.error().message;
    }
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message);
    }
  }
  EXPECT_NE(queue_value_from_bytes(bad_tag).error().message.find("Option<T>"), std::string::npos);
  EXPECT_NE(queue_value_from_bytes(bad_tag).error().message.find(" 2 "), std::string::npos);
  EXPECT_NE(queue_value_from_bytes(bad_utf8).error().message.find("after 2 valid bytes"), std::string::npos);
}

// The leading fields alone, read the same in every layout: bytes that end
// after `created` are enough, nothing after it is looked at, and the other
// fields of the record keep what they held.
TEST(StoredRender, HeadFieldsAloneInEveryLayout) {
  auto head_bytes = [](uint32_t version) {
    Bytes b;
    le(b, version, 4);
    b.push_back(1), text(b, "17");                         // id
    text(b, "PAUSED");                                     // status
    zeros(b, 1);                                           // notes
    b.push_back(1), text(b, "2024-05-01T12:00:00+02:00");  // created
    return b;
  };
  RenderModelV3 before = queued_record();
  before.pos = "kept";
  before.notes = "replaced by absent";
  before.seed = 9;
  for (uint32_t version : {0u, 1u, 2u}) {
    Bytes b = head_bytes(version);
    b.push_back(0xFF);  // not a valid tag for `started`: never read
    RenderModelV3 r = before;
    auto d = render_model_decode_head(b, r);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    RenderModelV3 want = before;
    want.id = "17", want.status = "PAUSED", want.notes.reset();
    want.created = json::parse_rfc3339("2024-05-01T10:00:00Z").value();
    EXPECT_EQ(r, want) << version;
  }
  // Cuts the last character of the created text, so its stated length runs past the end.
  Bytes cut = head_bytes(2);
  cut.pop_back();
  RenderModelV3 r;
  EXPECT_EQ(render_model_decode_head(cut, r).error().kind, DecodeError::Kind::kEarlyEnd);
  EXPECT_EQ(render_model_decode_head(Bytes{3, 0, 0, 0}, r).error().message,
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

// Compares bits instead of values, because a NaN is unequal to itself and -0.0 equals 0.0. The
// patterns include a NaN with a payload, both infinities and both zeros.
TEST(StoredRender, FloatBitPatternsSurvive) {
  const uint64_t patterns[] = {0x7ff8000000000001, 0xfff0000000000000, 0x7ff0000000000000, 0x8000000000000000, 0};
  for (uint64_t p : patterns) {
    RenderModelV3 r;
    r.img2imgstrength = std::bit_cast<double>(p);
    r.eta = std::bit_cast<double>(p);
    r.loras = std::vector<LoraRepo>{{"a", {}, std::bit_cast<float>(static_cast<uint32_t>(0x7fc00001))}};
    auto back = queue_value_from_bytes(render_record_to_bytes(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::bit_cast<uint64_t>(back->img2imgstrength), p);
    EXPECT_EQ(std::bit_cast<uint64_t>(*back->eta), p);
    EXPECT_EQ(std::bit_cast<uint32_t>((*back->loras)[0].strength), 0x7fc00001u);
  }
}

TEST(StoredRender, DatesReadWithOffsetsAndWriteInUtc) {
  auto with_created = [](std::string_view t) {
    Bytes b = queued(2, 0);
    // Keeps 20 bytes, up to the tag of notes. With created added, 10 of the 12 tags before
    // img2imgstrength remain to be written.
    b.resize(4 + 1 + 14 + 1);  // through notes' tag
    b.push_back(1), text(b, t);
    zeros(b, 10), zeros(b, 8), zeros(b, 26);
    return b;
  };
  auto r = queue_value_from_bytes(with_created("2024-05-01T14:00:00+02:00"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(json::format_rfc3339(*r->created), "2024-05-01T12:00:00Z");
  EXPECT_EQ(queue_value_from_bytes(with_created("2024-05-01 12:00:00 utc"))->created, r->created);
  EXPECT_EQ(render_record_to_bytes(*r), with_created("2024-05-01T12:00:00Z"));
}

// The password is neither written nor taken over on reading: its place in the bytes holds an empty
// text, and a text found there is dropped.
TEST(StoredSettings, GoldenBytesAndErrors) {
  QiroSettings s;
  s.tovanel_settings.password = "never stored";
  Bytes b;
  le(b, 0, 4), b.push_back(0), le(b, 0, 4), b.push_back(0);
  text(b, ""), text(b, ""), text(b, "");
  text(b, ""), b.push_back(0), b.push_back(0);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(settings_to_bytes(s), b);
  s.tovanel_settings.password = "";
  EXPECT_EQ(*settings_from_bytes(b), s);

  QiroSettings d = qiro_settings_default();
  d.tovanel_settings = {"me", "", "key"};
  d.serve_nr_comfy = true;
  Bytes db;
  le(db, 0, 4), db.push_back(0), le(db, 2, 4), db.push_back(1), db.push_back(1);
  text(db, "me"), text(db, ""), text(db, "key");
  text(db, ""), db.push_back(1), db.push_back(1), text(db, "http://127.0.0.1:8188");
  EXPECT_EQ(settings_to_bytes(d), db);
  Bytes stored_pw = db;
  // The password's length starts at offset 21: 11 bytes of leading fields, then "me" in 10 bytes.
  // Its 8 zero bytes give way to a length of 2 and "pw", and decoding must still yield an empty
  // password.
  stored_pw.erase(stored_pw.begin() + 4 + 1 + 4 + 2 + 10, stored_pw.begin() + 4 + 1 + 4 + 2 + 18);
  stored_pw.insert(stored_pw.begin() + 4 + 1 + 4 + 2 + 10, {2, 0, 0, 0, 0, 0, 0, 0, 'p', 'w'});
  EXPECT_EQ(*settings_from_bytes(stored_pw), d);

  Bytes bad_bool = b;
  // Offset 4 holds a plain bool here, so a 2 is reported as an invalid bool and not as a bad
  // optional tag.
  bad_bool[4] = 2;
  EXPECT_EQ(settings_from_bytes(bad_bool).error().kind, DecodeError::Kind::kInvalidBool);
  EXPECT_NE(settings_from_bytes(bad_bool).error().message.find('2'), std::string::npos);
  Bytes bad_location = b;
  bad_location[0] = 2;
  EXPECT_EQ(settings_from_bytes(bad_location).error().message,
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(settings_from_bytes(Bytes(b.begin(), b.end() - 1)).error().missing, 1u);
}

// The fixed seed makes a failure repeatable. Each optional is present about half the time, list
// lengths of 0 to 2 include present but empty lists, and nanoseconds must survive the trip through
// the date text.
TEST(StoredRender, RandomRecordsRoundTrip) {
  std::mt19937_64 rng(21);
  for (int i = 0; i < 500; ++i) {
    RenderModelV3 r;
    r.status = std::string(rng() % 12, 'S');
    r.img2imgstrength = static_cast<double>(rng() % 1000) / 7;
    if (rng() & 1) r.id = std::to_string(rng());
    if (rng() & 1) r.created = json::DateTime{static_cast<int64_t>(rng() % 4000000000), static_cast<uint32_t>(rng() % 1000000000)};
    if (rng() & 1) r.seed = rng();
    if (rng() & 1) r.step_blend_count = static_cast<int64_t>(rng());
    if (rng() & 1) r.repofiles = std::vector<std::string>(rng() % 3, "f\xc3\xa9");
    if (rng() & 1) r.loras = std::vector<LoraRepo>(rng() % 3, LoraRepo{"r", {"a", ""}, 0.25f});
    if (rng() & 1) r.start_noise = static_cast<NoiseTypeV1>(rng() % 3);
    if (rng() & 1) r.frames = rng();
    EXPECT_EQ(*queue_value_from_bytes(render_record_to_bytes(r)), r);
  }
}

}  // namespace
}  // namespace qiro::core
