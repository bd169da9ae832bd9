/*
 * Drives the HTTP client end to end over loopback against a scripted test server, two hand-written
 * socket listeners and, where it is installed, nginx. The fixture owns the runtime: a test
 * registers routes, builds a client on the runtime's executor, and blocks its own thread while the
 * request coroutine runs on the workers. What the client reports is then checked against what the
 * server recorded: requests, heads and accepted connections. Tests of the parameterised fixture
 * run twice, over plain HTTP and over TLS. Connection counts are exact, so an added request, or
 * one moved to another place in a test, can change the number expected at its end.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qiro/net/http.h"
#include "qiro/net/testing/multipart_reader.h"
#include "qiro/net/testing/nginx.h"
#include "qiro/net/testing/test_server.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::net {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

// One set of certificates serves the whole process, made on the first call. The client has to
// trust the CA that signed the server's certificate, so both sides take them from here.
// start_server() hands out the address, which the static storage keeps valid for as long as a
// server may use it.
const testing::TestCertificates& certificates() {
  static const auto certs = *testing::make_test_certificates();
  return certs;
}

// A null certificate pointer selects plain HTTP, so the flag maps straight onto the test
// parameter. Ownership goes to the caller, and a test that keeps the server in a local ends it
// before the fixture's runtime is destroyed.
std::unique_ptr<TestServer> start_server(bool tls) {
  auto server = TestServer::start({.tls = tls ? &certificates() : nullptr});
  EXPECT_TRUE(server.has_value()) << server.error();
  return std::move(*server);
}

// Servers and clients are locals of the test bodies while the runtime is a member, so they are
// released when the body returns and the executor they use is still there. Keep that order when
// adding members that hold a client.
class HttpTest : public ::testing::Test {
 protected:
  // A new runtime for each test keeps tasks left over from one test, such as those waiting on a
  // stalled answer, out of the next.
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 2})); }

  // Adds the test CA to whatever options the test asks for, replacing an extra CA set by the
  // caller, so that servers from start_server(true) are accepted. A test about refusing a
  // certificate has to call Client::create itself, as TlsRefusesAnUntrustedServer does.
  std::shared_ptr<Client> client(ClientOptions options = {}) {
    options.tls.extra_ca_pem = certificates().ca_pem;
    auto c = Client::create(runtime_->executor(), std::move(options));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  // Blocks the calling thread until the request has ended, so it belongs on the test's thread and
  // not inside a coroutine, where it would hold up a worker. Tests that need a limit on the body's
  // size call Client::send directly with a second argument.
  std::expected<Response, Error> send(Client& c, Request request) {
    return runtime_->block_on(c.send(std::move(request)));
  }

  // Null until SetUp() has run; a client cannot be built before that, since it takes its executor
  // from here.
  std::unique_ptr<runtime::Runtime> runtime_;
};

// Echo route: answers with the method, the X-Test header and the body.
std::vector<std::string> split(const std::string& text, char sep) {
  // Starting with one empty field makes n separators give n + 1 fields: "a||" becomes "a", "", ""
  // and an empty text one empty field. Callers can therefore check the number of fields before
  // they index them.
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// A missing header is reported as "-", which tells it from one sent with an empty value. The
// request's Content-Type goes back under another name because the reply has a Content-Type of its
// own. A PUT of "b" with X-Test "kept" comes back as "PUT|kept|b".
Reply echo_request(const ReceivedRequest& r) {
  Reply reply = Reply::text(200, r.method + "|" + r.header("X-Test").value_or("-") + "|" + r.body);
  reply.headers.push_back({"X-Seen-Content-Type", r.header("Content-Type").value_or("-")});
  return reply;
}

// The parameter is handed to start_server(): true for TLS, false for plain HTTP. Tests whose
// result could depend on how bytes arrive from the socket belong here rather than on HttpTest.
class HttpSchemeTest : public HttpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HttpSchemeTest, MethodsCarryHeadersAndBodies) {
  auto server = start_server(GetParam());
  server->route("*", "/echo", echo_request);
  auto c = client();
  struct Case {
    Method method;
    std::string body;
  };
  // Bodies range from none to 100,000 bytes. An empty one goes out without a Content-Type, so the
  // echo's "-" also shows that the client does not make one up.
  for (const Case& k : {Case{Method::kGet, ""}, Case{Method::kPut, "put body"}, Case{Method::kPost, "{\"a\":1}"},
                        Case{Method::kDelete, ""}, Case{Method::kPatch, std::string(100'000, 'p')}}) {
    // The header value ends in the two UTF-8 bytes of an accented letter: bytes above 0x7F have to
    // pass through unchanged in the request and come back unchanged in the body.
    Request r{.method = k.method, .url = server->url("/echo?x=1"), .headers = {{"X-Test", "v\xC3\xA9"}}, .body = k.body};
    if (!k.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    auto response = send(*c, std::move(r));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, std::string(method_name(k.method)) + "|v\xC3\xA9|" + k.body);
    // Asked for in lower case although the server sends X-Seen-Content-Type, so this also checks
    // that the lookup ignores case.
    EXPECT_EQ(*response->header("x-seen-content-type"), k.body.empty() ? "-" : "application/json");
    EXPECT_EQ(*response->header("Content-Type"), "text/plain");
  }
  auto seen = server->requests();
  // One request per case: a silent retry or a second attempt would raise the count. The vector is
  // in order of arrival, so index 0 is the GET, which set no Accept of its own and shows the
  // client's default.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/echo?x=1");
  EXPECT_EQ(*seen[0].header("Accept"), "*/*");
  // The port is part of Host because the server listens on one that is not the scheme's default.
  EXPECT_EQ(*seen[0].header("Host"), "127.0.0.1:" + std::to_string(server->port()));
  // Every request went over one kept-alive connection.
  EXPECT_EQ(server->connections_accepted(), 1u);
}

TEST_P(HttpSchemeTest, MultipartUploadIsReadBackFieldByField) {
  auto server = start_server(GetParam());
  server->route("POST", "/upload", [](const ReceivedRequest& r) {
    auto parts = testing::read_multipart(r.body, r.header("Content-Type").value_or(""));
    if (!parts) return Reply::text(400, parts.error());
    std::string summary;
    // Flattens each part to "name,file name,type,size;", with "-" for what the part did not carry,
    // so that a single string comparison covers the number of parts, their order and their
    // attributes. The text field gives "worker_id,-,-,3;".
    for (const auto& p : *parts) {
      summary += p.name + "," + p.file_name.value_or("-") + "," + p.content_type.value_or("-") + "," +
                 std::to_string(p.body.size()) + ";";
    }
    Reply reply = Reply::text(200, summary);
    // The 300,000 bytes are compared on the server and only the verdict travels back, which keeps
    // the expected answer short. The file is the second part, after the text field.
    reply.body += (*parts)[1].body == std::string(300'000, '\x01') ? "same" : "differs";
    return reply;
  });
  Multipart form;
  form.add_text("worker_id", "w 1");
  // The quote in the name would end the quoted file name in the part's header, so it has to be
  // sent as %22. The reader does not decode it, which is why the expected summary contains
  // ref%22.png.
  form.add_file("file", "ref\".png", std::string(300'000, '\x01'), "image/png");
  Request request{.method = Method::kPost, .url = server->url("/upload")};
  // Puts both the encoded body and the Content-Type with its boundary on the request; the server
  // splits the body by the boundary it finds in that header.
  form.apply(request);
  auto response = send(*client(), std::move(request));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "worker_id,-,-,3;file,ref%22.png,image/png,300000;same");
}

// A file part read while it is sent: the service gets the same form with a
// Content-Length, the file read in pieces of at most the asked size; sent
// again on a 307, the source starts over.
TEST_P(HttpSchemeTest, AStreamedFilePartArrivesWholeWithItsLength) {
  auto server = start_server(GetParam());
  std::atomic<int> calls{0};
  server->route("POST", "/upload", [&](const ReceivedRequest& r) {
    // The first request is answered with a 307, which asks for the same method and body again. The
    // form is therefore checked on the second request, where it is whole only if the file source
    // was read from its start once more.
    if (calls++ == 0) return Reply::redirect(307, "/upload");
    auto parts = testing::read_multipart(r.body, r.header("Content-Type").value_or(""));
    if (!parts || parts->size() != 2) return Reply::text(400, "bad form");
    const bool chunked = r.header("Transfer-Encoding").has_value();
    // Answers with the text field, the file's name, the file's size, the announced length and the
    // length received. Chunked coding would add a sixth field, so the check for exactly five
    // fields below also fails if the client did not send a plain sized body.
    return Reply::text(200, (*parts)[0].body + "|" + (*parts)[1].file_name.value_or("-") + "|" +
                                std::to_string((*parts)[1].body.size()) + "|" + r.header("Content-Length").value_or("-") +
                                "|" + std::to_string(r.body.size()) + (chunked ? "|chunked" : ""));
  });
  qiro::test::TempDir dir("qiro-net-stream");
  // One byte more than 65536, so a source limited to 65536 has to hand out a full piece and then a
  // piece of a single byte.
  std::string bytes(65537, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  std::ofstream(dir.path() / "big.bin", std::ios::binary) << bytes;

  // The pieces a source hands out: never more than asked for.
  auto probe = file_body_source(dir.path() / "big.bin", 65536);
  ASSERT_TRUE(probe);
  // Far larger than the piece limit, so the size of what comes back is set by the source and not
  // by the room offered to it.
  std::vector<char> buffer(1 << 20);
  std::vector<size_t> pieces;
  for (;;) {
    auto n = (*probe)->read(buffer);
    ASSERT_TRUE(n);
    // A read of zero bytes marks the end of the file; it is not counted as a piece.
    if (*n == 0) break;
    pieces.push_back(*n);
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{65536, 1}));

  // A source of its own, since the probe above has been read to its end. The limit of 4096 makes
  // the upload take many reads: 65537 bytes are sixteen full pieces and one byte.
  auto source = file_body_source(dir.path() / "big.bin", 4096);
  ASSERT_TRUE(source);
  Multipart form;
  form.add_text("name", "big.bin");
  // One redirect is exactly what the route needs; a second 307 would make the request fail.
  Request request{.method = Method::kPost, .url = server->url("/upload"), .redirects = RedirectPolicy::follow(1)};
  // The streamed file becomes the last part, after the fields added to the form before this call,
  // which is why the server looks for the name at index 0 and the file at index 1.
  form.apply_streamed(request, "file", "big.bin", *source, "application/octet-stream");
  auto response = send(*client(), std::move(request));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  const auto parts = split(response->body, '|');
  ASSERT_EQ(parts.size(), 5u) << response->body;
  EXPECT_EQ(parts[0], "big.bin");
  EXPECT_EQ(parts[1], "big.bin");
  EXPECT_EQ(parts[2], "65537");
  // The announced length has to cover the whole form, boundaries and part headers included, and
  // not just the file. If the header were missing, "-" would be compared with a number and fail.
  EXPECT_EQ(parts[3], parts[4]);
  // The redirected request and its repetition, and no further attempt.
  EXPECT_EQ(calls.load(), 2);

  // A link is not followed, and a missing file is the system's reason.
  std::error_code ec;
  std::filesystem::create_symlink(dir.path() / "big.bin", dir.path() / "link.bin", ec);
  EXPECT_FALSE(file_body_source(dir.path() / "link.bin", 4096));
  auto missing = file_body_source(dir.path() / "none.bin", 4096);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kIo);
}

TEST_P(HttpSchemeTest, ChunkedAndRangedBodies) {
  auto server = start_server(GetParam());
  server->route("GET", "/chunked", [](const ReceivedRequest&) {
    Reply r = Reply::pattern(3'000'000);
    r.chunked = true;
    return r;
  });
  server->route("GET", "/file", [](const ReceivedRequest& r) {
    auto range = r.header("Range").value_or("");
    // Any Range header turns the answer into a 206, and its text is echoed in X-Range. Only
    // "bytes=2-5" changes the body, so the open-ended request below is judged by the header it
    // sent and not by its body.
    Reply reply = Reply::text(range.empty() ? 200 : 206, "0123456789");
    reply.headers.push_back({"X-Range", range});
    if (range == "bytes=2-5") reply.body = "2345";
    return reply;
  });
  auto c = client();
  auto chunked = send(*c, {.url = server->url("/chunked")});
  ASSERT_TRUE(chunked.has_value()) << chunked.error().message;
  std::string expected(3'000'000, 0);
  // fill_pattern() produces the bytes that Reply::pattern() sends, starting at the given offset,
  // so the expected body can be rebuilt here.
  testing::fill_pattern(0, expected);
  // Compared as a bool on purpose: EXPECT_EQ would print both strings of three million bytes on a
  // mismatch.
  EXPECT_TRUE(chunked->body == expected);
  // Both ends of a ByteRange are included, as in the header: {2, 5} asks for "bytes=2-5" and
  // yields the four bytes "2345". Without an end the header stops after the dash.
  auto ranged = send(*c, {.url = server->url("/file"), .range = ByteRange{2, 5}});
  ASSERT_TRUE(ranged.has_value());
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "2345");
  auto open = send(*c, {.url = server->url("/file"), .range = ByteRange{7, std::nullopt}});
  EXPECT_EQ(*open->header("X-Range"), "bytes=7-");
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpSchemeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// The kernel keeps this as a high-water mark in KiB for the whole process, and it does not fall
// when memory is freed. The difference of two readings therefore shows growth past the earlier
// peak, not the memory used in between.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The default size keeps the sanitizer run short; QIRO_NET_BIG_DOWNLOAD_MIB
// sets another (1024 for the full gibibyte).
TEST_F(HttpTest, LargeDownloadStreamsToDiskByteIdentical) {
  std::uint64_t mib = 256;
  if (const char* env = std::getenv("QIRO_NET_BIG_DOWNLOAD_MIB")) mib = std::strtoull(env, nullptr, 10);
  // A shift by 20 turns MiB into bytes: 256 becomes 268,435,456.
  const std::uint64_t size = mib << 20;
  auto server = start_server(false);
  server->route("GET", "/big", [size](const ReceivedRequest&) { return Reply::pattern(size); });
  qiro::test::TempDir dir("qiro-net");
  auto path = dir / "big.bin";
  auto c = client();
  long before = peak_rss_kib();
  // The coroutine lambda captures nothing and gets its inputs as parameters, which are stored in
  // the coroutine's own frame; captures would stay in the temporary closure. The reference to the
  // client holds because block_on() returns before the client goes out of scope. The other
  // coroutine lambdas follow the same pattern.
  auto written = runtime_->block_on([](Client& c, std::string url, std::filesystem::path path)
                                        -> runtime::Task<std::expected<std::uint64_t, Error>> {
    // Named, not a braced temporary: g++ 12 mishandles aggregate
    // temporaries inside co_await expressions.
    Request request{.url = url};
    auto stream = co_await c.open(std::move(request));
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await stream->read_to_file(path);
  }(*c, server->url("/big"), path));
  // Read before the file is checked, so that the comparison buffers below do not count. The
  // server's handlers run in this process too, so whatever the server buffers is part of the
  // growth.
  long growth_mib = (peak_rss_kib() - before) / 1024;
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, size);
  EXPECT_EQ(std::filesystem::file_size(path), size);
  EXPECT_LT(growth_mib, 64) << "the body was held in memory";
  std::ifstream in(path, std::ios::binary);
  std::vector<char> got(1 << 20), want(1 << 20);
  std::uint64_t offset = 0;
  while (offset < size) {
    // The last block may be shorter than the buffer. With a size of 256 MiB the loop makes 256
    // rounds of 1 MiB, each compared with the pattern generated from the same offset, so the file
    // is never held in memory as a whole.
    std::size_t n = std::min<std::uint64_t>(got.size(), size - offset);
    in.read(got.data(), static_cast<std::streamsize>(n));
    testing::fill_pattern(offset, std::span<char>(want.data(), n));
    ASSERT_EQ(std::memcmp(got.data(), want.data(), n), 0) << "at offset " << offset;
    offset += n;
  }
}

// A body to a file that cannot be written to its end fails as an I/O
// error naming the file; one to a pipe (no offsets to write at) arrives
// whole and in order.
TEST_F(HttpTest, BodyToFileIntoAPipeOrAFullDevice) {
  constexpr std::size_t kSize = 5'000'000;
  auto server = start_server(false);
  server->route("GET", "/body", [](const ReceivedRequest&) { return Reply::pattern(kSize); });
  auto c = client();
  auto to_file = [&](const std::filesystem::path& path) {
    return runtime_->block_on([](Client& c, std::string url, std::filesystem::path path)
                                  -> runtime::Task<std::expected<std::uint64_t, Error>> {
      Request request{.url = url};
      auto stream = co_await c.open(std::move(request));
      if (!stream) co_return std::unexpected(stream.error());
      co_return co_await stream->read_to_file(path);
    }(*c, server->url("/body"), path));
  };

  // Linux lets this device be opened and then fails writes to it for lack of space, so the error
  // comes from writing the body and not from opening the file.
  auto full = to_file("/dev/full");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, ErrorKind::kIo) << full.error().message;
  EXPECT_NE(full.error().message.find("cannot write /dev/full"), std::string::npos) << full.error().message;

  qiro::test::TempDir dir("qiro-net-pipe");
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string arrived;
  // Opening a FIFO waits until the other end is opened as well, and 5,000,000 bytes are far more
  // than a pipe holds. The reader therefore needs a thread of its own, or the download would wait
  // for it forever.
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    arrived.assign(std::istreambuf_iterator<char>(in), {});
  });
  auto piped = to_file(fifo);
  // The reader ends when the download closes its end of the pipe. Joining first makes it valid to
  // read the string the thread filled.
  reader.join();
  ASSERT_TRUE(piped.has_value()) << piped.error().message;
  EXPECT_EQ(*piped, kSize);
  std::string expected(kSize, 0);
  testing::fill_pattern(0, expected);
  EXPECT_TRUE(arrived == expected);
  // The client serves the next request after the failed one.
  auto again = send(*c, {.url = server->url("/body")});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->body.size(), kSize);
}

TEST_F(HttpTest, RedirectsFollowedAcrossOriginsWithoutSecrets) {
  // The landing server is declared first because the other server's handlers ask it for its URL;
  // being destroyed last, it outlives them. Both share one host and differ only in port, which is
  // enough to make them different origins.
  auto second = start_server(false);
  auto first = start_server(false);
  second->route("*", "/landing", echo_request);
  for (int status : {301, 302, 303, 307, 308}) {
    first->route("*", "/r" + std::to_string(status), [&, status](const ReceivedRequest&) {
      return Reply::redirect(status, second->url("/landing"));
    });
  }
  first->route("*", "/local", [](const ReceivedRequest&) { return Reply::redirect(302, "/same"); });
  first->route("*", "/same", echo_request);
  // X-Hub-Token counts as secret only because it is named here. X-API-Key and Authorization have
  // to be dropped across origins without being listed, while X-Test is an ordinary header and
  // travels on.
  auto c = client({.secret_headers = {"X-Hub-Token"}});
  Headers secrets = {{"X-API-Key", "key"}, {"Authorization", "Bearer t"}, {"X-Hub-Token", "h"}, {"X-Test", "kept"}};

  struct Case {
    int status;
    Method method;
    std::string expected;  // what the second origin saw
  };
  // A 303 turns the PUT into a GET, and a 302 does the same to a POST; in both the body is
  // dropped. A 307 or 308 repeats method and body. The last case shows that a 301 leaves a PUT
  // alone, so it arrives as "PUT|kept|b".
  const Case cases[] = {
      {301, Method::kGet, "GET|kept|"},    {302, Method::kPost, "GET|kept|"},   {303, Method::kPut, "GET|kept|"},
      {307, Method::kPost, "POST|kept|b"}, {308, Method::kPut, "PUT|kept|b"},  {301, Method::kPut, "PUT|kept|b"},
  };
  for (const auto& k : cases) {
    std::string body = k.method == Method::kGet ? "" : "b";
    auto response = send(*c, {.method = k.method, .url = first->url("/r" + std::to_string(k.status)), .headers = secrets, .body = body});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, k.expected) << k.status;
    // The response carries the URL that finally answered, not the one the request named.
    EXPECT_EQ(response->url, second->url("/landing"));
  }
  // The first origin got the secrets in every request, so their absence at the second comes from
  // the redirect and not from a client that never sent them.
  for (const auto& r : first->requests()) EXPECT_EQ(*r.header("X-API-Key"), "key");
  for (const auto& r : second->requests()) {
    EXPECT_FALSE(r.header("X-API-Key")) << r.method;
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_FALSE(r.header("X-Hub-Token"));
    EXPECT_EQ(*r.header("X-Test"), "kept");
  }
  // Within one origin the key travels on.
  auto local = send(*c, {.url = first->url("/local"), .headers = secrets});
  ASSERT_TRUE(local.has_value());
  // The last recorded request is the one the redirect led to, since the first server saw /local
  // just before it.
  EXPECT_EQ(*first->requests().back().header("X-API-Key"), "key");
  EXPECT_EQ(first->requests().back().path, "/same");
}

TEST_F(HttpTest, RedirectPolicyAndRefusals) {
  auto plain = start_server(false);
  auto secure = start_server(true);
  plain->route("GET", "/target", [](const ReceivedRequest&) { return Reply::text(200, "plain"); });
  secure->route("GET", "/down", [&](const ReceivedRequest&) { return Reply::redirect(302, plain->url("/target")); });
  plain->route("GET", "/up", [&](const ReceivedRequest&) { return Reply::redirect(302, secure->url("/ok")); });
  secure->route("GET", "/ok", [](const ReceivedRequest&) { return Reply::text(200, "secure"); });
  plain->route("GET", "/loop", [](const ReceivedRequest&) { return Reply::redirect(302, "/loop"); });
  plain->route("GET", "/ftp", [](const ReceivedRequest&) { return Reply::redirect(302, "ftp://127.0.0.1/x"); });
  auto c = client();

  // A redirect from HTTPS to plain HTTP is refused as an error rather than handed back as a 302.
  // The check that the plain server saw nothing has to come before the requests below, which do
  // reach it.
  auto down = send(*c, {.url = secure->url("/down"), .headers = {{"X-API-Key", "k"}}});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, ErrorKind::kRedirectRefused);
  EXPECT_TRUE(plain->requests().empty());

  // The opposite direction, from plain HTTP to HTTPS, is followed under the default policy.
  auto up = send(*c, {.url = plain->url("/up")});
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ(up->body, "secure");

  // With redirects switched off the 302 is an ordinary successful response, so the caller can read
  // its Location.
  auto none = send(*c, {.url = plain->url("/up"), .redirects = RedirectPolicy::none()});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(*none->header("Location"), secure->url("/ok"));

  // Three redirects allowed means four requests: the first one and three that follow. The redirect
  // in the fourth answer is the one too many, hence the count of 4 below.
  auto loop = send(*c, {.url = plain->url("/loop"), .redirects = RedirectPolicy::follow(3)});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind, ErrorKind::kTooManyRedirects);
  std::size_t loops = 0;
  for (const auto& r : plain->requests()) loops += r.path == "/loop";
  EXPECT_EQ(loops, 4u);

  // A redirect to a scheme the client does not speak is reported as a refused redirect, while the
  // same kind of URL given directly by the caller is an invalid URL, as BrokenAnswersAreErrors
  // checks.
  auto ftp = send(*c, {.url = plain->url("/ftp")});
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().kind, ErrorKind::kRedirectRefused);
}

TEST_F(HttpTest, StallsEndInTimeouts) {
  auto server = start_server(false);
  // The two routes stall at different stages: this one before anything is answered, the next after
  // half of a 100,000-byte body. The idle time-out has to cover both waits.
  server->route("GET", "/silent", [](const ReceivedRequest&) {
    Reply r = Reply::text(200, "late");
    r.delay = 30s;
    return r;
  });
  server->route("GET", "/midway", [](const ReceivedRequest&) {
    Reply r = Reply::pattern(100'000);
    r.pause_at = 50'000;
    r.pause = 30s;
    return r;
  });
  auto c = client();
  // The idle limit of 300 ms is a hundredth of the server's 30 s pause, so a client that waited
  // the pause out would get a complete answer and fail the test.
  Timeouts quick{.connect = 1s, .idle = 300ms};
  auto silent = send(*c, {.url = server->url("/silent"), .timeouts = quick});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, ErrorKind::kTimeout) << silent.error().message;
  auto midway = send(*c, {.url = server->url("/midway"), .timeouts = quick});
  ASSERT_FALSE(midway.has_value());
  EXPECT_EQ(midway.error().kind, ErrorKind::kTimeout) << midway.error().message;
  server->stop();
}

// Large bodies of announced length over both schemes (over TLS they are
// decrypted as they arrive, many records per wait): one that stalls halfway
// times out, one whose connection drops halfway is incomplete, in memory as
// well as to a file, and the client goes on to serve the next request.
TEST_P(HttpSchemeTest, LargeBodiesThatStallOrBreakOffFail) {
  auto server = start_server(GetParam());
  constexpr std::size_t kSize = 3'000'000;
  server->route("GET", "/midway", [](const ReceivedRequest&) {
    Reply r = Reply::pattern(kSize);
    r.pause_at = kSize / 2;
    r.pause = 30s;
    return r;
  });
  server->route("GET", "/short", [](const ReceivedRequest&) {
    Reply r = Reply::pattern(kSize);
    // Seven bytes past the middle, so the break does not fall on a round offset.
    r.drop_after = kSize / 2 + 7;
    return r;
  });
  server->route("GET", "/whole", [](const ReceivedRequest&) { return Reply::pattern(kSize); });
  auto c = client();
  Timeouts quick{.connect = 10s, .idle = 500ms};
  qiro::test::TempDir dir("qiro-net-broken");
  auto to_file = [&](const std::string& path) {
    return runtime_->block_on([](Client& c, std::string url, Timeouts t, std::filesystem::path file)
                                  -> runtime::Task<std::expected<std::uint64_t, Error>> {
      Request request{.url = url, .timeouts = t};
      auto stream = co_await c.open(std::move(request));
      if (!stream) co_return std::unexpected(stream.error());
      co_return co_await stream->read_to_file(file);
    }(*c, server->url(path), quick, dir.path() / "body"));
  };
  // Each path is fetched twice, into memory and to a file, because the two ways of reading have to
  // report the same kind of error. A stall and a lost connection must stay distinguishable.
  for (auto [path, kind] : {std::pair{"/midway", ErrorKind::kTimeout}, std::pair{"/short", ErrorKind::kIncompleteBody}}) {
    auto whole = send(*c, {.url = server->url(path), .timeouts = quick});
    ASSERT_FALSE(whole.has_value()) << path;
    EXPECT_EQ(whole.error().kind, kind) << path << ": " << whole.error().message;
    auto file = to_file(path);
    ASSERT_FALSE(file.has_value()) << path;
    EXPECT_EQ(file.error().kind, kind) << path << ": " << file.error().message;
  }
  // Writes to the same file name as the failed downloads, so the comparison below also shows that
  // nothing they left behind remains in the result.
  auto whole = to_file("/whole");
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(*whole, kSize);
  std::string expected(kSize, 0);
  testing::fill_pattern(0, expected);
  std::ifstream in(dir.path() / "body", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == expected);
  server->stop();
}

// A loopback listener that records each request's head byte for byte and
// answers every request on the connection with an empty 200.
class HeadRecorder {
 public:
  // The port is left at zero for the kernel to choose, and getsockname() reads back which one it
  // is. The thread starts last because it uses the listener. A client may connect before the
  // thread reaches accept(), since the socket is listening already and the connection is queued.
  HeadRecorder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes a thread waiting in accept(), which then returns from serve()
  // and can be joined. A thread still reading from a connection leaves only when the client closes
  // it, so the client has to be released before the recorder: declare the recorder first.
  ~HeadRecorder() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because the serving thread may be adding to the list.
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Serves one connection at a time: the next is accepted after the client has closed the current
  // one. Whatever was read beyond one request stays in the buffer and begins the next, so requests
  // that share a read are still told apart.
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string data;
      char buffer[4096];
      for (;;) {
        auto end = data.find("\r\n\r\n");
        // The blank line may arrive split over two reads; searching the whole buffer again after
        // each read finds it all the same.
        if (end == std::string::npos) {
          ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          data.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        std::string head = data.substr(0, end + 4);
        auto at = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and the number ends at the carriage return. The
        // search is case-sensitive and relies on the spelling the client uses. Without the header
        // the request is taken to have no body.
        std::size_t body = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
        while (data.size() < end + 4 + body) {
          ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          data.append(buffer, static_cast<std::size_t>(n));
        }
        data.erase(0, end + 4 + body);
        {
          // Recorded before the answer is written, so once the client has its response the head is
          // already in the list. The test counts on this when it expects i + 1 heads straight
          // after request i.
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
        }
        // The zero length tells the client where the answer ends, so it can keep the connection
        // for the next request.
        std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (::write(fd, answer.data(), answer.size()) < 0) break;
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

TEST_F(HttpTest, RequestHeadsGoOutByteForByte) {
  // Declared before the client so that it is destroyed after it; its destructor waits for a thread
  // that may be reading from the client's kept connection.
  HeadRecorder recorder;
  auto c = client();
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", recorder.port());
  struct Case {
    Method method;
    Headers headers;
    std::string body;
    std::string expected;  // after the request line and Host
  };
  // Accept comes first, with the caller's value if there is one, and Content-Length last. Blanks
  // around a value are trimmed. With an empty body, PUT and OPTIONS announce a length of 0, while
  // GET, DELETE and PATCH send no length at all.
  const std::vector<Case> cases = {
      {Method::kGet, {{"X-A", " spaced\t "}}, "", "Accept: */*\r\nX-A: spaced\r\n\r\n"},
      {Method::kPost, {{"Content-Type", "text/plain"}}, "abc",
       "Accept: */*\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n"},
      {Method::kPut, {}, "", "Accept: */*\r\nContent-Length: 0\r\n\r\n"},
      {Method::kOptions, {}, "", "Accept: */*\r\nContent-Length: 0\r\n\r\n"},
      {Method::kDelete, {}, "", "Accept: */*\r\n\r\n"},
      {Method::kPatch, {{"Accept", "application/json"}}, "", "Accept: application/json\r\n\r\n"},
      // Repeated names stay together, in the order given.
      {Method::kGet, {{"X-A", "1"}, {"Y", "y"}, {"x-a", "2"}}, "", "Accept: */*\r\nX-A: 1\r\nx-a: 2\r\nY: y\r\n\r\n"},
      // A Content-Length of the caller's is replaced by the body's own, last.
      {Method::kPost, {{"Content-Length", "99"}, {"X-B", "b"}}, "abc",
       "Accept: */*\r\nX-B: b\r\nContent-Length: 3\r\n\r\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    Request r{.method = k.method, .url = recorder.url("/p?q=1"), .headers = k.headers, .body = k.body};
    auto response = send(*c, std::move(r));
    ASSERT_TRUE(response.has_value()) << i << ": " << response.error().message;
    auto heads = recorder.heads();
    ASSERT_EQ(heads.size(), i + 1);
    // Compares the whole head, so a header that is added, missing or out of order fails. The first
    // case must read "GET /p?q=1 HTTP/1.1", then Host, Accept and "X-A: spaced", each ended by CR
    // LF, and a blank line.
    EXPECT_EQ(heads.back(), fmt::format("{} /p?q=1 HTTP/1.1\r\n", method_name(k.method)) + host + k.expected) << i;
  }
}

// A server that takes an upload slowly (64 KiB every 10 ms, from a small
// receive buffer) and answers with the byte count: the whole upload takes
// longer than the idle time-out, no single wait does.
TEST_F(HttpTest, SlowButSteadyUploadNeverTimesOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before listening so that accepted connections inherit it. With a large receive buffer the
  // kernel could take in much of the upload at once, and the client would hardly notice the slow
  // reader.
  int small = 64 * 1024;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread server([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    std::vector<char> buffer(64 * 1024);
    std::size_t body = 0;
    // Reads one byte at a time so that it stops exactly at the blank line and takes nothing of the
    // body, which is counted separately below.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buffer.data(), 1);
      if (n <= 0) break;
      head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    auto at = head.find("Content-Length: ");
    std::size_t want = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
    // At most 64 KiB per round with 10 ms of sleep: 24 MiB take at least 384 rounds, so 3.84 s or
    // more, well past the idle limit of 1.5 s, while a single pause stays far below it.
    while (body < want) {
      ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), want - body));
      if (n <= 0) break;
      body += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(10ms);
    }
    std::string count = std::to_string(body);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) + "\r\nConnection: close\r\n\r\n" + count;
    (void)!::write(fd, answer.data(), answer.size());
    ::close(fd);
  });
  std::string body(24u << 20, 'u');
  auto url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/upload";
  auto r = send(*client(), {.method = Method::kPut, .url = url, .body = body, .timeouts = Timeouts{.connect = 10s, .idle = 1500ms}});
  // Joined before the assertions, because an ASSERT that fails returns from the test at once, and
  // destroying a thread that is still joinable ends the process.
  server.join();
  ::close(listener);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, std::to_string(body.size()));
}

// A listener whose accept queue is full drops further connection attempts, so
// connecting to it hangs until the connect time-out.
TEST_F(HttpTest, UnansweredConnectEndsInTimeout) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // These connections are never accepted and so use up the queue. The sockets are non-blocking
  // because connect() would otherwise hang here on those that no longer fit.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  auto c = client();
  auto url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  auto start = std::chrono::steady_clock::now();
  // The two limits are far apart so that the outcome tells them apart: ending within 10 s shows
  // that the connect limit of 300 ms applied and not the idle limit of 30 s.
  auto r = send(*c, {.url = url, .timeouts = Timeouts{.connect = 300ms, .idle = 30s}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kTimeout) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(HttpTest, CancelFromAnotherTaskEndsTheRequestPromptly) {
  auto server = start_server(true);
  server->route("GET", "/silent", [](const ReceivedRequest&) {
    Reply r = Reply::text(200, "late");
    r.delay = 30s;
    return r;
  });
  server->route("GET", "/slow-body", [](const ReceivedRequest&) {
    Reply r = Reply::pattern(1'000'000);
    r.pause_at = 1000;
    r.pause = 30s;
    return r;
  });
  auto c = client();
  // The first path is cancelled while the client waits for the answer to begin, the second after
  // 1000 bytes of the body, so both waits have to react to the token.
  for (std::string path : {"/silent", "/slow-body"}) {
    CancelToken token;
    std::atomic<std::int64_t> cancelled_at{0};
    // Started before the request because send() blocks this thread. The token is passed by value
    // and still acts on the request that holds another copy. The time is stored before cancel() is
    // called, so the reference has had its last use by the time the request can end as cancelled.
    runtime_->spawn([](CancelToken token, std::atomic<std::int64_t>& at) -> runtime::Task<void> {
      co_await runtime::sleep_for(300ms);
      at = std::chrono::steady_clock::now().time_since_epoch().count();
      token.cancel();
    }(token, cancelled_at));
    auto result = send(*c, {.url = server->url(path), .cancel = token});
    auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::kCancelled) << result.error().message;
    ASSERT_NE(cancelled_at.load(), 0);
    // The server holds the answer for 30 s: ending long before that means the
    // cancel ended the request, however loaded the machine is.
    EXPECT_LT(std::chrono::steady_clock::duration(ended - cancelled_at.load()), 10s) << path;
  }
  // A token cancelled before the call sends nothing.
  CancelToken early;
  early.cancel();
  auto before = server->requests().size();
  EXPECT_EQ(send(*c, {.url = server->url("/silent"), .cancel = early}).error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(server->requests().size(), before);
  server->stop();
}

TEST_F(HttpTest, RefusedHeaderValueSendsNothing) {
  auto server = start_server(false);
  server->route("GET", "/", echo_request);
  auto c = client();
  // Line breaks would let a value start a header of its own, and NUL and DEL are control
  // characters; all four values have to be refused. The length of 3 is needed because a string
  // built from the literal alone would stop at the NUL.
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3), std::string("\x7F")}) {
    auto r = send(*c, {.url = server->url("/"), .headers = {{"X-API-Key", bad}}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidHeader);
  }
  EXPECT_EQ(send(*c, {.url = server->url("/"), .headers = {{"Bad Name", "v"}}}).error().kind, ErrorKind::kInvalidHeader);
  // No connection at all was made, which shows that headers are checked before connecting and not
  // just before writing.
  EXPECT_EQ(server->connections_accepted(), 0u);
  // Default headers go through the same check when the client is created, so the mistake surfaces
  // there and not at the first request.
  EXPECT_FALSE(Client::create(runtime_->executor(), {.default_headers = {{"X-API-Key", "a\nb"}}}).has_value());
}

TEST_F(HttpTest, BrokenAnswersAreErrors) {
  auto server = start_server(false);
  server->route("GET", "/short", [](const ReceivedRequest&) {
    Reply r = Reply::pattern(1000);
    r.drop_after = 600;
    return r;
  });
  server->route("GET", "/dropped", [](const ReceivedRequest&) {
    Reply r = Reply::text(200, "x");
    r.drop_after = 0;
    // The head announces ten bytes and the connection drops before the first of them: an answer
    // that began properly but has no body counts as incomplete, not as empty.
    r.announced_length = 10;
    return r;
  });
  server->route("GET", "/big", [](const ReceivedRequest&) { return Reply::pattern(5000); });
  auto c = client();
  auto short_body = send(*c, {.url = server->url("/short")});
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().kind, ErrorKind::kIncompleteBody) << short_body.error().message;
  auto dropped = send(*c, {.url = server->url("/dropped")});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, ErrorKind::kIncompleteBody);
  // The limit of 4096 is below the 5000 bytes the route sends. The same URL without that limit
  // succeeds right after, so the error comes from the limit and leaves the client usable.
  auto limited = runtime_->block_on(c->send({.url = server->url("/big")}, 4096));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().kind, ErrorKind::kBodyTooLarge);
  // The client is still fine afterwards.
  EXPECT_TRUE(send(*c, {.url = server->url("/big")}).has_value());

  // Read while the server is still running; the request below then goes to a port where it no
  // longer answers.
  auto port = server->port();
  server->stop();
  auto refused = send(*c, {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(refused.has_value());
  // Either kind is right: the attempt may be refused outright, or the connection may be closed
  // under the request.
  EXPECT_TRUE(refused.error().kind == ErrorKind::kConnect || refused.error().kind == ErrorKind::kConnectionClosed)
      << refused.error().message;
  auto bad_url = send(*c, {.url = "ftp://127.0.0.1/"});
  EXPECT_EQ(bad_url.error().kind, ErrorKind::kInvalidUrl);
  EXPECT_EQ(send(*c, {.url = "not a url"}).error().kind, ErrorKind::kInvalidUrl);
}

// A whole answer hidden behind another: if the client read it as the next
// answer, every later answer on that connection would belong to the request
// before it.
constexpr std::string_view kStaleAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";

TEST_P(HttpSchemeTest, BytesAfterACompleteAnswerAreNeverReadAsTheNextOne) {
  auto server = start_server(GetParam());
  // Announces two bytes but sends a whole second answer behind them. The client must return "ok"
  // and then give the connection up, as the surplus is already waiting on it.
  server->route("GET", "/longer", [](const ReceivedRequest&) {
    Reply r = Reply::text(200, "ok" + std::string(kStaleAnswer));
    r.announced_length = 2;
    return r;
  });
  server->route("GET", "/no-content", [](const ReceivedRequest&) { return Reply::text(204, std::string(kStaleAnswer)); });
  server->route("HEAD", "/head", [](const ReceivedRequest&) { return Reply::text(200, "body"); });
  server->route("GET", "/fresh", [](const ReceivedRequest& r) { return Reply::text(200, "fresh" + r.query); });
  auto c = client();
  // Each path picks up the connection that the previous round's requests left. The three answers
  // with a surplus each cost their connection; the HEAD answer has none and keeps it. The paths
  // thus use connections 1, 2, 3 and 4, and the last requests stay on the fourth, which gives the
  // total of 4.
  for (std::string path : {"/longer", "/no-content", "/longer", "/head"}) {
    auto first = send(*c, {.method = path == "/head" ? Method::kHead : Method::kGet, .url = server->url(path)});
    ASSERT_TRUE(first.has_value()) << path << ": " << first.error().message;
    EXPECT_EQ(first->body, path == "/longer" ? "ok" : "") << path;
    // Lets the surplus of a 204 (sent after its headers) arrive before the
    // next request picks a connection.
    std::this_thread::sleep_for(50ms);
    // Each request carries its own number and expects it back, so an answer shifted by one shows
    // up as "stale" or as the number of the request before.
    for (int i = 0; i < 3; ++i) {
      auto next = send(*c, {.url = server->url("/fresh?" + std::to_string(i))});
      ASSERT_TRUE(next.has_value()) << path << ": " << next.error().message;
      EXPECT_EQ(next->body, "fresh" + std::to_string(i)) << "after " << path;
    }
  }
  // A clean answer still leaves its connection for the next request: four
  // polluted connections, plus one each for the next requests.
  EXPECT_EQ(server->connections_accepted(), 4u);
}

// Lines a server writes 300 ms apart reach the caller as they come, and
// the idle time-out restarts with every piece: the whole body takes longer
// than the time-out, no pause does.
// read_into() fills every buffer but the last, whatever pieces the server
// writes: sized and chunked bodies, a body that is an exact multiple of the
// buffer, an empty one, and one cut short.
TEST_P(HttpSchemeTest, ReadIntoFillsEachBufferUntilTheEnd) {
  constexpr std::size_t kBuffer = 64 * 1024;
  struct Case {
    std::string path;
    std::uint64_t size;
    bool chunked;
    std::optional<std::uint64_t> drop_after;
  };
  // 1,000,003 bytes are 15 full buffers and 16,963 bytes. Four whole buffers need a fifth read
  // that returns 0, and the empty body a single read of 0. The broken body comes last, because its
  // connection cannot be used again and the test expects one connection in all.
  const std::vector<Case> cases = {
      {"/sized", 1'000'003, false, std::nullopt},   {"/chunked", 1'000'003, true, std::nullopt},
      {"/multiple", 4 * kBuffer, false, std::nullopt}, {"/empty", 0, false, std::nullopt},
      {"/short", 300'000, false, 200'000},
  };
  auto server = start_server(GetParam());
  for (const auto& k : cases) {
    server->route("GET", k.path, [k](const ReceivedRequest&) {
      Reply r = Reply::pattern(k.size);
      r.chunked = k.chunked;
      // Pieces of 10,000 bytes do not divide the buffer evenly, so filling it takes several pieces
      // and usually ends in the middle of one.
      r.piece_size = 10'000;
      r.drop_after = k.drop_after;
      return r;
    });
  }
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    struct Read {
      std::vector<std::size_t> sizes;
      std::string body;
      std::optional<Error> error;
    };
    auto read = runtime_->block_on([](Client& c, std::string url) -> runtime::Task<Read> {
      Read out;
      Request request{.url = url};
      auto stream = co_await c.open(std::move(request));
      if (!stream) {
        out.error = stream.error();
        co_return out;
      }
      std::vector<char> buffer(kBuffer);
      for (;;) {
        auto got = co_await stream->read_into(buffer);
        if (!got) {
          out.error = got.error();
          co_return out;
        }
        // The last size is recorded even when it is 0, so the list is not empty for an empty body
        // and its last entry is below the buffer size in each complete case.
        out.sizes.push_back(*got);
        out.body.append(buffer.data(), *got);
        // A short read is the sign that the body has ended; a full one says nothing, so the loop
        // has to ask again.
        if (*got < buffer.size()) break;
      }
      // Once the body has ended, further calls find nothing.
      auto again = co_await stream->read_into(buffer);
      if (!again || *again != 0) out.error = Error{ErrorKind::kProtocol, "read past the end"};
      co_return out;
    }(*c, server->url(k.path)));
    if (k.drop_after) {
      ASSERT_TRUE(read.error);
      EXPECT_EQ(read.error->kind, ErrorKind::kIncompleteBody) << read.error->message;
      continue;
    }
    ASSERT_FALSE(read.error) << read.error->message;
    std::string expected(k.size, 0);
    testing::fill_pattern(0, expected);
    EXPECT_TRUE(read.body == expected);
    ASSERT_FALSE(read.sizes.empty());
    // Written as i + 1 < size so that the last read is left out; it is checked on its own below.
    for (std::size_t i = 0; i + 1 < read.sizes.size(); ++i) EXPECT_EQ(read.sizes[i], kBuffer) << i;
    EXPECT_LT(read.sizes.back(), kBuffer);
  }
  // Bodies read to their end leave their connection for the next request.
  EXPECT_EQ(server->connections_accepted(), 1u);
}

TEST_P(HttpSchemeTest, StreamedBodiesArriveAsTheyAreSent) {
  auto server = start_server(GetParam());
  constexpr int kLines = 8;
  std::string lines;
  for (int i = 0; i < kLines; ++i) lines += fmt::format("line {}\n", i);
  for (bool chunked : {false, true}) {
    server->route("GET", chunked ? "/chunked" : "/sized", [&lines, chunked](const ReceivedRequest&) {
      Reply r = Reply::text(200, lines);
      r.chunked = chunked;
      r.piece_size = 7;
      r.piece_pause = 300ms;
      return r;
    });
  }
  auto c = client();
  for (std::string path : {"/sized", "/chunked"}) {
    auto pieces = runtime_->block_on([](Client& c, std::string url) -> runtime::Task<std::expected<std::vector<std::string>, Error>> {
      Request request{.url = url, .timeouts = Timeouts{.connect = 10s, .idle = 1500ms}};
      auto stream = co_await c.open(std::move(request));
      if (!stream) co_return std::unexpected(stream.error());
      std::vector<std::string> pieces;
      for (;;) {
        auto piece = co_await stream->read_some();
        if (!piece) co_return std::unexpected(piece.error());
        // An empty piece marks the end of the body, so it is not added to the list.
        if (piece->empty()) co_return pieces;
        pieces.emplace_back(*piece);
      }
    }(*c, server->url(path)));
    ASSERT_TRUE(pieces.has_value()) << path << ": " << pieces.error().message;
    std::string joined;
    for (const auto& p : *pieces) joined += p;
    EXPECT_EQ(joined, lines) << path;
    // Nothing waits for a fuller piece: each holds a line or two at most.
    EXPECT_GE(pieces->size(), static_cast<std::size_t>(kLines / 2)) << path;
    for (const auto& p : *pieces) EXPECT_LE(p.size(), 14u) << path;
  }
}

// A long body that pours in and then stalls: the bytes sent before the
// stall reach the reader during it, not once the sender goes on, and the
// whole body arrives in order.
TEST_P(HttpSchemeTest, ALongBodyDeliversWhatCameBeforeAStall) {
  auto server = start_server(GetParam());
  static constexpr std::uint64_t kSize = 6'000'000;
  static constexpr std::uint64_t kStallAt = 4'000'003;
  server->route("GET", "/stalls", [](const ReceivedRequest&) {
    Reply r = Reply::pattern(kSize);
    // Pieces close enough together to pour in, each waited for.
    r.piece_size = 100'000;
    r.piece_pause = 3ms;
    r.pause_at = kStallAt;
    r.pause = 1500ms;
    return r;
  });
  auto c = client();
  // Notes the total number of bytes read, including the piece just received, and when it came. The
  // test later looks for the entry that reaches the stall.
  struct Seen {
    std::uint64_t done;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Seen> seen;
  auto body = runtime_->block_on([](Client& c, std::string url, std::vector<Seen>& seen)
                                     -> runtime::Task<std::expected<std::string, Error>> {
    // The idle limit is longer than the 1.5 s stall, so the pause delays the body but does not end
    // it.
    Request request{.url = url, .timeouts = Timeouts{.connect = 10s, .idle = 5s}};
    auto stream = co_await c.open(std::move(request));
    if (!stream) co_return std::unexpected(stream.error());
    std::string all;
    for (;;) {
      auto piece = co_await stream->read_some();
      if (!piece) co_return std::unexpected(piece.error());
      if (piece->empty()) co_return all;
      all += *piece;
      seen.push_back({all.size(), std::chrono::steady_clock::now()});
    }
  }(*c, server->url("/stalls"), seen));
  ASSERT_TRUE(body.has_value()) << body.error().message;
  std::string expected(kSize, 0);
  testing::fill_pattern(0, expected);
  EXPECT_TRUE(*body == expected);
  // Everything before the stall was read while the sender waited.
  auto at_stall = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.done >= kStallAt; });
  // The first entry at or past the stall has to hit it exactly. A larger total would mean that
  // bytes sent after the stall came together with the last ones sent before it.
  ASSERT_NE(at_stall, seen.end());
  EXPECT_EQ(at_stall->done, kStallAt) << "bytes from before the stall were held back until after it";
  // Held-back bytes would arrive milliseconds before the rest; the bound
  // leaves a busy machine most of the 1.5 s stall to read them in.
  ASSERT_NE(at_stall + 1, seen.end());
  EXPECT_GE((at_stall + 1)->at - at_stall->at, 500ms);
}

TEST_P(HttpSchemeTest, WholeBodiesAreSizedByTheirHeader) {
  auto server = start_server(GetParam());
  constexpr std::size_t kSize = 10'000'000;
  server->route("GET", "/sized", [](const ReceivedRequest&) { return Reply::pattern(kSize); });
  // Announces its size, then stalls: only the header can refuse it in time.
  server->route("GET", "/stalled", [](const ReceivedRequest&) {
    Reply r = Reply::pattern(kSize);
    // The head goes out with its length of 10,000,000, and then not one byte of the body for 30 s.
    r.pause_at = 0;
    r.pause = 30s;
    return r;
  });
  server->route("GET", "/chunked", [](const ReceivedRequest&) {
    Reply r = Reply::pattern(300'000);
    r.chunked = true;
    return r;
  });
  auto c = client();
  auto sized = send(*c, {.url = server->url("/sized")});
  ASSERT_TRUE(sized.has_value()) << sized.error().message;
  ASSERT_EQ(sized->body.size(), kSize);
  std::string expected(kSize, 0);
  testing::fill_pattern(0, expected);
  EXPECT_TRUE(sized->body == expected);
  // Reserved once for the announced length, not grown by doubling.
  EXPECT_LT(sized->body.capacity(), kSize + 4096);

  Timeouts quick{.connect = 10s, .idle = 5s};
  // The limit of 1,048,576 is below the announced length. A client that waited for the body first
  // would run into the idle limit of 5 s and report a time-out, so the kind of error shows that
  // the header alone decided.
  auto stalled = runtime_->block_on(c->send({.url = server->url("/stalled"), .timeouts = quick}, 1 << 20));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, ErrorKind::kBodyTooLarge) << stalled.error().message;
  // The same refusal through an opened stream: open() succeeds, since it has no limit to apply,
  // and read_all() has to compare the announced length before it waits for data.
  auto streamed = runtime_->block_on([](Client& c, std::string url, Timeouts quick) -> runtime::Task<std::expected<std::string, Error>> {
    Request request{.url = url, .timeouts = quick};
    auto stream = co_await c.open(std::move(request));
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await stream->read_all(1 << 20);
  }(*c, server->url("/stalled"), quick));
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().kind, ErrorKind::kBodyTooLarge) << streamed.error().message;

  // Without a length the limit holds as the body arrives, to the byte.
  auto over = runtime_->block_on(c->send({.url = server->url("/chunked")}, 299'999));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ErrorKind::kBodyTooLarge);
  // A limit equal to the body's size is enough; 299,999 above was one byte too few.
  auto exact = runtime_->block_on(c->send({.url = server->url("/chunked")}, 300'000));
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 300'000u);
  server->stop();
}

TEST_F(HttpTest, RedirectLocationsAreReadAsBrowsersDo) {
  auto server = start_server(false);
  // The Location holds raw blanks and UTF-8 bytes. The client has to encode them before asking: a
  // blank becomes %20 and the bytes C3 A9 become %C3%A9, giving the path under which the next
  // route is registered.
  server->route("GET", "/raw", [](const ReceivedRequest&) { return Reply::redirect(302, "/dir/a b/\xC3\xA9?q=\xC3\xBC x"); });
  server->route("GET", "/dir/a%20b/%C3%A9", [](const ReceivedRequest& r) { return Reply::text(200, r.query); });
  server->route("GET", "/empty", [](const ReceivedRequest&) { return Reply::redirect(302, ""); });
  auto c = client();
  auto raw = send(*c, {.url = server->url("/raw")});
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->body, "q=%C3%BC%20x");
  EXPECT_EQ(raw->url, server->url("/dir/a%20b/%C3%A9?q=%C3%BC%20x"));
  // An empty Location leads nowhere: the answer goes to the caller as it is.
  auto empty = send(*c, {.url = server->url("/empty")});
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(empty->status, 302);
  std::size_t asked = 0;
  // Resolved as a reference, an empty Location would name the same URL again, and the client would
  // keep asking for it. Exactly one request shows that it did not.
  for (const auto& r : server->requests()) asked += r.path == "/empty";
  EXPECT_EQ(asked, 1u);
}

// The host a URL names is the host the client connects to: the request
// for a confusable URL is refused before anything is sent.
TEST_F(HttpTest, ConfusableUrlsConnectNowhere) {
  auto server = start_server(false);
  server->route("*", "/x", echo_request);
  auto c = client();
  std::string port = std::to_string(server->port());
  // In turn: a host name continued after the port, two "@" signs that leave open which host is
  // meant, an encoded NUL inside the host, and a port with a letter in it. Each begins with or
  // contains the real server's address, so a lenient parser could end up connecting to it.
  for (std::string bad : {"http://127.0.0.1:" + port + ".evil.com/x", "http://user@127.0.0.2:" + port + "@127.0.0.1:" + port + "/x",
                          "http://127.0.0.1%00.evil.com:" + port + "/x", "http://127.0.0.1:" + port + "x/x"}) {
    auto r = send(*c, {.url = bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidUrl) << bad;
  }
  // Has to stay ahead of the numeric request below, which does connect.
  EXPECT_EQ(server->connections_accepted(), 0u);
  // Numeric forms name the address they resolve to.
  auto numeric = send(*c, {.url = "http://0x7f.1:" + port + "/x"});
  ASSERT_TRUE(numeric.has_value()) << numeric.error().message;
  // In the short form the last number fills the remaining bytes: 0x7f is 127 and 1 stands for
  // 0.0.1, so 0x7f.1 is 127.0.0.1. Both the reported URL and the Host header carry the plain form.
  EXPECT_EQ(numeric->url, "http://127.0.0.1:" + port + "/x");
  EXPECT_EQ(*server->requests().back().header("Host"), "127.0.0.1:" + port);
}

// Against Debian's nginx: bodies of sizes around the TLS record and read
// buffer sizes, whole, streamed and to a file, all over the kept-alive
// connections nginx offers.
TEST_P(HttpSchemeTest, NginxBodiesArriveWholeOverKeptAliveConnections) {
  if (!testing::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
  qiro::test::TempDir www("qiro-net-www");
  const std::filesystem::path& root = www.path();
  // 16384 is the most plaintext a TLS record holds, so its neighbours fall just short of a record
  // or spill over into a second one. 65537 and 262145 are one byte past 64 KiB and 256 KiB.
  const std::uint64_t sizes[] = {0, 1, 16383, 16384, 16385, 65537, 262145, 3'000'017};
  for (auto size : sizes) {
    std::string bytes(size, 0);
    // Each file's pattern starts at an offset equal to its size, so the files are not simply
    // prefixes of one another and an answer for the wrong file is noticed.
    testing::fill_pattern(size, bytes);
    std::ofstream(root / std::to_string(size), std::ios::binary) << bytes;
  }
  auto nginx = testing::Nginx::start({.root = root,
                                      .tls = GetParam() ? &certificates() : nullptr,
                                      .server_config = "    location = /status { stub_status; }"});
  ASSERT_TRUE(nginx.has_value()) << nginx.error();
  auto c = client();
  // "Active connections: 1\nserver accepts handled requests\n 2 2 99\n...":
  // the connections nginx accepted so far (its start-up probe counts too).
  auto accepted = [&] {
    auto status = send(*c, {.url = (*nginx)->url("/status")});
    EXPECT_TRUE(status.has_value());
    // 9 is the length of "requests" and its line break. stoi() skips the blank after it and stops
    // at the next one, so " 2 2 99" gives 2. -1 stands for a status page that could not be
    // fetched.
    return status ? std::stoi(status->body.substr(status->body.find("requests\n") + 9)) : -1;
  };
  // This first call also opens the client's connection, which is then part of the count. As long
  // as that connection is reused, the count at the end is the same.
  int accepted_first = accepted();
  // The second round starts again with the empty file after the largest one. As the downloads
  // share one file name, it also shows that a shorter body replaces a longer file completely.
  for (int round = 0; round < 2; ++round) {
    for (auto size : sizes) {
      std::string expected(size, 0);
      testing::fill_pattern(size, expected);
      std::string url = (*nginx)->url("/" + std::to_string(size));
      auto whole = send(*c, {.url = url});
      ASSERT_TRUE(whole.has_value()) << whole.error().message;
      EXPECT_TRUE(whole->body == expected) << size;
      auto pieces = runtime_->block_on([](Client& c, std::string url) -> runtime::Task<std::expected<std::string, Error>> {
        Request request{.url = url};
        auto stream = co_await c.open(std::move(request));
        if (!stream) co_return std::unexpected(stream.error());
        std::string all;
        for (;;) {
          auto piece = co_await stream->read_some();
          if (!piece) co_return std::unexpected(piece.error());
          if (piece->empty()) co_return all;
          all += *piece;
        }
      }(*c, url));
      ASSERT_TRUE(pieces.has_value()) << pieces.error().message;
      EXPECT_TRUE(*pieces == expected) << size;
      auto file = root / "download";
      auto written = runtime_->block_on([](Client& c, std::string url, std::filesystem::path file)
                                            -> runtime::Task<std::expected<std::uint64_t, Error>> {
        Request request{.url = url};
        auto stream = co_await c.open(std::move(request));
        if (!stream) co_return std::unexpected(stream.error());
        co_return co_await stream->read_to_file(file);
      }(*c, url, file));
      ASSERT_TRUE(written.has_value()) << written.error().message;
      EXPECT_EQ(*written, size);
      std::ifstream in(file, std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == expected) << size;
    }
  }
  auto head = send(*c, {.method = Method::kHead, .url = (*nginx)->url("/65537")});
  ASSERT_TRUE(head.has_value());
  // A HEAD answer announces the length a GET would have. The client must keep the header and yet
  // not wait for 65537 bytes that will not come.
  EXPECT_EQ(*head->header("Content-Length"), "65537");
  EXPECT_TRUE(head->body.empty());
  auto missing = send(*c, {.url = (*nginx)->url("/missing")});
  ASSERT_TRUE(missing.has_value());
  // An error status is still a complete response: the caller gets the 404 to judge, not an Error.
  EXPECT_EQ(missing->status, 404);
  // Every request went over the first connection.
  EXPECT_EQ(accepted(), accepted_first);
  std::filesystem::remove_all(root);
}

TEST_F(HttpTest, TlsRefusesAnUntrustedServer) {
  auto server = start_server(true);
  server->route("GET", "/", echo_request);
  // Built without client(), so it lacks the test CA and has no reason to accept the server's
  // certificate.
  auto stranger = *Client::create(runtime_->executor(), {});
  auto r = send(*stranger, {.url = server->url("/")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kTls) << r.error().message;
  // The handshake fails before the request is written, so the server must not have seen one.
  EXPECT_TRUE(server->requests().empty());
  // The certificate names 127.0.0.1 and localhost; it is accepted for both.
  auto c = client();
  EXPECT_TRUE(send(*c, {.url = server->url("/")}).has_value());
  auto by_name = send(*c, {.url = "https://localhost:" + std::to_string(server->port()) + "/"});
  EXPECT_TRUE(by_name.has_value()) << by_name.error().message;
}

TEST_F(HttpTest, ConcurrentRequestsShareTheClient) {
  auto server = start_server(false);
  server->route("GET", "/n", [](const ReceivedRequest& r) { return Reply::text(200, r.query); });
  auto c = client();
  auto total = runtime_->block_on([](Client& c, std::string url) -> runtime::Task<int> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Has room for more than the 32 results, so no task has to wait for the receiver before it can
    // finish.
    runtime::Channel<int> done(executor, 64);
    for (int i = 0; i < 32; ++i) {
      // The spawned coroutine outlives this statement, and with it the closure, so it takes
      // everything as parameters. The client and the channel are references, which hold because
      // the outer coroutine waits for all 32 results before it returns.
      boost::asio::co_spawn(executor, [](Client& c, std::string url, int i, runtime::Channel<int>& done) -> runtime::Task<void> {
        Request request{.url = url + "?" + std::to_string(i)};
        auto r = co_await c.send(std::move(request));
        // Counts 1 only if the answer carries this task's own number. An answer delivered to the
        // wrong request, like a failed one, counts 0 and makes the sum fall short of 32.
        int ok = r && r->body == std::to_string(i) ? 1 : 0;
        co_await done.async_send({}, ok, boost::asio::use_awaitable);
      }(c, url, i, done), boost::asio::detached);
    }
    int sum = 0;
    // A result is sent for failed requests too, so the loop gets its 32 values and does not hang
    // when something goes wrong.
    for (int i = 0; i < 32; ++i) sum += co_await done.async_receive(boost::asio::use_awaitable);
    co_return sum;
  }(*c, server->url("/n")));
  EXPECT_EQ(total, 32);
}

}  // namespace
}  // namespace qiro::net
