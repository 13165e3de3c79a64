// vekt-server as a program serves both plan documents under /plans and publishes their routes.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/all.hpp"
#include "pdf_tools.hpp"
#include "support/plan_fixture.hpp"

namespace {

using vekt::testing::http;
using vekt::testing::ServerProcess;
using namespace std::chrono_literals;

// The process ids of the server's own children (its PDF workers), as ps lists them.
std::vector<int> children_of(int pid) {
  std::istringstream ps(
      vekt::testing::run_command("ps -o pid= --ppid " + std::to_string(pid), vekt::testing::Capture::OutOnly).output);
  std::vector<int> pids;
  for (int child; ps >> child;) pids.push_back(child);
  return pids;
}

// The server's children once `ready` holds for them (waits at most 20 s).
std::vector<int> children_when(int pid, const std::function<bool(const std::vector<int>&)>& ready) {
  std::vector<int> pids = children_of(pid);
  for (int i = 0; i < 200 && !ready(pids); ++i) {
    std::this_thread::sleep_for(100ms);
    pids = children_of(pid);
  }
  return pids;
}

class VektServerPlans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (vekt::testing::env("DATABASE_URL")) vekt::testing::load_plan_fixture();
  }
  static void TearDownTestSuite() {
    if (vekt::testing::env("DATABASE_URL")) vekt::testing::clear_plan_fixture();
  }
  void SetUp() override {
    if (!vekt::testing::env("DATABASE_URL")) GTEST_SKIP() << "DATABASE_URL is not set";
  }
};

TEST_F(VektServerPlans, ServesBothDocumentsAndPublishesTheRoutes) {
  ServerProcess server({{"VEKT_PROJECT_ROOT", VEKT_SOURCE_DIR}, {"VEKT_THREADS", "2"}, {"VEKT_PDF_WORKERS", "1"}});
  auto deed = http(server.port(), "POST", "/plans/101/deed-plan", {},
                   R"({"district": "ikeja", "cadzone": "c05", "file_no": "lkn/9999", "person_name": "adé bísí"})");
  ASSERT_EQ(deed.status, 200) << deed.body << server.stderr_text();
  EXPECT_EQ(deed.header("Content-Disposition"), "attachment; filename=\"DeedPlan_101.pdf\"");
  EXPECT_NE(plans_test::pdf_text(deed.body).find("ADÉ BÍSÍ"), std::string::npos);

  auto site = http(server.port(), "GET", "/plans/101/site-plan");
  ASSERT_EQ(site.status, 200) << site.body << server.stderr_text();
  EXPECT_EQ(site.header("Content-Disposition"), "attachment; filename=\"SitePlan_101.pdf\"");
  EXPECT_NE(plans_test::pdf_text(site.body).find("LKN/1234"), std::string::npos);

  EXPECT_EQ(http(server.port(), "GET", "/plans/999/site-plan").status, 404);

  auto doc = nlohmann::json::parse(http(server.port(), "GET", "/openapi.json").body);
  const auto& deed_op = doc["paths"]["/plans/{plot_id}/deed-plan"]["post"];
  const auto& site_op = doc["paths"]["/plans/{plot_id}/site-plan"]["get"];
  EXPECT_FALSE(deed_op.value("description", "").empty());
  EXPECT_FALSE(site_op.value("description", "").empty());
  EXPECT_EQ(deed_op["requestBody"]["content"]["application/json"]["schema"]["required"],
            nlohmann::json::parse(R"(["district", "cadzone", "file_no", "person_name"])"));
  EXPECT_EQ(deed_op["tags"], nlohmann::json::parse(R"(["Plan documents"])"));

  // Both documents of a generated parcel with a leg short enough for the schedule, kept with
  // pictures of their pages for a person to look at.
  vekt::testing::SyncPg pg(*vekt::testing::env("DATABASE_URL"));
  auto short_leg = pg.exec(R"(SELECT "PLOTID" FROM "GIS"."BOUNDARY" WHERE "PLOTID" >= 1000 AND "LENGTH" < 6
                              ORDER BY "PLOTID" LIMIT 1)");
  ASSERT_EQ(short_leg.size(), 1u);
  const std::string id = short_leg[0].value();
  auto demo_deed = http(server.port(), "POST", "/plans/" + id + "/deed-plan", {},
                        R"({"district": "Kawo", "cadzone": "AA01", "file_no": "TUD/LAN/2011/001000", "person_name": "Amina Bello"})");
  ASSERT_EQ(demo_deed.status, 200) << demo_deed.body;
  auto demo_site = http(server.port(), "GET", "/plans/" + id + "/site-plan");
  ASSERT_EQ(demo_site.status, 200) << demo_site.body;
  for (const auto& [name, pdf] : {std::pair{"DeedPlan_" + id + ".pdf", &demo_deed.body},
                                  std::pair{"SitePlan_" + id + ".pdf", &demo_site.body}}) {
    EXPECT_NE(plans_test::pdf_text(*pdf, true).find("Dist(m)"), std::string::npos) << name;  // a schedule table
    EXPECT_TRUE(plans_test::picture_faults(plans_test::keep(name, *pdf), 1).empty()) << name;
  }
}

// With a plan token set, only its bearer gets a plan, from wherever it calls; everyone else is
// refused before any work, and no answer may be kept by a cache.
TEST_F(VektServerPlans, WithAPlanTokenOnlyItsBearerGetsAPlan) {
  ServerProcess server({{"VEKT_PROJECT_ROOT", VEKT_SOURCE_DIR}, {"VEKT_THREADS", "2"}, {"VEKT_PDF_WORKERS", "1"},
                        {"VEKT_PLAN_TOKEN", "plan-s3cret"}});
  const std::string body = R"({"district": "d", "cadzone": "c", "file_no": "f", "person_name": "p"})";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Basic plan-s3cret"}}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Bearer plan-s3cret-and-more"}}, 401},
      {{{"Authorization", "Bearer plan-s3cret"}}, 200},
      {{{"Authorization", "bearer plan-s3cret"}, {"X-Forwarded-For", "203.0.113.9"}}, 200},
  };
  for (const Case& c : cases) {
    for (const auto& [method, target] : {std::pair{"POST", "/plans/101/deed-plan"}, std::pair{"GET", "/plans/101/site-plan"}}) {
      auto r = http(server.port(), method, target, c.headers, method == std::string("POST") ? body : "");
      SCOPED_TRACE(std::string(method) + " " + (c.headers.empty() ? "no credentials" : c.headers[0].second));
      EXPECT_EQ(r.status, c.status) << r.body << server.stderr_text();
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      if (c.status == 401) {
        EXPECT_EQ(r.body, R"({"detail":"Not authenticated"})");
        EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
      }
    }
  }
  // An unknown parcel is only told to the bearer, too.
  EXPECT_EQ(http(server.port(), "GET", "/plans/999/site-plan").status, 401);
  EXPECT_EQ(http(server.port(), "GET", "/plans/999/site-plan", {{"Authorization", "Bearer plan-s3cret"}}).status, 404);
  // Without the token a deed plan is refused on its head: no "100 Continue", and the megabyte it
  // announces is never asked for.
  vekt::testing::Connection waiting(server.port());
  ASSERT_TRUE(waiting.send("POST /plans/101/deed-plan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n"));
  const auto refused = waiting.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << refused->head;
  EXPECT_EQ(refused->body, R"({"detail":"Not authenticated"})");
  EXPECT_TRUE(waiting.closed_by_peer());
}

// The first PDF worker starts with the server; one that dies while idle is replaced at once, and
// one that has rendered its share of documents makes way for a fresh one.
TEST_F(VektServerPlans, PdfWorkersAreKeptReadyAndReplacedAfterTheirDocuments) {
  ServerProcess server({{"VEKT_PROJECT_ROOT", VEKT_SOURCE_DIR}, {"VEKT_THREADS", "2"}, {"VEKT_PDF_WORKERS", "1"},
                        {"VEKT_PDF_WORKER_DOCUMENTS", "3"}});
  const auto warm = children_when(server.pid(), [](const auto& p) { return p.size() == 1; });
  ASSERT_EQ(warm.size(), 1u) << "no PDF worker started with the server" << server.stderr_text();
  // The first document goes to that worker: no other is started for it.
  ASSERT_EQ(http(server.port(), "GET", "/plans/101/site-plan").status, 200) << server.stderr_text();
  EXPECT_EQ(children_of(server.pid()), warm);
  ASSERT_EQ(::kill(warm[0], SIGKILL), 0);
  const auto replaced = children_when(server.pid(), [&](const auto& p) { return p.size() == 1 && p[0] != warm[0]; });
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced[0], warm[0]) << "the idle worker that died was not replaced";

  // Three documents, one after the other, on the one worker; then it retires and a fresh one waits.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(http(server.port(), "GET", "/plans/101/site-plan").status, 200);
  const auto fresh = children_when(server.pid(), [&](const auto& p) { return p.size() == 1 && p[0] != replaced[0]; });
  ASSERT_EQ(fresh.size(), 1u) << "the retired worker's place was not kept";
  EXPECT_NE(fresh[0], replaced[0]) << "the worker was not replaced after its documents";
  EXPECT_EQ(http(server.port(), "GET", "/plans/101/site-plan").status, 200);
}

// A stop with site plans of an 80-leg parcel in hand on one PDF worker: those done within the grace
// are answered in full, every other client gets 503 "The server is shutting down", and the server
// shuts its plan services down before its event loops and exits 0 with nothing for the sanitizers
// to report.
TEST_F(VektServerPlans, AStopWithPlansInHandAnswersEveryClientAndExitsCleanly) {
  ServerProcess server({{"VEKT_PROJECT_ROOT", VEKT_SOURCE_DIR}, {"VEKT_THREADS", "2"}, {"VEKT_PDF_WORKERS", "1"},
                        {"VEKT_SHUTDOWN_GRACE", "2"}});
  constexpr int CLIENTS = 24;
  std::vector<std::unique_ptr<vekt::testing::Connection>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<vekt::testing::Connection>(server.port(), 120s));
    ASSERT_TRUE(clients.back()->send("GET /plans/201/site-plan HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  std::vector<std::optional<vekt::testing::Connection::Reply>> replies(CLIENTS);
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < CLIENTS; ++i)
    readers.emplace_back([&, i] {
      replies[i] = clients[i]->read_reply();
      ++answered;
    });
  // The first plan takes its seconds: by then every request has long been read and is in hand.
  for (int i = 0; i < 1200 && answered.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(answered.load(), 0) << server.stderr_text();
  const int exit_status = server.terminate(120s);
  for (auto& t : readers) t.join();

  int plans = 0, refused = 0;
  for (int i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    if (!replies[i]) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    const auto& r = *replies[i];
    EXPECT_NE(r.head.find("Cache-Control: no-store\r\n"), std::string::npos) << r.head;
    if (r.status == 200) {
      ++plans;
      EXPECT_TRUE(r.body.starts_with("%PDF-"));
      EXPECT_NE(r.body.find("%%EOF"), std::string::npos);
    } else {
      ++refused;
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.body, R"({"detail":"The server is shutting down"})");
      EXPECT_NE(r.head.find("Retry-After: "), std::string::npos) << r.head;
      EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
    }
  }
  EXPECT_GT(plans, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(exit_status, 0) << server.stderr_text();
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"})
    EXPECT_EQ(server.stderr_text().find(report), std::string::npos) << server.stderr_text();
}

// A hang-up (the terminal that started the server closed) stops it as SIGTERM does: the plan in
// hand is answered, "Stopped" is logged and the process exits 0.
TEST_F(VektServerPlans, AHangUpStopsCleanlyWithThePlanInHandAnswered) {
  ServerProcess server({{"VEKT_PROJECT_ROOT", VEKT_SOURCE_DIR}, {"VEKT_THREADS", "2"}, {"VEKT_PDF_WORKERS", "1"}});
  vekt::testing::Connection client(server.port(), 120s);
  ASSERT_TRUE(client.send("GET /plans/201/site-plan HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply) << server.stderr_text();
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(reply->body.starts_with("%PDF-"));
  for (int i = 0; i < 300 && server.running(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.terminate(1s), 0) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("INFO:vekt.server:Stopped\n"), std::string::npos) << server.stderr_text();
}

// Raw client sockets to 127.0.0.1:`port`, each having sent the first line of a request and no more.
class SlowClients {
 public:
  SlowClients(int port, int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      const std::string start = "GET /gis/layers/ HTTP/1.1\r\n";
      (void)!::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~SlowClients() {
    for (int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }
  // What each client that heard anything within `wait` was told: the server answers the
  // connections past its cap one after another, so the whole window is watched, not its first news.
  std::vector<std::string> answers(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<bool> heard(fds_.size(), false);
    std::vector<std::string> out;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> polled;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < fds_.size(); ++i)
        if (!heard[i]) {
          polled.push_back({fds_[i], POLLIN, 0});
          which.push_back(i);
        }
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      std::this_thread::sleep_for(50ms);  // the whole of each short answer
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if ((polled[k].revents & (POLLIN | POLLHUP)) == 0) continue;
        heard[which[k]] = true;
        char buf[1024];
        const ssize_t n = ::recv(polled[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        out.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      }
    }
    return out;
  }
  void close_first(std::size_t n) {
    for (std::size_t i = 0; i < n && !fds_.empty(); ++i) {
      ::close(fds_.front());
      fds_.erase(fds_.begin());
    }
  }

 private:
  std::vector<int> fds_;
};

// Under a low descriptor limit the server raises its soft limit to the hard one, says so, and keeps
// its client connections below it with room for its own: a connection beyond the cap is told 503
// with Retry-After, and plans and tiles are still served, never a 500.
TEST_F(VektServerPlans, UnderALowDescriptorLimitConnectionsBeyondTheCapAreToldToRetry) {
  ServerProcess server({{"VEKT_PROJECT_ROOT", VEKT_SOURCE_DIR}, {"VEKT_THREADS", "2"}, {"VEKT_PDF_WORKERS", "1"},
                        {"VEKT_DB_POOL_SIZE", "4"}, {"VEKT_REDIS_POOL", "16"}, {"VEKT_PLAN_QUEUE", "8"}},
                       vekt::testing::Launcher({"prlimit", "--nofile=256:640", "--"}));
  const std::string log = server.stderr_text();
  const std::string line = "INFO:vekt.server:Descriptor limit 640 (raised from 256), ";
  const auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string most = "at most ";
  const auto cap_at = log.find(most, at);
  ASSERT_NE(cap_at, std::string::npos) << log;
  const int cap = std::stoi(log.substr(cap_at + most.size()));
  ASSERT_GT(cap, 100);
  ASSERT_LT(cap, 640);

  SlowClients slow(server.port(), cap + 40);
  ASSERT_EQ(slow.size(), static_cast<std::size_t>(cap + 40));
  const std::vector<std::string> told = slow.answers(3s);
  EXPECT_GE(told.size(), 30u);
  for (const std::string& answer : told) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
  }
  // With the cap reached and room made for a few, the server's own work still has its descriptors.
  slow.close_first(60);
  std::this_thread::sleep_for(200ms);
  const auto plan = http(server.port(), "GET", "/plans/101/site-plan");
  EXPECT_EQ(plan.status, 200) << plan.body << server.stderr_text();
  EXPECT_TRUE(plan.body.starts_with("%PDF-"));
  EXPECT_LT(http(server.port(), "GET", "/gis/roads/14/8000/8000.pbf").status, 300);
}

}  // namespace
