/*
 * Runs a real site_server on a loopback port and checks what it answers over plain sockets. The
 * served_site fixture lays out a small site in a temporary folder, publishes a first build and
 * runs the server on its own thread, which TearDown stops and joins. request() and get() use a new
 * connection per call, read until the server closes and pass the raw bytes to parse(). The event
 * stream and malformed request tests drive connection directly, since they send raw text or read a
 * reply that stays open. The last three tests call page and tag helpers without a server.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "serve/serve.h"
#include "tests/support/test_support.h"

namespace pxd::serve {
namespace {

using namespace std::string_view_literals;
using pxd::testing::temp_dir;
using pxd::testing::write_file;

// One connection to the server: sends bytes, reads what comes back.
class connection {
 public:
  explicit connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A receive that gets nothing for 5 s fails, so a server that never answers makes a test fail
    // instead of hang.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~connection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the server into an error return; without it SIGPIPE would end the whole test
      // program.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until text appears in what was read (then returns true), the peer closes or 5 s pass.
  bool read_until(std::string_view text) {
    for (;;) {
      // Searches everything read so far before receiving, so text that arrived with an earlier
      // read is found at once, and so is text split across two reads.
      if (got_.find(text) != std::string::npos) return true;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits for a text no reply here contains, so reading ends at close or timeout. The explicit
  // length 7 matters: built from the bare literal, the view would stop at the first NUL, be empty
  // and match immediately.
  void read_all() { read_until(std::string_view("\0never\0", 7)); }
  const std::string& got() const { return got_; }
  // Forgets what was read up to the end of the first occurrence of text.
  void consume_through(std::string_view text) {
    const std::size_t at = got_.find(text);
    // When text is absent everything read is dropped. Otherwise a later read_until() can match
    // only what came after it.
    got_.erase(0, at == std::string::npos ? got_.size() : at + text.size());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

struct response {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string header(std::string_view name) const {
    // The leading line break ties the name to the start of a line, so "Type" does not match inside
    // "Content-Type". The status line comes first, so the first header has a break before it too.
    // The match is case-sensitive, and a missing header reads as "".
    const std::string key = "\r\n" + std::string(name) + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

response parse(const std::string& raw) {
  response r;
  const std::size_t end = raw.find("\r\n\r\n");
  // Keeps the line break of the last header, which header() needs to find where the value ends.
  // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxy" the blank line is found at 21, head is the first 23
  // characters and the body "xy" starts at 25.
  r.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // The prefix is 9 characters long and atoi stops at the space after the number. Anything that
  // does not begin this way, an empty reply included, keeps status 0.
  if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(raw.c_str() + 9);
  return r;
}

class served_site : public ::testing::Test {
 protected:
  // Must finish binding before a test runs, because port 0 lets the system pick a free port that
  // request() then asks the server for. The first publish() makes build number 1, which the event
  // tests count from.
  void SetUp() override {
    write_file(dir / "secret.txt", "SECRET\n");
    write_file(site("index.html"), "<html><body><h1>Home</h1></body></html>\n");
    write_file(site("style.css"), "h1 { color: red }\n");
    write_file(site("app.js"), "let x = 1;\n");
    write_file(site("data.json"), "{}\n");
    write_file(site("logo.png"), "\x89PNG");
    write_file(site("notes.unknownext"), "?");
    write_file(site("blog/index.html"), "<p>Blog</p></BODY>\n<!-- end -->\n");
    write_file(site("blog/bare.html"), "<p>no body element</p>\n");
    // Link targets are relative to the site folder, so this one leads out of the site to the file
    // beside it, while the next stays inside.
    ASSERT_EQ(::symlink("../secret.txt", site("escape").c_str()), 0);
    ASSERT_EQ(::symlink("style.css", site("inside.css").c_str()), 0);
    // A named pipe that looks like a page. Opening one for reading normally blocks until a writer
    // comes, so a server that simply opened it would hang.
    ASSERT_EQ(::mkfifo(site("fifo.html").c_str(), 0600), 0);

    server_ = std::make_unique<site_server>(server_options{dir / "site", "127.0.0.1", 0, 8});
    std::string error;
    ASSERT_TRUE(server_->bind(error)) << error;
    server_->publish({});
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    // Runs even when an ASSERT in SetUp failed, so the server may not exist and the thread may not
    // have started. A thread still joinable when destroyed would terminate the program.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string site(std::string_view rel) const { return dir / ("site/" + std::string(rel)); }

  // One request on a connection of its own.
  response request(std::string_view method, std::string_view target,
                   std::string_view extra_headers = "") {
    connection c(server_->port());
    // "Connection: close" lets read_all() end when the reply does instead of after the 5 s
    // timeout. Each extra header must bring its own "\r\n", since only the blank line is added
    // after them.
    c.send(std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + std::string(extra_headers) +
           "\r\n");
    c.read_all();
    return parse(c.got());
  }
  response get(std::string_view target, std::string_view extra = "") {
    return request("GET", target, extra);
  }

  temp_dir dir;
  std::unique_ptr<site_server> server_;
  std::thread thread_;
};

TEST_F(served_site, ContentTypesByExtension) {
  struct case_ {
    const char* target;
    int status;
    const char* type;
  };
  const case_ cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/data.json", 200, "application/json"},
      {"/logo.png", 200, "image/png"},
      {"/notes.unknownext", 200, "application/octet-stream"},
      {"/blog/", 200, "text/html; charset=utf-8"},
      {"/inside.css", 200, "text/css; charset=utf-8"},  // a link that stays inside
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.target);
    const response r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.type);
  }
  EXPECT_EQ(get("/style.css").body, "h1 { color: red }\n");
  // Larger than one read of the stream that sends it.
  std::string big(300000, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so a block sent twice,
  // dropped or swapped shows up. With blocks of 4096 bytes, for example, the pattern has moved on
  // by 80 positions at each new block.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  write_file(site("big.bin"), big);
  const response r = get("/big.bin");
  EXPECT_EQ(r.header("Content-Length"), "300000");
  // Compared as a bool so that a failure does not print 300000 bytes.
  EXPECT_TRUE(r.body == big);
}

TEST_F(served_site, MissingFilesGetAPlain404) {
  struct case_ {
    const char* target;
    const char* page;  // the page a 404 reloads into once it is built, or "" for none
  };
  const case_ cases[] = {
      {"/nothing.html", "nothing.html"},
      {"/blog/nothing/", "blog/nothing/index.html"},
      {"/empty/", "empty/index.html"},  // a folder without its index
      {"/style.css/x", ""},
      {"/fifo.html", "fifo.html"},
      {"/missing.png", ""},
  };
  ASSERT_EQ(::mkdir(site("empty").c_str(), 0755), 0);
  for (const case_& c : cases) {
    SCOPED_TRACE(c.target);
    const response r = get(c.target);
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("404 Not Found"), std::string::npos);
    // The script must be there exactly when the case names a page: targets that end in a slash or
    // in .html get it, the others do not.
    EXPECT_EQ(r.body.find("<script>") != std::string::npos, *c.page != '\0');
    if (*c.page != '\0') {
      EXPECT_NE(r.body.find(std::string("page: \"") + c.page + "\""), std::string::npos);
    }
  }
}

TEST_F(served_site, AFolderWithoutItsSlashIsRedirected) {
  // Without the slash a browser would resolve the relative links of the index against the parent
  // folder.
  const response r = get("/blog");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/blog/");
}

TEST_F(served_site, NothingOutsideTheSiteIsServed) {
  struct case_ {
    const char* target;
    int status;
  };
  // Dots and slashes appear both plain and percent-encoded, so the path has to be judged after
  // decoding. In "/blog/../../secret.txt" the first ".." only returns to the site folder and the
  // second one leaves it.
  const case_ cases[] = {
      {"/../secret.txt", 403},
      {"/%2e%2e/secret.txt", 403},
      {"/%2E%2E/secret.txt", 403},
      {"/blog/../../secret.txt", 403},
      {"/blog/%2e%2e/%2e%2e/secret.txt", 403},
      {"/..%2fsecret.txt", 403},
      {"/escape", 403},       // a symbolic link out of the site
      {"//etc/passwd", 404},  // absolute paths stay beneath the site
      {"/%2fetc%2fpasswd", 404},
      {"/index.html%00.png", 403},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.target);
    const response r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    // The status alone would not show a refusal that still carried the file. "SECRET" is the text
    // of the file beside the site, and "root:" is how a password file normally begins.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
}

TEST_F(served_site, UnparsableRequestsGet400AndTheServerGoesOn) {
  struct case_ {
    const char* name;
    std::string_view raw;
  };
  // The sv suffix keeps the length of literals that hold NUL bytes. Without it "G\0ET / ..." would
  // shrink to "G", and the server would be left waiting for the rest of a request.
  const case_ cases[] = {
      {"no request line", "GARBAGE\r\n\r\n"},
      {"a method alone", "GET\r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"binary bytes", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"sv},
      {"a NUL in the method", "G\0ET / HTTP/1.1\r\n\r\n"sv},
      {"a length that is no number",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nonsense\r\n\r\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    connection conn(server_->port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.raw);
    // The head is enough for the status, so the check does not depend on whether the server closes
    // the connection afterwards.
    conn.read_until("\r\n\r\n");
    EXPECT_EQ(parse(conn.got()).status, 400) << conn.got().substr(0, 200);
  }
  EXPECT_EQ(get("/style.css").status, 200);
}

TEST_F(served_site, HeadSendsTheHeadersOfGetWithoutTheBody) {
  // The page is included because the server adds a script to it: its Content-Length has to count
  // the body as sent, not the file on disk.
  for (const char* target : {"/style.css", "/index.html"}) {
    SCOPED_TRACE(target);
    const response g = get(target);
    const response h = request("HEAD", target);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Type"), g.header("Content-Type"));
    EXPECT_EQ(h.header("Content-Length"), std::to_string(g.body.size()));
    EXPECT_EQ(h.header("ETag"), g.header("ETag"));
    EXPECT_EQ(h.body, "");
  }
}

TEST_F(served_site, ConditionalRequests) {
  const std::string css = site("style.css");
  // Written a minute ago, so that If-Modified-Since with its own date is answered 304.
  timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, css.c_str(), old, 0), 0);
  const response first = get("/style.css");
  const std::string tag = first.header("ETag");
  ASSERT_FALSE(tag.empty());
  const std::string date = first.header("Last-Modified");

  // A tag that matches, alone or anywhere in a list, means the client's copy is current. One that
  // matches nothing gets the whole file.
  EXPECT_EQ(get("/style.css", "If-None-Match: " + tag + "\r\n").status, 304);
  EXPECT_EQ(get("/style.css", "If-None-Match: \"other\", " + tag + "\r\n").status, 304);
  EXPECT_EQ(get("/style.css", "If-None-Match: \"other\"\r\n").status, 200);
  EXPECT_EQ(get("/style.css", "If-Modified-Since: " + date + "\r\n").status, 304);

  // Rewritten within the same second: same size, same Last-Modified, but not the same file.
  write_file(css, "h1 { color: red }\n");
  // Only the nanoseconds differ, 5 before and 700 now. Last-Modified counts whole seconds and
  // cannot show the rewrite, so the ETag must.
  timespec same_second[2] = {{0, UTIME_OMIT}, {old[1].tv_sec, 700}};
  ASSERT_EQ(::utimensat(AT_FDCWD, css.c_str(), same_second, 0), 0);
  const response again = get("/style.css", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.header("Last-Modified"), date);
  EXPECT_NE(again.header("ETag"), tag);

  // A file whose second is not over yet has no Last-Modified, and a client that names that
  // second anyway gets the file: it may have been written again since.
  write_file(css, "h1 { color: blue }\n");
  // Half a minute ahead, so that second cannot end while the test runs.
  const std::time_t later = ::time(nullptr) + 30;
  timespec future[2] = {{0, UTIME_OMIT}, {later, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, css.c_str(), future, 0), 0);
  const response fresh = get("/style.css");
  EXPECT_EQ(fresh.header("Last-Modified"), "");
  char when[64];
  std::tm tm{};
  ::gmtime_r(&later, &tm);
  // The date is written by hand in the format of HTTP, because the server sent none that could be
  // echoed back.
  std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  EXPECT_EQ(get("/style.css", std::string("If-Modified-Since: ") + when + "\r\n").status, 200);
}

TEST_F(served_site, PagesGetTheLiveScriptAndAreNeverStored) {
  struct case_ {
    const char* target;
    const char* before;  // the text that must follow the script, or "" for the end
  };
  const case_ cases[] = {
      {"/index.html", "</body></html>\n"},
      {"/blog/", "</BODY>\n<!-- end -->\n"},
      {"/blog/bare.html", ""},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.target);
    const response r = get(c.target);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    const std::size_t script = r.body.find("<script>");
    ASSERT_NE(script, std::string::npos);
    const std::size_t end = r.body.find("</script>", script);
    ASSERT_NE(end, std::string::npos);
    // "</script>" is 9 characters long, so this is everything after the script. It must equal the
    // tail of the file exactly, which shows that nothing was lost or added behind it.
    EXPECT_EQ(r.body.substr(end + 9), c.before);
    EXPECT_NE(r.body.find("/_pxd/events"), std::string::npos);
  }
  // The script goes only into the reply; the file on disk keeps its content.
  EXPECT_EQ(pxd::testing::read_file(site("index.html")),
            "<html><body><h1>Home</h1></body></html>\n");
  EXPECT_EQ(get("/style.css").body.find("<script>"), std::string::npos);
}

// The run id and build number a page was served with, read back from its script.
std::string script_value(const std::string& body, std::string_view key) {
  // Takes the first match in the body. From "run: \"ab\", build: 1}" the key "run" gives ab, with
  // its quotes stripped, and "build" gives 1. The value ends at the first comma or brace, so it
  // must contain neither; a missing key gives "".
  const std::size_t at = body.find(std::string(key) + ": ");
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size() + 2;
  std::string v = body.substr(from, body.find_first_of(",}", from) - from);
  if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

TEST_F(served_site, EventsTellPagesWhatEachBuildChanged) {
  const response page = get("/index.html");
  const std::string run = script_value(page.body, "run");
  ASSERT_EQ(script_value(page.body, "build"), "1");
  ASSERT_EQ(script_value(page.body, "page"), "index.html");

  // A build that lands before the page's stream opens still reaches it.
  server_->publish({{"index.html", "style.css"}, {{"index.html", {}}}});
  connection late(server_->port());
  late.send("GET /_pxd/events?run=" + run + "&build=1&page=index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  // Header lines end in "\r\n", so a bare "\n\n" cannot match the head; it marks the end of a
  // block in the event stream.
  ASSERT_TRUE(late.read_until("\n\n")) << late.got();
  EXPECT_NE(late.got().find("text/event-stream"), std::string::npos);
  ASSERT_TRUE(late.read_until("}\n\n")) << late.got();
  EXPECT_NE(late.got().find("\"build\":2,\"changed\":[\"index.html\",\"style.css\"]"),
            std::string::npos)
      << late.got();
  // Drops the event of build 2, so that the checks below can be met only by the event of build 3.
  late.consume_through("}\n\n");

  // A later build with a problem on the page: the open stream hears of it.
  server_->publish(
      {{}, {{"index.html", {{"index.pxd", 3, 7, "error", "unknown-command", "no ?z"}}}}});
  // An event ends in "}]}" only when its last list holds an object, here the problem just
  // published.
  ASSERT_TRUE(late.read_until("}]}\n\n")) << late.got();
  EXPECT_NE(late.got().find("\"build\":3"), std::string::npos);
  EXPECT_NE(late.got().find("{\"file\":\"index.pxd\",\"line\":3,\"column\":7,\"severity\":"
                            "\"error\",\"rule\":\"unknown-command\",\"text\":\"no ?z\"}"),
            std::string::npos)
      << late.got();

  // A page of an earlier run of the server is told to reload.
  connection stale(server_->port());
  // Build 3 is the current number, so the foreign run id is the only thing left that can cause the
  // reload.
  stale.send("GET /_pxd/events?run=other&build=3&page=index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stale.read_until("}\n\n"));
  EXPECT_NE(stale.got().find("\"reload\":true"), std::string::npos);
}

TEST_F(served_site, ProblemsLastUntilThePageBuildsClean) {
  const std::string run = script_value(get("/").body, "run");
  server_->publish({{}, {{"index.html", {{"index.pxd", 1, 2, "error", "r", "t"}}}}});
  // Returns what a newly opened stream sends first to a page of build since. The lambda returns a
  // copy of the text, which therefore outlives the connection. Each call below passes the current
  // build number, so the problems must arrive even though no newer build exists.
  auto first_event = [&](std::uint64_t since) {
    connection c(server_->port());
    c.send("GET /_pxd/events?run=" + run + "&build=" + std::to_string(since) +
           "&page=index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    c.read_until("}\n\n");
    return c.got();
  };
  EXPECT_NE(first_event(2).find("\"problems\":[{\"file\":\"index.pxd\""), std::string::npos);
  server_->publish({{"style.css"}, {}});  // another build that leaves the page alone
  EXPECT_NE(first_event(3).find("\"problems\":[{\"file\":\"index.pxd\""), std::string::npos);
  server_->publish({{}, {{"index.html", {}}}});
  EXPECT_NE(first_event(4).find("\"problems\":[]"), std::string::npos);
}

TEST(inject_before_body_end, Table) {
  struct case_ {
    const char* name;
    std::string_view html, want;
  };
  // "S" stands for the script, so each wanted text shows where it lands. Without a complete
  // closing tag, as in "</bod", it goes at the very end.
  const case_ cases[] = {
      {"before the closing tag", "<body>x</body></html>", "<body>xS</body></html>"},
      {"any case", "<BODY>x</Body>", "<BODY>xS</Body>"},
      {"the last one", "</body></body>", "</body>S</body>"},
      {"no closing tag", "<p>x", "<p>xS"},
      {"empty page", "", "S"},
      {"a near miss", "</bod", "</bodS"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inject_before_body_end(c.html, "S"), c.want);
  }
}

TEST(live_script, EscapesWhatCouldEndTheScript) {
  const std::string s = live_script("r", 4, "a</script>\"b.html");
  EXPECT_NE(s.find("page: \"a\\u003c/script\\u003e\\\"b.html\""), std::string::npos) << s;
  EXPECT_NE(s.find("build: 4,"), std::string::npos);
  // The only closing tag is the script's own, in the last 9 characters.
  EXPECT_EQ(s.find("</script>"), s.size() - 9);
}

TEST(entity_tag, TellsApartWritesWithinOneSecond) {
  struct stat a {};
  a.st_dev = 1;
  a.st_ino = 2;
  a.st_size = 3;
  a.st_mtim = {100, 1};
  struct stat b = a;
  // b differs from a only in nanoseconds, as after a quick rewrite in place. c differs only in its
  // inode, as after a rename over the file that kept size and time.
  b.st_mtim.tv_nsec = 2;
  struct stat c = a;
  c.st_ino = 9;
  EXPECT_NE(entity_tag(a), entity_tag(b));
  EXPECT_NE(entity_tag(a), entity_tag(c));
  EXPECT_EQ(entity_tag(a), entity_tag(a));
}

}  // namespace
}  // namespace pxd::serve
