#include "platform/http/http_session.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/http/curl_http_session.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/transport_assertions.hpp"

namespace folium::platform {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;

ScriptedResponse text(std::string body, int status = 200) {
  ScriptedResponse response = ScriptedResponse::status(status);
  response.body = std::move(body);
  return response;
}

ScriptedResponse redirect(int status, std::string location) {
  ScriptedResponse response = ScriptedResponse::status(status);
  response.headers = {{"Location", std::move(location)}};
  return response;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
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

void waitForRequests(const ScriptedServer& server, size_t count) {
  while (server.requestCount() < count) std::this_thread::sleep_for(5ms);
}

TEST(HttpSession, ManyThreadsAtOnceEachGetTheirOwnResponse) {
  ScriptedServer server([](const RecordedRequest& request) { return text(request.target); });
  auto session = sharedHttpSession();
  constexpr int kThreads = 6;
  constexpr int kRequestsPerThread = 15;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/r" + std::to_string(i);
        try {
          HttpResponse response = session->send(get(server.baseURL() + target.substr(1)));
          if (response.status != 200 || response.body != target) ++mismatches;
        } catch (const std::exception&) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(server.requestCount(), size_t{kThreads * kRequestsPerThread});
  // Every thread held its own connection at most; the rest were reused.
  EXPECT_LE(server.connectionCount(), size_t{kThreads});
}

TEST(HttpSession, SequentialRequestsReuseOneConnectionAcrossThreads) {
  ScriptedServer server([](const RecordedRequest&) { return text("ok"); });
  CurlHttpSession session;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(session.send(get(server.baseURL())).body, "ok");
  std::thread([&] { EXPECT_EQ(session.send(get(server.baseURL())).body, "ok"); }).join();
  HttpRequest post = get(server.baseURL());
  post.method = "POST";
  post.body = "x";
  EXPECT_EQ(session.send(post).status, 200);
  EXPECT_EQ(server.requestCount(), 5u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(HttpSessionCancellation, AnotherThreadCancelsAWaitingRequest) {
  ScriptedServer server([](const RecordedRequest&) {
    ScriptedResponse response = text("late");
    response.delay = 60s;
    return response;
  });
  CurlHttpSession session;
  HttpRequest request = get(server.baseURL());
  request.cancellation = CancellationToken();
  std::thread canceller([&] {
    waitForRequests(server, 1);
    request.cancellation->cancel();
  });
  EXPECT_CANCELLED(session.send(request));
  canceller.join();
}

TEST(HttpSessionCancellation, AnAlreadyCancelledRequestIsNotSent) {
  ScriptedServer server([](const RecordedRequest&) { return text("ok"); });
  CurlHttpSession session;
  HttpRequest request = get(server.baseURL());
  request.cancellation = CancellationToken();
  request.cancellation->cancel();
  EXPECT_CANCELLED(session.send(request));
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(HttpSessionTimeout, ASilentServerTimesOut) {
  ScriptedServer server([](const RecordedRequest&) {
    ScriptedResponse response = text("late");
    response.delay = 60s;
    return response;
  });
  CurlHttpSession session;
  HttpRequest request = get(server.baseURL());
  request.timeout = 1s;
  EXPECT_TIMEOUT(session.send(request));
}

TEST(HttpSessionTimeout, ABodyThatKeepsMovingIsNeverCut) {
  // The whole body takes about three times the time-out, but no byte waits long.
  const std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";
  ScriptedServer server([&](const RecordedRequest&) {
    ScriptedResponse response = text(body);
    response.bodyByteInterval = 100ms;
    return response;
  });
  CurlHttpSession session;
  HttpRequest request = get(server.baseURL());
  request.timeout = 1s;
  HttpResponse response = session.send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, body);
}

struct RedirectCase {
  int status;
  std::string method;
  std::string expectedMethod;
  bool keepsBody;
};

class SameOriginRedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(SameOriginRedirect, IsFollowedWithTheRightMethodAndTheCredentials) {
  const RedirectCase& c = GetParam();
  ScriptedServer server([&](const RecordedRequest& request) {
    if (request.path == "/start") return redirect(c.status, "/final?x=1");
    return text("arrived");
  });
  CurlHttpSession session;
  HttpRequest request = get(server.baseURL() + "start");
  request.method = c.method;
  request.headers = {{"Authorization", "Bearer secret"}};
  if (c.method != "GET") {
    request.headers.emplace_back("Content-Type", "text/plain");
    request.body = "payload";
  }
  HttpResponse response = session.send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "arrived");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& second = requests[1];
  EXPECT_EQ(second.target, "/final?x=1");
  EXPECT_EQ(second.method, c.expectedMethod);
  EXPECT_EQ(second.header("Authorization"), "Bearer secret");
  if (c.keepsBody) {
    EXPECT_EQ(second.body, "payload");
    EXPECT_EQ(second.header("Content-Type"), "text/plain");
  } else {
    EXPECT_EQ(second.body, "");
    EXPECT_FALSE(second.header("Content-Type"));
    EXPECT_FALSE(second.header("Content-Length"));
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, SameOriginRedirect,
                         ::testing::Values(RedirectCase{301, "GET", "GET", false},
                                           RedirectCase{302, "POST", "GET", false},
                                           RedirectCase{303, "POST", "GET", false},
                                           RedirectCase{303, "PATCH", "GET", false},
                                           RedirectCase{307, "POST", "POST", true},
                                           RedirectCase{308, "PUT", "PUT", true}),
                         [](const auto& info) {
                           return info.param.method + std::to_string(info.param.status);
                         });

TEST(HttpSessionRedirect, AnotherOriginIsNeverContacted) {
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
    HttpRequest request = get(server.baseURL());
    request.headers = {{"Authorization", "Bearer secret"}};
    HttpResponse response = session.send(request);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("Location"), target(std::to_string(port)));
    EXPECT_EQ(server.requestCount(), 1u);
  }
  EXPECT_EQ(elsewhere.connectionCount(), 0u);
}

TEST(HttpSessionRedirect, TheSameOriginSpelledInAnotherCaseIsFollowed) {
  std::atomic<int> port{0};
  ScriptedServer server([&](const RecordedRequest& request) {
    if (request.path == "/final") return text("arrived");
    return redirect(308, "HTTP://LocalHost:" + std::to_string(port) + "/final");
  });
  port = server.port();
  CurlHttpSession session;
  HttpResponse response = session.send(get("http://localhost:" + std::to_string(port) + "/"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST(HttpSessionRedirect, ALoopEndsWithTheLastRedirect) {
  ScriptedServer server([](const RecordedRequest&) { return redirect(307, "/again"); });
  CurlHttpSession session;
  HttpResponse response = session.send(get(server.baseURL()));
  EXPECT_EQ(response.status, 307);
  EXPECT_EQ(server.requestCount(), 11u);  // the request and ten redirects
}

TEST(HttpSessionReply, InterimResponsesAreNotPartOfTheAnswer) {
  ScriptedServer server([](const RecordedRequest&) {
    ScriptedResponse response;
    response.raw =
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 201 Created\r\nX-Final: a\r\nx-final: b\r\nContent-Length: 2\r\n\r\nok";
    return response;
  });
  CurlHttpSession session;
  HttpResponse response = session.send(get(server.baseURL()));
  EXPECT_TRUE(response.isHttp);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "ok");
  EXPECT_FALSE(response.header("X-Interim"));
  EXPECT_EQ(response.headers,
            (HttpHeaders{{"X-Final", "a"}, {"x-final", "b"}, {"Content-Length", "2"}}));
}

TEST(HttpSessionReply, AHeadRequestWaitsForNoBody) {
  ScriptedServer server([](const RecordedRequest&) { return text("not sent for HEAD"); });
  CurlHttpSession session;
  HttpRequest request = get(server.baseURL());
  request.method = "HEAD";
  HttpResponse response = session.send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-length"), "17");
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(session.send(get(server.baseURL())).body, "not sent for HEAD");
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(HttpSessionReply, AReplyThatIsNotHttpIsReportedAsSuch) {
  const std::string replies[] = {
      "SSH-2.0-OpenSSH_9.2\r\n",
      "hello\r\n\r\n",
      "HTTP/1.1 200 OK\r\nthis line is no header\r\n\r\n",
      "HTTP/7.1 200 OK\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    ScriptedServer server([&](const RecordedRequest&) {
      ScriptedResponse response;
      response.raw = reply;
      return response;
    });
    CurlHttpSession session;
    EXPECT_FALSE(session.send(get(server.baseURL())).isHttp);
  }
}

TEST(HttpSessionReply, AMissingOrCutShortAnswerIsATransportError) {
  ScriptedServer server([](const RecordedRequest& request) {
    ScriptedResponse response;
    if (request.path == "/nothing") {
      response.closeWithoutReply = true;
    } else {
      response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    }
    return response;
  });
  CurlHttpSession session;
  EXPECT_TRANSPORT_ERROR(session.send(get(server.baseURL() + "nothing")));
  EXPECT_TRANSPORT_ERROR(session.send(get(server.baseURL() + "truncated")));

  const int closedPort = [] {
    ScriptedServer gone([](const RecordedRequest&) { return text(""); });
    return gone.port();
  }();
  EXPECT_TRANSPORT_ERROR(session.send(get("http://127.0.0.1:" + std::to_string(closedPort) + "/")));
  // The message names the request, but not a password written into its address.
  try {
    session.send(get("http://user:pw-Q7@127.0.0.1:" + std::to_string(closedPort) + "/a@b"));
    ADD_FAILURE() << "sent to a closed port";
  } catch (const TransportError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("GET http://127.0.0.1:", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find("/a@b"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("pw-Q7"), std::string::npos) << error.what();
  }
}

TEST(HttpSessionRequest, OnlyHttpAndHttpsAreEverSent) {
  ScriptedServer server([](const RecordedRequest&) { return text("ok"); });
  const std::string port = std::to_string(server.port());
  CurlHttpSession session;
  const std::string urls[] = {
      "ftp://127.0.0.1:" + port + "/", "file:///etc/passwd", "gopher://127.0.0.1:" + port + "/",
      "127.0.0.1:" + port + "/",       "/relative/path",     ""};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_TRANSPORT_ERROR(session.send(get(url)));
  }
  EXPECT_EQ(server.connectionCount(), 0u);
}

// A TLS server whose certificate nobody vouches for answers "ok" to anything.
constexpr const char* kSelfSignedServer = R"(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
print(listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    try:
        tls = context.wrap_socket(connection, server_side=True)
        tls.recv(65536)
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        tls.close()
    except Exception:
        connection.close()
)";

TEST(HttpSessionRequest, RefusesAServerWhoseCertificateIsNotTrusted) {
  testing::TempDir dir;
  const auto made = testing::runProcess(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
       "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  testing::BackgroundProcess server({"python3", "-c", kSelfSignedServer,
                                     (dir / "cert.pem").string(), (dir / "key.pem").string()});
  const std::string port = server.readLine();

  CurlHttpSession session;
  try {
    session.send(get("https://127.0.0.1:" + port + "/"));
    ADD_FAILURE() << "a self-signed certificate was accepted";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), CURLE_PEER_FAILED_VERIFICATION) << error.what();
  }
}

TEST(HttpSessionRequest, SendsExactlyTheCallersHeaders) {
  ScriptedServer server([](const RecordedRequest&) { return text("ok"); });
  const HttpHeaders host = {{"Host", "127.0.0.1:" + std::to_string(server.port())}};
  CurlHttpSession session;

  HttpRequest plain = get(server.baseURL());
  plain.headers = {{"Authorization", "Bearer t"}, {"X-Trace", "1"}};
  session.send(plain);

  HttpRequest withAccept = plain;
  withAccept.headers.emplace_back("Accept", "application/json");
  session.send(withAccept);

  // Large enough that curl would otherwise ask for "100-continue".
  const std::string upload(2 << 20, 'u');
  HttpRequest post = get(server.baseURL());
  post.method = "POST";
  post.body = upload;
  session.send(post);

  HttpRequest remove = get(server.baseURL());
  remove.method = "DELETE";
  session.send(remove);

  HttpRequest emptyPut = get(server.baseURL());
  emptyPut.method = "PUT";
  session.send(emptyPut);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].headers,
            (HttpHeaders{host[0], {"Authorization", "Bearer t"}, {"X-Trace", "1"}}));
  EXPECT_EQ(requests[1].headers, (HttpHeaders{host[0],
                                              {"Authorization", "Bearer t"},
                                              {"X-Trace", "1"},
                                              {"Accept", "application/json"}}));
  EXPECT_EQ(requests[2].headers,
            (HttpHeaders{host[0], {"Content-Length", std::to_string(upload.size())}}));
  EXPECT_TRUE(requests[2].body == upload);
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].headers, host);
  EXPECT_EQ(requests[4].method, "PUT");
  EXPECT_EQ(requests[4].headers, (HttpHeaders{host[0], {"Content-Length", "0"}}));
}

TEST(HttpSessionRequest, RejectsHeadersThatWouldSmuggleLines) {
  ScriptedServer server([](const RecordedRequest&) { return text("ok"); });
  CurlHttpSession session;
  for (const HttpHeaders& headers : {HttpHeaders{{"X-Evil", "a\r\nX-Injected: b"}},
                                     HttpHeaders{{"Bad Name", "x"}}, HttpHeaders{{"", "x"}}}) {
    HttpRequest request = get(server.baseURL());
    request.headers = headers;
    EXPECT_TRANSPORT_ERROR(session.send(request));
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpSessionBody, LargeBodiesArriveIntactBothWays) {
  const std::string payload = patterned(64 << 20);
  ScriptedServer server([&](const RecordedRequest& request) {
    return text(request.method == "GET" ? payload : std::to_string(request.body.size()));
  });
  CurlHttpSession session;

  HttpRequest upload = get(server.baseURL());
  upload.method = "PUT";
  upload.body = payload;
  EXPECT_EQ(session.send(upload).body, std::to_string(payload.size()));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body == payload);

  HttpResponse download = session.send(get(server.baseURL()));
  EXPECT_EQ(download.body.size(), payload.size());
  EXPECT_TRUE(download.body == payload);
}

}  // namespace
}  // namespace folium::platform

namespace folium::platform {
namespace {

TEST(HttpSessionBody, PiecesGoOutBackToBackAndSurviveARedirect) {
  const std::string head = "head-";
  const std::string middle = patterned(3 << 20);
  const std::string tail = "-tail";
  ScriptedServer server([](const RecordedRequest& request) {
    if (request.path == "/first") {
      ScriptedResponse moved = ScriptedResponse::status(307);
      moved.headers = {{"Location", "/second"}};
      return moved;
    }
    return text(std::to_string(request.body.size()));
  });
  CurlHttpSession session;
  HttpRequest request = get(server.baseURL() + "first");
  request.method = "PATCH";
  request.body = HttpBody({head, middle, std::string_view(), tail});
  EXPECT_EQ(session.send(request).body, std::to_string(head.size() + middle.size() + tail.size()));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& received : requests) {
    EXPECT_EQ(received.method, "PATCH");
    EXPECT_TRUE(received.body == head + middle + tail);
    EXPECT_EQ(received.header("Content-Length"), std::to_string(received.body.size()));
    EXPECT_FALSE(received.header("Transfer-Encoding").has_value());
  }
}

}  // namespace
}  // namespace folium::platform
