#include "check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "local_http_server.h"
#include "test_support.h"

using namespace zererir;

namespace {

TEST(GlibcVersionTest, ComparesPartsAsNumbers) {
  struct Case {
    const char* version;
    bool supported;
  };
  const Case cases[] = {
      {"2.28", true},  {"2.28.1", true}, {"2.35", true},      {"3.0", true},   {"3", true},
      {"2.100", true}, {"2.028", true},  {"2.39.9000", true}, {"2.27", false}, {"2.3", false},
      {"2", false},    {"1.99", false},  {"0.0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glibc_version_supported(c.version), c.supported) << c.version;
}

TEST(GlibcVersionTest, OtherShapesAreUnsupported) {
  const char* cases[] = {"",      "2.",    ".28",   "2..28", "2.28a",
                         "v2.28", "+2.28", " 2.28", "2.-28", "99999999999999999999999.0"};
  for (const char* version : cases) EXPECT_FALSE(glibc_version_supported(version)) << version;
}

TEST(DisplayableEndpointTest, MasksOnlyAPasswordInTheUserPart) {
  struct Case {
    const char* endpoint;
    const char* shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
      {"https://user:pw@api.example/x", "https://user:***@api.example/x"},
      {"https://user@api.example", "https://user@api.example"},
      {"http://u:p@q@host:1", "http://u:***@host:1"},
      {"http://host/path?to=a@b:c", "http://host/path?to=a@b:c"},
  };
  for (const Case& c : cases) EXPECT_EQ(displayable_endpoint(c.endpoint), c.shown) << c.endpoint;
}

// Serves the probe's cases and remembers the request headers it saw.
class ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The probe honours proxy variables; the local server must be reached directly.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto& server = _http.server;
    server.Get("/ok", [this](const httplib::Request& request, httplib::Response& response) {
      remember(request);
      response.set_content("hello", "text/plain");
    });
    server.Get("/no-content",
               [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    server.Get(R"(/status/(\d+))",
               [this](const httplib::Request& request, httplib::Response& response) {
                 remember(request);
                 response.status = std::stoi(request.matches[1]);
                 response.set_content("status body", "text/plain");
               });
    // /chain/N redirects N times before answering 200, cycling through the five statuses.
    server.Get(R"(/chain/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      static const int STATUSES[] = {301, 302, 303, 307, 308};
      const int left = std::stoi(request.matches[1]);
      if (left == 0) return response.set_content("done", "text/plain");
      response.status = STATUSES[left % 5];
      response.set_header("Location", "/chain/" + std::to_string(left - 1));
      response.set_content("moved", "text/plain");
    });
    server.Get("/multiple-choices", [](const httplib::Request&, httplib::Response& response) {
      response.status = 300;
      response.set_header("Location", "/ok");
    });
    server.Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", "file:///etc/passwd");
    });
    // An endless body: the probe must stop at the head instead of reading it.
    server.Get("/endless", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "text/plain",
          [this](std::size_t, httplib::DataSink& sink) {
            static const std::string CHUNK(64 * 1024, 'x');
            if (_endless_sent >= ENDLESS_CAP) {
              sink.done();
              return true;
            }
            _endless_sent += CHUNK.size();
            return sink.write(CHUNK.data(), CHUNK.size());
          },
          [this](bool) { _endless_finished = true; });
    });
    _http.start();
  }

  std::pair<bool, std::string> probe(const std::string& endpoint) {
    Config config;
    config.endpoint = endpoint;
    config.auth_key = "sk-probe-secret";
    return _probe_endpoint(config);
  }

  void remember(const httplib::Request& request) {
    const std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& [name, value] : request.headers) _headers.push_back(name + ": " + value);
  }
  std::vector<std::string> headers() {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _headers;
  }

  static constexpr std::size_t ENDLESS_CAP = 256u << 20;
  LocalHttpServer _http;
  std::atomic<std::size_t> _endless_sent = 0;
  std::atomic<bool> _endless_finished = false;
  std::mutex _mutex;
  std::vector<std::string> _headers;
};

TEST_F(ProbeTest, AnyHttpStatusIsReachable) {
  struct Case {
    std::string path;
    std::string detail;
  };
  const Case cases[] = {
      {"/ok", "HTTP 200"},
      {"/no-content", "HTTP 204"},
      {"/status/401", "HTTP 401，服务有响应"},
      {"/status/404", "HTTP 404，服务有响应"},
      {"/status/500", "HTTP 500，服务有响应"},
      {"/multiple-choices", "HTTP 300，服务有响应"},  // not one of the followed redirects
      {"/status/302", "HTTP 302，服务有响应"},        // a redirect without a target
      {"/chain/5", "HTTP 200"},                       // each followed status once
      {"/chain/10", "HTTP 200"},
  };
  for (const Case& c : cases) {
    const auto [reachable, detail] = probe(_http.url(c.path));
    EXPECT_TRUE(reachable) << c.path;
    EXPECT_EQ(detail, c.detail) << c.path;
  }
}

TEST_F(ProbeTest, FailuresNameTheirKind) {
  struct Case {
    std::string endpoint;
    std::string kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(unused_local_port()), "CURLE_COULDNT_CONNECT: "},
      {_http.url("/chain/11"), "CURLE_TOO_MANY_REDIRECTS: "},
      {_http.url("/to-file"), "CURLE_UNSUPPORTED_PROTOCOL: "},
      {"http://bad host/", "CURLE_URL_MALFORMAT: "},
  };
  for (const Case& c : cases) {
    const auto [reachable, detail] = probe(c.endpoint);
    EXPECT_FALSE(reachable) << c.endpoint;
    EXPECT_TRUE(detail.starts_with(c.kind)) << c.endpoint << " gave " << detail;
    EXPECT_GT(detail.size(), c.kind.size()) << c.endpoint << ": no description";
  }
}

TEST_F(ProbeTest, SendsNoCredential) {
  EXPECT_EQ(probe(_http.url("/status/401")).second, "HTTP 401，服务有响应");
  const std::vector<std::string> seen = headers();
  ASSERT_FALSE(seen.empty());
  for (const std::string& header : seen) {
    EXPECT_EQ(header.find("sk-probe-secret"), std::string::npos) << header;
    EXPECT_FALSE(header.starts_with("Authorization")) << header;
  }
}

TEST_F(ProbeTest, DoesNotReadTheBody) {
  EXPECT_EQ(probe(_http.url("/endless")), std::make_pair(true, std::string("HTTP 200")));
  ASSERT_TRUE(wait_until([this] { return _endless_finished.load(); }));
  EXPECT_LT(_endless_sent.load(), ENDLESS_CAP);
}

}  // namespace
