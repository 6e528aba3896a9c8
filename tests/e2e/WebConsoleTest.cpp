// The web console's API and its guards, through real HTTP against the real
// `vtserver web` beside a running vtrouter: what it serves agrees with
// `vtserver stats`, every change is refused without the page's token, a
// release from two consoles at once delivers one copy, a search's every
// match is changed by the search alone, and an address beyond loopback needs
// an access token.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "DataDirTest.h"
#include "QuarantinedMail.h"
#include "WebHttp.h"
#include "WebProcess.h"
#include "base/UniqueFd.h"

namespace vt::e2e {
namespace {

using Json = nlohmann::json;

class WebConsoleTest : public DataDirTest {
 protected:
  // Router on a new data directory, `count` messages of subject quarantined
  // in C, and the console.
  void SetUpQuarantine(const std::string& subject, int count) {
    Init(UniqueServerName());
    StartRouter(router_);
    Send(subject, count);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Count("Veltrane/Scan/Scan_1.box", subject) +
                     Count("Veltrane/Scan/Scan_2.box", subject) ==
                 count;
        },
        30000));
    ASSERT_EQ(Vt({"scan", dir(), "--verdict", "C"}).exitCode, 0);
    ASSERT_TRUE(WaitForCount("Veltrane/QuarantineC_1.nsf", subject, count));
  }

  // The page's CSRF token, as the page's script reads it.
  static std::string CsrfToken(HttpClient& client) {
    const auto page = client.Get("/quarantine");
    if (!page || page->status != 200) return "";
    std::smatch match;
    const std::regex meta("name=\"vt-csrf\" content=\"([0-9a-f]+)\"");
    return std::regex_search(page->body, match, meta) ? match[1].str() : "";
  }

  std::vector<std::string> QuarantinedIds(HttpClient& client) {
    std::vector<std::string> ids;
    const auto listing = client.Get("/api/quarantine?perimeter=C");
    if (!listing || listing->status != 200) {
      ADD_FAILURE() << (listing ? listing->body : "no answer");
      return ids;
    }
    const Json page = Json::parse(listing->body);
    for (const Json& m : page["messages"]) {
      ids.push_back(m["unid"].get<std::string>());
    }
    return ids;
  }

  BackgroundProcess router_;
};

TEST_F(WebConsoleTest, ServesWhatStatsShowsAndRefusesChangesWithoutToken) {
  SetUpQuarantine("web-guard", 3);
  WebProcess web;
  ASSERT_TRUE(web.Start(dir(), (folder() / "web.out").string()));
  HttpClient client(web.url());

  // The API's figures are `vtserver stats --json`'s, but for the moment
  // each was taken.
  const RunResult cli = Vt({"stats", dir(), "--json"});
  ASSERT_EQ(cli.exitCode, 0) << cli.err;
  Json expected = Json::parse(cli.out);
  const auto stats = client.Get("/api/stats");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->status, 200);
  Json served = Json::parse(stats->body);
  for (Json* j : {&expected, &served}) {
    j->erase("time");
    for (Json& d : (*j)["databases"]) d.erase("sizeBytes");
    for (Json& q : (*j)["quarantines"]) {
      q.erase("usedBytes");
      q.erase("fillRatio");
    }
  }
  EXPECT_EQ(served, expected);
  EXPECT_EQ(served["router"]["today"]["spamC"], 3);

  // The chart counts the router's own lines: three to quarantine C.
  const auto overview = client.Get("/api/overview?hours=1");
  ASSERT_TRUE(overview);
  const Json flow = Json::parse(overview->body)["flow"];
  EXPECT_EQ(flow["minutes"], 60);
  int c = 0, scan = 0;
  for (const Json& n : flow["series"]["C"]) c += n.get<int>();
  for (const Json& n : flow["series"]["scan"]) scan += n.get<int>();
  EXPECT_EQ(c, 3);
  EXPECT_EQ(scan, 3);
  EXPECT_EQ(client.Get("/api/overview?hours=25")->status, 400);

  const auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(
      metrics->body.find("vtrouter_quarantine_messages{perimeter=\"C\"} 3"),
      std::string::npos);

  // Pages forbid inline scripts and anything from elsewhere.
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  const std::string policy = page->Header("Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(page->Header("X-Content-Type-Options"), "nosniff");

  const std::vector<std::string> ids = QuarantinedIds(client);
  ASSERT_EQ(ids.size(), 3u);
  // Pages follow the same order: the second page of two is the third.
  const auto paged = client.Get("/api/quarantine?offset=2&limit=2");
  ASSERT_TRUE(paged);
  const Json second = Json::parse(paged->body);
  EXPECT_EQ(second["total"], 3);
  ASSERT_EQ(second["messages"].size(), 1u);
  EXPECT_EQ(second["messages"][0]["unid"], ids[2]);
  EXPECT_EQ(client.Get("/api/quarantine?limit=501")->status, 400);
  const std::string body = Json{{"ids", {ids[0]}}}.dump();
  const std::string token = CsrfToken(client);
  ASSERT_EQ(token.size(), 64u);
  // Without the token, with another, or as a form a page elsewhere could
  // send: refused, and nothing moves.
  EXPECT_EQ(
      client.Post("/api/quarantine/release", body, "application/json")->status,
      403);
  HttpHeaders wrong = {{"X-VT-CSRF", std::string(64, '0')}};
  EXPECT_EQ(
      client.Post("/api/quarantine/delete", wrong, body, "application/json")
          ->status,
      403);
  HttpHeaders good = {{"X-VT-CSRF", token}};
  EXPECT_EQ(client
                .Post("/api/quarantine/delete", good, "ids=" + ids[0],
                      "application/x-www-form-urlencoded")
                ->status,
            415);
  // A page of another site whose name resolves to this machine.
  HttpHeaders rebound = {
      {"Host", "attacker.example:" + std::to_string(web.port())}};
  EXPECT_EQ(client.Get("/api/stats", rebound)->status, 403);
  // Larger than the console needs.
  EXPECT_EQ(
      client.Get("/api/quarantine?subject=" + std::string(3000, 'x'))->status,
      414);
  EXPECT_EQ(client
                .Post("/api/quarantine/delete", good,
                      "{\"ids\":[\"" + std::string(100000, 'A') + "\"]}",
                      "application/json")
                ->status,
            413);
  EXPECT_EQ(client.Delete("/api/quarantine/message")->status, 405);
  EXPECT_EQ(Count("Veltrane/QuarantineC_1.nsf", "web-guard"), 3);

  // A refused request's unread body is never read as a request of its own
  // (behind a proxy that shares connections, its answer would go to
  // another client): one request, one answer, then the connection closes.
  {
    const std::string host = "127.0.0.1:" + std::to_string(web.port());
    const std::string inner =
        "GET /favicon.ico HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    // The server reads in blocks of 4 KiB: the smuggled request starts
    // just past the first one, beyond what a refusal throws away.
    const std::string head =
        "POST /api/quarantine/delete HTTP/1.1\r\nHost: " + host +
        "\r\nContent-Type: application/json\r\n"
        "Content-Length: 00000\r\n\r\n";
    const std::string body = std::string(4096 - head.size(), 'x') + inner;
    char length[6];
    std::snprintf(length, sizeof length, "%05zu", body.size());
    std::string request = head + body;
    request.replace(request.find("00000"), 5, length);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(web.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
        0);
    ASSERT_EQ(::write(fd, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::string answers;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      answers.append(buffer, n);
    ::close(fd);
    EXPECT_EQ(answers.rfind("HTTP/1.1 403", 0), 0u) << answers;
    EXPECT_EQ(answers.find("HTTP/1.1", 1), std::string::npos) << answers;
  }

  // A malformed change is a clear 400, not a crash.
  EXPECT_EQ(
      client.Post("/api/quarantine/release", good, "[1,2", "application/json")
          ->status,
      400);
  EXPECT_TRUE(web.process().Running());
}

TEST_F(WebConsoleTest, ReleaseFromTwoConsolesAtOnceDeliversOneCopy) {
  SetUpQuarantine("web-once", 3);
  WebProcess first, second;
  ASSERT_TRUE(first.Start(dir(), (folder() / "web1.out").string()));
  ASSERT_TRUE(second.Start(dir(), (folder() / "web2.out").string()));
  HttpClient a(first.url()), b(second.url());
  const std::vector<std::string> ids = QuarantinedIds(a);
  ASSERT_EQ(ids.size(), 3u);
  const HttpHeaders tokenA = {{"X-VT-CSRF", CsrfToken(a)}};
  const HttpHeaders tokenB = {{"X-VT-CSRF", CsrfToken(b)}};
  // The pages' tokens are their own process's.
  ASSERT_NE(tokenA, tokenB);

  const std::string body = Json{{"ids", {ids[0]}}}.dump();
  Json answerA, answerB;
  std::thread other([&] {
    const auto r =
        b.Post("/api/quarantine/release", tokenB, body, "application/json");
    if (r && r->status == 200) answerB = Json::parse(r->body);
  });
  const auto r =
      a.Post("/api/quarantine/release", tokenA, body, "application/json");
  other.join();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  answerA = Json::parse(r->body);
  ASSERT_FALSE(answerB.is_null());
  const bool okA = answerA["results"][0]["ok"].get<bool>();
  const bool okB = answerB["results"][0]["ok"].get<bool>();
  EXPECT_NE(okA, okB) << answerA << answerB;
  EXPECT_NE(
      (okA ? answerB : answerA)["results"][0]["error"].get<std::string>().find(
          "released already"),
      std::string::npos);

  // Delivered once, and the router leaves it there.
  ASSERT_TRUE(WaitForCount("mail.box", "web-once", 1));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Count("mail.box", "web-once"), 1);
  EXPECT_EQ(Count("Veltrane/QuarantineC_1.nsf", "web-once"), 2);

  // Deleting: gone at once; a second time it is not found.
  const std::string del = Json{{"ids", {ids[1], "not-an-id"}}}.dump();
  const auto deleted =
      b.Post("/api/quarantine/delete", tokenB, del, "application/json");
  ASSERT_TRUE(deleted);
  const Json results = Json::parse(deleted->body)["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]["ok"]);  // the malformed ID, reported first
  EXPECT_TRUE(results[1]["ok"]);
  EXPECT_EQ(Count("Veltrane/QuarantineC_1.nsf", "web-once"), 1);
  const auto again = a.Post("/api/quarantine/delete", tokenA,
                            Json{{"ids", {ids[1]}}}.dump(), "application/json");
  EXPECT_FALSE(Json::parse(again->body)["results"][0]["ok"]);
  EXPECT_TRUE(Logged("vtserver: Released message " + ids[0]));
  EXPECT_TRUE(
      Logged("vtserver: Purged 1 quarantined messages from "
             "Veltrane/QuarantineC_1.nsf."));
}

// Searched by recipient and date, page by page; then every match released
// or deleted by the search alone, whatever page the browser shows.
TEST_F(WebConsoleTest, ChangesEveryMatchOfASearchAcrossPages) {
  Init(UniqueServerName());
  for (const char* to : {"alice@example.com", "ALICE@example.com",
                         "alice@example.com", "bob@example.com"}) {
    Items items =
        SmtpItems("Subject: web-match\r\n\r\nHello <b>you</b>\r\n", {to});
    items.insert_or_assign("Subject", "web-match");
    items.insert_or_assign("VTScanEngine", std::vector<std::string>{"spamd"});
    items.insert_or_assign("VTScanScore", std::vector<std::string>{"7.5"});
    AddQuarantined(dir(), items);
  }
  ASSERT_FALSE(HasFailure());
  WebProcess web;
  ASSERT_TRUE(web.Start(dir(), (folder() / "web.out").string()));
  HttpClient client(web.url());
  const auto page = client.Get("/api/quarantine?to=alice&limit=1&since=" +
                               std::string("2000-01-01"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  const Json first = Json::parse(page->body);
  EXPECT_EQ(first["total"], 3);
  ASSERT_EQ(first["messages"].size(), 1u);
  EXPECT_EQ(first["messages"][0]["score"], "spamd 7.5");
  EXPECT_EQ(first["messages"][0]["size"], 40);
  EXPECT_EQ(Json::parse(
                client.Get("/api/quarantine?before=2000-01-01")->body)["total"],
            0);
  EXPECT_EQ(client.Get("/api/quarantine?since=yesterday")->status, 400);
  // The text as text: the markup stays what it was, for the page to show
  // as text.
  const auto message =
      client.Get("/api/quarantine/message?id=" +
                 first["messages"][0]["unid"].get<std::string>());
  ASSERT_TRUE(message);
  EXPECT_EQ(Json::parse(message->body)["preview"]["text"], "Hello <b>you</b>");

  const HttpHeaders token = {{"X-VT-CSRF", CsrfToken(client)}};
  const auto unlearnt =
      client.Post("/api/quarantine/release", token,
                  Json{{"match", {{"to", "alice"}}}, {"learn", true}}.dump(),
                  "application/json");
  ASSERT_TRUE(unlearnt);
  EXPECT_EQ(unlearnt->status, 400) << unlearnt->body;
  EXPECT_EQ(Count("mail.box", "web-match"), 0);

  const auto released =
      client.Post("/api/quarantine/release", token,
                  Json{{"match", {{"perimeter", "C"}, {"to", "alice"}}}}.dump(),
                  "application/json");
  ASSERT_TRUE(released);
  ASSERT_EQ(released->status, 200) << released->body;
  const Json results = Json::parse(released->body)["results"];
  ASSERT_EQ(results.size(), 3u);
  for (const Json& r : results) EXPECT_TRUE(r["ok"]) << r;
  EXPECT_EQ(Count("mail.box", "web-match"), 3);

  const auto deleted =
      client.Post("/api/quarantine/delete", token,
                  Json{{"match", {{"to", "bob"}}}}.dump(), "application/json");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_EQ(Json::parse(deleted->body)["results"].size(), 1u);
  EXPECT_EQ(Count("Veltrane/QuarantineC_1.nsf", "web-match"), 0);
  EXPECT_EQ(Count("mail.box", "web-match"), 3);
}

TEST_F(WebConsoleTest, AnAddressBeyondLoopbackNeedsAnAccessToken) {
  Init(UniqueServerName());
  RunResult open = Vt({"web", dir(), "--listen", "0.0.0.0:0"});
  EXPECT_EQ(open.exitCode, 1);
  EXPECT_TRUE(IsOneLineError(open));
  EXPECT_NE(open.err.find("--token-file"), std::string::npos) << open.err;

  const std::string file = (folder() / "token").string();
  const std::string token = "correct-horse-battery-staple";
  std::ofstream(file) << token << "\n";
  ::chmod(file.c_str(), 0644);
  open = Vt({"web", dir(), "--listen", "0.0.0.0:0", "--token-file", file});
  EXPECT_EQ(open.exitCode, 1);
  EXPECT_NE(open.err.find("chmod 600"), std::string::npos) << open.err;
  ::chmod(file.c_str(), 0600);

  WebProcess web;
  ASSERT_TRUE(web.Start(dir(), (folder() / "web.out").string(),
                        {"--token-file", file}));
  HttpClient client(web.url());
  const auto anonymous = client.Get("/api/stats");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_NE(anonymous->Header("WWW-Authenticate").find("Basic"),
            std::string::npos);
  EXPECT_EQ(
      client.Get("/", {{"Authorization", "Bearer wrong-token-of-length"}})
          ->status,
      401);
  EXPECT_EQ(
      client.Get("/metrics", {{"Authorization", "Bearer " + token}})->status,
      200);
  client.SetBasicAuth("admin", token);
  EXPECT_EQ(client.Get("/api/stats")->status, 200);

  // A second console on the same port is refused, not started beside it.
  const RunResult twice =
      Vt({"web", dir(), "--listen", "127.0.0.1:" + std::to_string(web.port())});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_NE(twice.err.find("cannot listen on 127.0.0.1:"), std::string::npos)
      << twice.err;

  // SIGTERM ends it properly.
  web.process().Signal(SIGTERM);
  ASSERT_TRUE(web.process().WaitForExit(10000));
  EXPECT_EQ(web.process().exitCode(), 0);
  EXPECT_TRUE(Logged("vtserver: Web console stopped."));
}

TEST_F(WebConsoleTest, AFailureIsAnsweredByWhatTheClientCanDo) {
  Init(UniqueServerName());
  // Locks of this test's own, so that the test can hold the quarantine's.
  const std::string locks = (folder() / "locks").string();
  ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
  ::setenv("VT_LOCK_FOLDERS", locks.c_str(), 1);
  WebProcess web;
  const bool started = web.Start(dir(), (folder() / "web.out").string());
  ::unsetenv("VT_LOCK_FOLDERS");
  ASSERT_TRUE(started);
  HttpClient client(web.url());
  const std::string unknown = "0123456789ABCDEF0123456789ABCDEF";

  // Ask differently, or look elsewhere.
  EXPECT_EQ(client.Get("/api/quarantine/message?id=nonsense")->status, 400);
  EXPECT_EQ(client.Get("/api/quarantine/message?id=" + unknown)->status, 404);
  const HttpHeaders token = {{"X-VT-CSRF", CsrfToken(client)}};
  const auto nowhere =
      client.Post("/api/quarantine/release", token,
                  Json{{"ids", {unknown}}, {"to", "nowhere.box"}}.dump(),
                  "application/json");
  ASSERT_TRUE(nowhere);
  EXPECT_EQ(nowhere->status, 400) << nowhere->body;

  // Try later: another release holds the quarantine past the wait.
  const UniqueFd held(::open((locks + "/VTRouterQuarantine.lock").c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const auto busy =
      client.Post("/api/quarantine/delete", token,
                  Json{{"ids", {unknown}}}.dump(), "application/json");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503) << busy->body;
}

TEST_F(WebConsoleTest, WritesToTheNewLogAfterARotation) {
  Init(UniqueServerName());
  WebProcess web;
  ASSERT_TRUE(web.Start(dir(), (folder() / "web.out").string()));
  // As logrotate does: the log renamed, then SIGHUP.
  const std::filesystem::path log =
      std::filesystem::path(dir()) / ".vtserver" / "server.log";
  // The console may answer before its first line is in the log (slowly so
  // under the sanitizers); a rotation needs a log to rename.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(log); }, 10000));
  std::filesystem::rename(log, log.string() + ".1");
  web.process().Signal(SIGHUP);
  EXPECT_EQ(HttpClient(web.url()).Get("/metrics")->status, 200);
  web.process().Signal(SIGTERM);
  ASSERT_TRUE(web.process().WaitForExit(10000));
  EXPECT_EQ(web.process().exitCode(), 0);
  auto text = [](const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_NE(text(log).find("vtserver: Web console stopped."),
            std::string::npos);
  EXPECT_EQ(text(log.string() + ".1").find("vtserver: Web console stopped."),
            std::string::npos);
}

}  // namespace
}  // namespace vt::e2e
