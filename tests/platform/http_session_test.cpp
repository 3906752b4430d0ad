#include "platform/http/http_session.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/http/curl_http_session.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_server.hpp"

namespace folium::platform {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;

ScriptedResponse text(std::string body, int status = 200) {
  return {.statusCode = status, .body = std::move(body)};
}

ScriptedResponse redirect(int status, std::string location) {
  return {.statusCode = status, .headers = {{"Location", std::move(location)}}};
}

ScriptedResponse raw(std::string bytes) { return {.raw = std::move(bytes)}; }

// `body` is not copied: it must outlive the request.
HttpRequest request(std::string url, std::string method = "GET", std::string_view body = {}) {
  HttpRequest request;
  request.url = std::move(url);
  request.method = std::move(method);
  request.body = body;
  return request;
}

// The kind of transport failure `call` ends with; none when it ends otherwise. The message
// always names the request.
std::optional<TransportError::Kind> failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const TransportError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("GET ", 0), 0u) << error.what();
    return error.kind();
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  return std::nullopt;
}

// Bytes that differ from place to place, so that a lost or moved block shows.
std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

TEST(HttpSessionRedirect, SameOriginIsFollowedWithTheRightMethodAndTheCredentials) {
  struct Case {
    int status;
    std::string method, expectedMethod;
    bool keepsBody;
    bool absolute = false;  // the origin spelled in another case
  };
  const Case cases[] = {{301, "GET", "GET", false},
                        {302, "POST", "GET", false},
                        {303, "POST", "GET", false},
                        {303, "PATCH", "GET", false},
                        // A deletion or a change must not turn into a harmless read.
                        {301, "DELETE", "DELETE", true},
                        {302, "PATCH", "PATCH", true},
                        {307, "POST", "POST", true},
                        {308, "PUT", "PUT", true},
                        {308, "GET", "GET", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + (c.absolute ? " absolute" : ""));
    std::atomic<int> port{0};
    ScriptedServer server([&](const RecordedRequest& request) {
      if (request.path != "/start") return text("arrived");
      return redirect(c.status, c.absolute
                                    ? "HTTP://LocalHost:" + std::to_string(port) + "/final?x=1"
                                    : "/final?x=1");
    });
    port = server.port();
    CurlHttpSession session;
    HttpRequest sent = request("http://localhost:" + std::to_string(port) + "/start", c.method,
                               c.method == "GET" ? "" : "payload");
    sent.headers = {{"Authorization", "Bearer secret"}};
    if (c.method != "GET") sent.headers.emplace_back("Content-Type", "text/plain");
    HttpResponse response = session.send(sent);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "arrived");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& second = requests[1];
    EXPECT_EQ(second.target, "/final?x=1");
    EXPECT_EQ(second.method, c.expectedMethod);
    EXPECT_EQ(second.header("Authorization"), "Bearer secret");
    EXPECT_EQ(second.body, c.keepsBody ? "payload" : "");
    EXPECT_EQ(second.header("Content-Type").has_value(), c.keepsBody);
    if (!c.keepsBody) {
      EXPECT_FALSE(second.header("Content-Length"));
    }
  }
}

TEST(HttpSessionRedirect, AnotherOriginIsNeverContactedAndALoopEnds) {
  ScriptedServer elsewhere([](const RecordedRequest&) { return text("stolen"); });
  const std::string otherPort = std::to_string(elsewhere.port());
  // Each differs from the redirecting server in one part only.
  const std::vector<std::function<std::string(const std::string&)>> targets = {
      [&](const std::string&) { return "http://127.0.0.1:" + otherPort + "/x"; },
      [](const std::string& own) { return "https://127.0.0.1:" + own + "/x"; },
      [](const std::string& own) { return "http://localhost:" + own + "/x"; },
      [](const std::string& own) { return "ftp://127.0.0.1:" + own + "/x"; },
  };
  for (const auto& target : targets) {
    std::atomic<int> port{0};
    ScriptedServer server(
        [&](const RecordedRequest&) { return redirect(302, target(std::to_string(port))); });
    port = server.port();
    SCOPED_TRACE(target(std::to_string(port)));
    CurlHttpSession session;
    HttpRequest sent = request(server.baseURL());
    sent.headers = {{"Authorization", "Bearer secret"}};
    HttpResponse response = session.send(sent);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("Location"), target(std::to_string(port)));
    EXPECT_EQ(server.requestCount(), 1u);
  }
  EXPECT_EQ(elsewhere.connectionCount(), 0u);

  ScriptedServer loop([](const RecordedRequest&) { return redirect(307, "/again"); });
  EXPECT_EQ(CurlHttpSession().send(request(loop.baseURL())).status, 307);
  EXPECT_EQ(loop.requestCount(), 11u);  // the request and ten redirects
}

// Missing or cut-short replies are transport errors (HttpSessionFailure).
TEST(HttpSessionReply, InterimAnswersAreSkippedNonHttpOnesFlaggedAndErrorsHideAddressPasswords) {
  const std::map<std::string, std::string> replies = {
      {"/ssh", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"/hello", "hello\r\n\r\n"},
      {"/badheader", "HTTP/1.1 200 OK\r\nthis line is no header\r\n\r\n"},
      {"/version", "HTTP/7.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
  };
  ScriptedServer server([&](const RecordedRequest& request) {
    if (request.path != "/interim") return raw(replies.at(request.path));
    return raw(
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 201 Created\r\nX-Final: a\r\nx-final: b\r\nContent-Length: 2\r\n\r\nok");
  });
  CurlHttpSession session;
  for (const auto& [path, reply] : replies) {
    SCOPED_TRACE(reply);
    EXPECT_FALSE(session.send(request(server.baseURL() + path.substr(1))).isHttp);
  }
  const HttpResponse interim = session.send(request(server.baseURL() + "interim"));
  EXPECT_TRUE(interim.isHttp);
  EXPECT_EQ(interim.status, 201);
  EXPECT_EQ(interim.body, "ok");
  EXPECT_EQ(interim.headers,
            (HttpHeaders{{"X-Final", "a"}, {"x-final", "b"}, {"Content-Length", "2"}}));

  const int closedPort = ScriptedServer([](const RecordedRequest&) { return text(""); }).port();
  // The message names the request, but not a password written into its address.
  try {
    session.send(request("http://user:pw-Q7@127.0.0.1:" + std::to_string(closedPort) + "/a@b"));
    ADD_FAILURE() << "sent to a closed port";
  } catch (const TransportError& error) {
    const std::string what = error.what();
    EXPECT_EQ(what.rfind("GET http://127.0.0.1:", 0), 0u) << what;
    EXPECT_NE(what.find("/a@b"), std::string::npos) << what;
    EXPECT_EQ(what.find("pw-Q7"), std::string::npos) << what;
  }
}

TEST(HttpSessionRequest, NonHttpAddressesAndHeadersThatWouldSmuggleLinesAreNeverSent) {
  ScriptedServer server([](const RecordedRequest&) { return text("ok"); });
  const std::string port = std::to_string(server.port());
  CurlHttpSession session;
  for (const std::string& url : {"ftp://127.0.0.1:" + port + "/", std::string("file:///etc/passwd"),
                                 "gopher://127.0.0.1:" + port + "/", "127.0.0.1:" + port + "/",
                                 std::string("/relative/path"), std::string()}) {
    EXPECT_THROW(session.send(request(url)), TransportError) << url;
  }
  for (const HttpHeaders& headers : {HttpHeaders{{"X-Evil", "a\r\nX-Injected: b"}},
                                     HttpHeaders{{"Bad Name", "x"}}, HttpHeaders{{"", "x"}}}) {
    HttpRequest sent = request(server.baseURL());
    sent.headers = headers;
    EXPECT_THROW(session.send(sent), TransportError);
  }
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(HttpSessionRequest, RefusesAServerWhoseCertificateIsNotTrusted) {
  testing::TempDir dir;
  const auto made = testing::runProcess(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
       "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // A TLS server whose certificate nobody vouches for (its complaints about the client
  // leaving are not the test's).
  testing::BackgroundProcess server(
      {"sh", "-c",
       "exec openssl s_server -cert \"$0\" -key \"$1\" -accept 127.0.0.1:0 -www 2>/dev/null",
       (dir / "cert.pem").string(), (dir / "key.pem").string()});
  std::string accepting;
  while (!(accepting = server.readLine()).starts_with("ACCEPT ")) {
  }
  try {
    CurlHttpSession().send(request("https://" + accepting.substr(7) + "/"));
    ADD_FAILURE() << "a self-signed certificate was accepted";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), CURLE_PEER_FAILED_VERIFICATION) << error.what();
  }
}

// Whatever the method, and from any thread, one session sends exactly the caller's headers
// and keeps one connection.
TEST(HttpSessionRequest, SendsExactlyTheCallersHeadersOnOneConnection) {
  ScriptedServer server([](const RecordedRequest&) { return text("ok"); });
  const std::pair<std::string, std::string> host = {"Host",
                                                    "127.0.0.1:" + std::to_string(server.port())};
  const HttpHeaders auth = {{"Authorization", "Bearer t"}, {"X-Trace", "1"}};
  HttpHeaders withAccept = auth;
  withAccept.emplace_back("Accept", "application/json");
  const std::string upload(2 << 20, 'u');  // large enough for curl to ask for "100-continue"
  struct Case {
    std::string method;
    HttpHeaders sent;
    std::string_view body;
    HttpHeaders expected;  // after Host
  };
  const std::vector<Case> cases = {
      {"GET", auth, {}, auth},
      {"GET", withAccept, {}, withAccept},
      {"POST", {}, upload, {{"Content-Length", std::to_string(upload.size())}}},
      // A HEAD answer announces a body it does not send: waiting for it would stall.
      {"HEAD", {}, {}, {}},
      {"DELETE", {}, {}, {}},
      {"PUT", {}, {}, {{"Content-Length", "0"}}},
  };
  CurlHttpSession session;
  for (const Case& c : cases) {
    HttpRequest sent = request(server.baseURL(), c.method, c.body);
    sent.headers = c.sent;
    // On a thread of its own: a failure still reaches the test.
    auto answer = std::async(std::launch::async, [&] { return session.send(sent); });
    EXPECT_EQ(answer.get().body, c.method == "HEAD" ? "" : "ok");
  }
  EXPECT_EQ(server.connectionCount(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    HttpHeaders expected{host};
    expected.insert(expected.end(), cases[i].expected.begin(), cases[i].expected.end());
    EXPECT_EQ(requests[i].method, cases[i].method);
    EXPECT_EQ(requests[i].headers, expected) << cases[i].method;
    EXPECT_TRUE(requests[i].body == cases[i].body) << cases[i].method;
  }
}

TEST(HttpSessionFailure, EachFailureTellsItsKind) {
  using Kind = TransportError::Kind;
  // Answers every request after a minute only.
  ScriptedServer silent(
      [](const RecordedRequest&) -> ScriptedResponse { return {.body = "late", .delay = 60s}; });
  ScriptedServer broken([](const RecordedRequest& request) -> ScriptedResponse {
    return {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
            .closeWithoutReply = request.path == "/none"};
  });
  const std::string closedPort =
      std::to_string(ScriptedServer([](const RecordedRequest&) { return text(""); }).port());
  enum Cancel { never, before, whileWaiting };
  struct Case {
    std::string url;
    Kind kind;
    Cancel cancel = never;
    std::size_t maxBodySize = kDefaultMaxBodySize;
  };
  const Case cases[] = {
      // A failed lookup first: the requests after it must not suffer from it.
      {"http://folium-test.invalid/", Kind::hostUnreachable},
      {"http://127.0.0.1:" + closedPort + "/", Kind::hostUnreachable},  // refused
      {silent.baseURL(), Kind::timedOut},
      {silent.baseURL(), Kind::cancelled, before},
      {silent.baseURL(), Kind::cancelled, whileWaiting},
      {broken.baseURL() + "none", Kind::other},
      {broken.baseURL() + "cut", Kind::other},
      {broken.baseURL() + "cut", Kind::other, never, 2},  // more than the request keeps
  };
  CurlHttpSession session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest sent = request(c.url);
    sent.timeout = c.cancel == whileWaiting ? 60s : 1s;
    sent.maxBodySize = c.maxBodySize;
    if (c.cancel != never) sent.cancellation = CancellationToken();
    if (c.cancel == before) sent.cancellation->cancel();
    const std::size_t arrived = silent.requestCount();
    std::thread canceller([&] {
      if (c.cancel != whileWaiting) return;
      while (silent.requestCount() == arrived) std::this_thread::sleep_for(5ms);
      sent.cancellation->cancel();
    });
    EXPECT_EQ(failureOf([&] { session.send(sent); }), c.kind);
    canceller.join();
  }
  EXPECT_EQ(silent.requestCount(), 2u) << "a request cancelled beforehand is never sent";
}

TEST(HttpSessionBody, SlowAndStreamedBodiesArriveWholeAndKeptOnesAreCapped) {
  const std::string head = "head-", middle = patterned(8 << 20), tail = "-tail";
  testing::TempDir dir;
  const auto file = dir / "upload";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(middle.data(), static_cast<std::streamsize>(middle.size()));
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string trickled = "0123456789abcdefghijklmnopqrstuvwxyz";
  ScriptedServer server([&](const RecordedRequest& request) -> ScriptedResponse {
    if (request.path == "/slow") return {.body = trickled, .bodyByteInterval = 100ms};
    if (request.path == "/first") return redirect(307, "/second");
    if (request.path == "/missing") return text("no such document", 404);
    if (request.method == "GET") return text(middle);
    return text(request.body == head + middle + tail ? "intact" : "damaged");
  });
  CurlHttpSession session;

  // Sent from memory and from the file (again after the redirect: from the start once more).
  HttpRequest upload = request(server.baseURL() + "first", "PATCH");
  upload.body = HttpBody({head, HttpBody::Piece::fileRegion(fd, 0, middle.size()), tail});
  EXPECT_EQ(session.send(upload).body, "intact");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& received : requests) {
    EXPECT_EQ(received.method, "PATCH");
    EXPECT_EQ(received.header("Content-Length"),
              std::to_string(head.size() + middle.size() + tail.size()));
    EXPECT_FALSE(received.header("Transfer-Encoding").has_value());
  }

  // Received piece by piece, never capped; an error's body is kept for the caller instead.
  std::string received;
  std::size_t pieces = 0;
  HttpRequest download = request(server.baseURL() + "second");
  download.maxBodySize = 1024;
  download.bodyWriter = [&](std::string_view bytes) {
    received.append(bytes);
    ++pieces;
  };
  HttpResponse response = session.send(download);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(received == middle);
  EXPECT_GT(pieces, 1u);
  received.clear();
  download.url = server.baseURL() + "missing";
  response = session.send(download);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "no such document");
  EXPECT_TRUE(received.empty());

  // Kept in memory: whole within the cap, and a body past the cap stops the transfer.
  HttpRequest kept = request(server.baseURL() + "second");
  EXPECT_TRUE(session.send(kept).body == middle);
  kept.maxBodySize = 1 << 20;
  try {
    session.send(kept);
    ADD_FAILURE() << "kept a body past the cap";
  } catch (const TransportError& error) {
    EXPECT_NE(std::string(error.what()).find("larger than 1 MiB"), std::string::npos)
        << error.what();
  }
  // A body that keeps moving is never cut, though the whole of it takes almost twice the
  // time-out (a silent server times out: HttpSessionFailure).
  HttpRequest slow = request(server.baseURL() + "slow");
  slow.timeout = 2s;
  EXPECT_EQ(session.send(slow).body, trickled);
  ::close(fd);
}

}  // namespace
}  // namespace folium::platform
