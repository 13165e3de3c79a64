// vekt-server as a process: settings errors, serving the API description, exit on SIGTERM.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.hpp"
#include "support/http.hpp"
#include "support/process.hpp"

namespace {

using vekt::testing::Connection;
using vekt::testing::http;
using vekt::testing::run_server_to_exit;
using vekt::testing::ServerProcess;

// The resident memory of a process, in KiB (0 when it cannot be read).
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kib = 0;
  while (status >> key)
    if (key == "VmRSS:" && status >> kib) return kib;
  return 0;
}

// A client that sends `start`, then `piece` again and again up to `total` bytes, on a thread of
// its own, while the answer is read here: the answer, whether the server then closed the
// connection, and how much was sent before the server stopped taking it.
struct Flood {
  std::optional<Connection::Reply> reply;
  bool closed = false;
  std::size_t sent = 0;
};
Flood flood(int port, const std::string& start, const std::string& piece, std::size_t total) {
  Connection c(port);
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    if (!c.send(start)) return;
    while (sent.load() < total && c.send(piece)) sent.fetch_add(piece.size());
  });
  Flood out;
  out.reply = c.read_reply();
  out.closed = out.reply && c.closed_by_peer();
  sender.join();
  out.sent = sent.load();
  return out;
}

TEST(VektServer, BadSettingExitsNamingIt) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {{"VEKT_PORT", "80x"},
                        {"VEKT_THREADS", "-2"},
                        {"FORWARDED_ALLOW_IPS", "nope"},
                        {"VEKT_DB_POOL_SIZE", "abc"},
                        {"DATABASE_URL", "postgresql://127.0.0.1:15432/gis?sslmode"},
                        {"DATABASE_URL", ""},
                        {"DATABASE_URL", "postgres://user@host:port/db"},
                        {"VEKT_REDIS_POOL", "0"},
                        {"REDIS_PORT", "abc"}};
  for (const auto& c : cases) {
    const auto p = run_server_to_exit({{c.name, c.value}});
    int code = p.exit_code;
    EXPECT_EQ(code, 2) << c.name << "=" << c.value;
    EXPECT_NE(code, 0) << c.name << "=" << c.value;
    EXPECT_EQ(p.err.rfind(std::string("vekt-server: ") + c.name + ":", 0), 0u) << p.err;
    EXPECT_NE(p.err.find(c.name), std::string::npos) << p.err;
  }
}

// One server's loops would open more database connections than its pool allows: refused before it
// starts, naming both settings, like any other bad setting.
TEST(VektServer, MoreEventLoopsThanDatabaseConnectionsExitNamingBoth) {
  const auto p = run_server_to_exit({{"VEKT_THREADS", "1000"}, {"VEKT_DB_POOL_SIZE", "10"}});
  EXPECT_EQ(p.exit_code, 2) << p.err;
  EXPECT_EQ(p.err.rfind("vekt-server: VEKT_THREADS: ", 0), 0u) << p.err;
  EXPECT_NE(p.err.find("VEKT_DB_POOL_SIZE"), std::string::npos) << p.err;
}

TEST(VektServer, ServesTheApiDescriptionAndStopsOnSigterm) {
  // Port 0: the server takes one of the kernel's and names it on its "Listening on" line.
  ServerProcess p({{"VEKT_PORT", "0"}, {"VEKT_THREADS", "2"}});
  ASSERT_NE(p.port(), 0) << p.stderr_text();
  auto doc = nlohmann::json::parse(http(p.port(), "GET", "/openapi.json").body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["openapi"], "3.0.2");
  EXPECT_TRUE(doc.contains("paths"));
  EXPECT_EQ(p.terminate(std::chrono::seconds(20)), 0) << p.stderr_text();
}

// Standard error to a pipe whose reader goes away (a log shipper that died, "| tee" ended): the
// lines that cannot be written are lost, and the server serves on and stops cleanly.
TEST(VektServer, AClosedLogPipeDoesNotEndTheServer) {
  vekt::testing::ScratchDir dir("vekt-log-pipe");
  const std::string fifo = dir.path() + "/log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ServerProcess p({{"VEKT_THREADS", "1"}}, vekt::testing::Launcher({"sh", "-c", "exec \"$0\" 2>" + vekt::testing::sh_quote(fifo)}));
  char buf[65536];
  const ssize_t got = ::read(reader, buf, sizeof buf);
  ASSERT_GT(got, 0);
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(got)).find("Listening on"), std::string::npos);
  ::close(reader);
  // Each of these logs a line ("Layer plots not available at zoom 1 ...") into the pipe nobody reads.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(http(p.port(), "GET", "/gis/plots/1/0/0.pbf").status, 204);
    EXPECT_TRUE(p.running());
  }
  EXPECT_EQ(http(p.port(), "GET", "/openapi.json").status, 200);
  EXPECT_EQ(p.terminate(std::chrono::seconds(20)), 0);
}

TEST(VektServer, CorsFieldsOnEveryAnswerAndPreflights) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers from_maps = {{"Origin", "https://maps.example.org"}};
  struct Case {
    const char* origins;  // CORS_ALLOW_ORIGINS
    const char* method;
    Headers headers;
    const char* path;
    const char* status;    // status line start
    const char* contains;  // "" = must carry no Access-Control-Allow-Origin
  };
  const Case cases[] = {
      {"*", "GET", from_maps, "/openapi.json", "HTTP/1.1 200", "Access-Control-Allow-Origin: *"},
      {"*", "GET", {}, "/nowhere", "HTTP/1.1 404", "Access-Control-Allow-Origin: *"},
      {"*", "OPTIONS",
       {{"Origin", "https://maps.example.org"}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "authorization"}},
       "/gis/layers/", "HTTP/1.1 200", "Access-Control-Allow-Headers: authorization"},
      // Emptying the cache and the plans are offered to no origin through "*", only by name.
      {"*", "OPTIONS", {{"Origin", "https://maps.example.org"}, {"Access-Control-Request-Method", "POST"}},
       "/gis/cache/invalidate/all", "HTTP/1.1 400", ""},
      {"*", "GET", from_maps, "/plans/1/site-plan", "HTTP/1.1 403", ""},
      {"*", "GET", from_maps, "/plans/nowhere", "HTTP/1.1 404", ""},
      {"*,https://maps.example.org", "OPTIONS",
       {{"Origin", "https://maps.example.org"}, {"Access-Control-Request-Method", "POST"}},
       "/gis/cache/invalidate/all", "HTTP/1.1 200", "Access-Control-Allow-Origin: https://maps.example.org"},
      {"*,https://maps.example.org", "GET", from_maps, "/plans/1/site-plan", "HTTP/1.1 403",
       "Access-Control-Allow-Origin: https://maps.example.org"},
      {"*,https://maps.example.org", "GET", from_maps, "/gis/layers/", "HTTP/1.1 200", "Access-Control-Allow-Origin: *"},
      {"https://maps.example.org", "GET", from_maps, "/nowhere", "HTTP/1.1 404",
       "Access-Control-Allow-Origin: https://maps.example.org"},
      {"https://maps.example.org", "GET", {{"Origin", "https://evil.example"}}, "/nowhere", "HTTP/1.1 404", ""},
      {"", "GET", from_maps, "/nowhere", "HTTP/1.1 404", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("CORS_ALLOW_ORIGINS=") + c.origins + " " + c.method + " " + c.path);
    ServerProcess p({{"VEKT_PORT", "0"}, {"VEKT_THREADS", "1"}, {"CORS_ALLOW_ORIGINS", c.origins}});
    const std::string out = http(p.port(), c.method, c.path, c.headers).head;
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
    if (*c.contains)
      EXPECT_NE(out.find(c.contains), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("Access-Control-Allow-Origin"), std::string::npos) << out;
    EXPECT_EQ(p.terminate(std::chrono::seconds(20)), 0) << p.stderr_text();
  }
}

// A chunked request whose chunk lines, last-chunk extensions or trailer fields go on for 100 MiB
// beside a one-byte body: the server answers 431 and closes while the client is still sending,
// having read no more than its limits, logs no ERROR, and keeps nothing: its memory stays flat over
// repeated tries.
TEST(VektServer, OversizedChunkMetadataIsRefusedEarlyAndKeptNowhere) {
  ServerProcess p(std::map<std::string, std::string>{{"VEKT_THREADS", "2"}});
  constexpr std::size_t MIB = std::size_t{1} << 20;
  const std::string head = "GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailer_lines;
  while (trailer_lines.size() < MIB) trailer_lines += "X-Trailer: " + std::string(53, 't') + "\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string piece;
    std::size_t total;
  };
  const Case cases[] = {
      {"a chunk extension", head + "1;x=", std::string(MIB, 'e'), 100 * MIB},
      {"a last-chunk extension", head + "1\r\na\r\n0;x=", std::string(MIB, 'e'), 100 * MIB},
      {"trailer fields", head + "1\r\na\r\n0\r\n", trailer_lines, 100 * MIB},
      {"one trailer field of 2 MB", head + "1\r\na\r\n0\r\nX-Big: ", std::string(MIB, 'b'), 2 * MIB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Flood f = flood(p.port(), c.start, c.piece, c.total);
    ASSERT_TRUE(f.reply);
    EXPECT_EQ(f.reply->status, 431) << f.reply->head << f.reply->body;
    EXPECT_TRUE(f.closed);
    if (c.total > 2 * MIB) {
      EXPECT_LT(f.sent, c.total);
    }
  }
  // Ten more tries of the trailer case, the one whose fields were kept.
  const long before = resident_kib(p.pid());
  ASSERT_GT(before, 0);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const Flood f = flood(p.port(), cases[2].start, cases[2].piece, cases[2].total);
    ASSERT_TRUE(f.reply);
    ASSERT_EQ(f.reply->status, 431);
  }
  const long after = resident_kib(p.pid());
  EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(http(p.port(), "GET", "/openapi.json").status, 200);
  EXPECT_EQ(p.terminate(std::chrono::seconds(20)), 0);
  const std::string log = p.stderr_text();
  EXPECT_EQ(log.find("ERROR:"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO:vekt.web:Refused a request: 431 Request Header Fields Too Large (from 127.0.0.1)"),
            std::string::npos)
      << log;
}

}  // namespace
