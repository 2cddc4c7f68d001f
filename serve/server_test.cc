/*
 * Runs a live site_server against a small site written to a temporary folder and checks its
 * answers over real loopback sockets. The fixture fills the folder, binds the server to a port the
 * kernel picks, publishes build 1 and runs the server on a thread of its own; tests then send raw
 * bytes, split the reply into status, headers and body, and compare these with tables of cases.
 * Tests of the live event stream publish further builds from the test thread and watch what open
 * connections receive, so the build numbers they expect count on from that first publish. The last
 * few tests, and the host table, call the pure helper functions directly and need no server.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    // The timeout counts for one recv, not for a whole read: a peer that keeps sending something
    // within every five seconds keeps read_until going. When it expires, recv returns -1 and
    // closed_ stays false.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded. Later sends and reads on the socket then fail at once,
    // got() stays empty and parse() reports status 0, so a test sees a wrong status rather than a
    // hang.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The object owns the descriptor and a copy would close it a second time, which is why the tests
  // that keep many connections hold them through unique_ptr.
  ~connection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The server may well have closed before everything is sent, as in the tests of limits and
      // timeouts. Without MSG_NOSIGNAL such a write would raise SIGPIPE and end the whole test
      // program; with it, send fails and the rest of the bytes is dropped.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      // A send may take only part of the bytes, so the loop goes on with what is left.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until text appears in what was read (then returns true), the peer closes or 5 s pass.
  bool read_until(std::string_view text) {
    for (;;) {
      // The search comes before the read, so text that arrived together with an earlier match is
      // found without waiting for more. It also covers everything since the last consume_through,
      // hence an old match counts again unless it was consumed.
      if (got_.find(text) != std::string::npos) return true;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A reset counts as a close too: the kernel may send one when the server closes a socket
      // that still holds unread input. A timeout gives another errno and leaves closed_ alone.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_ = true;
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Looks for a text that the replies do not hold, so that the read ends at the close or the
  // timeout. The length is given because the text begins with a NUL, and a view made from the bare
  // literal would be empty, which is found at once.
  void read_all() { read_until(std::string_view("\0never\0", 7)); }
  const std::string& got() const { return got_; }
  // Whether the server closed or reset the connection (rather than a read timing out).
  bool peer_closed() const { return closed_; }
  // Forgets what was read up to the end of the first occurrence of text.
  void consume_through(std::string_view text) {
    const std::size_t at = got_.find(text);
    // If text is not there, everything read so far is forgotten.
    got_.erase(0, at == std::string::npos ? got_.size() : at + text.size());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// One reply cut into its parts by parse(). A status of 0 means the bytes did not begin with an
// HTTP/1.1 status line, as after a connection closed without an answer.
struct response {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string header(std::string_view name) const {
    // The leading line break keeps a name from matching in the middle of another field or in a
    // value. The match is exact in case, and a missing header gives the same empty string as a
    // header with no value.
    const std::string key = "\r\n" + std::string(name) + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size();
    // Relies on head ending in a line break, which parse() keeps, so that the last header's value
    // has an end to be found as well.
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// Takes everything after the first blank line as the body, without regard to Content-Length. With
// several replies on one connection the caller must cut them apart first, or the body holds the
// later replies too.
response parse(const std::string& raw) {
  response r;
  const std::size_t end = raw.find("\r\n\r\n");
  // Keeps the first of the two line breaks for header(). For "HTTP/1.1 200 OK\r\nETag: x\r\n\r\n"
  // the head ends in "ETag: x\r\n" and the body, four bytes on from the match, is empty.
  r.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // rfind from position 0 tests for a prefix. The prefix is 9 characters long, so atoi starts at
  // the status code and stops at the space after it.
  if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(raw.c_str() + 9);
  return r;
}

// Gives each test a fresh site folder and a running server with build 1 published. The server runs
// on thread_, while the test body publishes, sends requests and may stop or restart it from the
// main thread.
class served_site : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands beside the site folder, not in it. Tests look for the word SECRET in bodies to notice
    // that a path has climbed out, and for RECORD to notice that a bookkeeping file was sent.
    write_file(dir / "secret.txt", "SECRET\n");
    write_file(site("index.html"), "<html><body><h1>Home</h1></body></html>\n");
    write_file(site("style.css"), "h1 { color: red }\n");
    write_file(site("app.js"), "let x = 1;\n");
    write_file(site("data.json"), "{}\n");
    write_file(site("logo.png"), "\x89PNG");
    write_file(site("notes.unknownext"), "?");
    write_file(site("blog/index.html"), "<p>Blog</p></BODY>\n<!-- end -->\n");
    write_file(site("blog/bare.html"), "<p>no body element</p>\n");
    write_file(site(".pxd-record"), "RECORD\n");
    write_file(site(".pxd-staging/index.html"), "RECORD\n");
    write_file(site("blog/.pxd-record"), "RECORD\n");
    // A relative link is resolved from the folder it stands in, so this one leads from site/ up to
    // dir/secret.txt, while inside.css below stays in the site.
    ASSERT_EQ(::symlink("../secret.txt", site("escape").c_str()), 0);
    ASSERT_EQ(::symlink("style.css", site("inside.css").c_str()), 0);
    // Opening a FIFO to read normally blocks until a writer comes. The name ends in .html so that
    // only the kind of file, not its extension, can make the server turn it down.
    ASSERT_EQ(::mkfifo(site("fifo.html").c_str(), 0600), 0);
    start({});
  }
  void TearDown() override { stop(); }
  // (Re)starts the server on the site with o, on a free port.
  void start(server_options o) {
    stop();
    o.root = dir / "site";
    // Port 0 lets the kernel choose a free one, so tests can run side by side. The number changes
    // with each start(), and connections must ask server_->port() for it again afterwards.
    o.port = 0;
    server_ = std::make_unique<site_server>(std::move(o));
    std::string error;
    // Binding happens before the thread starts, so port() can be used as soon as start() returns.
    // If it fails, start() returns here and no thread is made.
    ASSERT_TRUE(server_->bind(error)) << error;
    // This is build 1, which pages served from now on carry in their script. The first publish in
    // a test body therefore makes build 2.
    server_->publish({});
    thread_ = std::thread([this] { server_->run(); });
  }
  // The order matters: stop() makes run() return, join waits for that, and only then is the server
  // destroyed, since the thread uses it until the end. Calling this again does nothing, so a test
  // may stop the server itself and leave TearDown to run as usual.
  void stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  std::string site(std::string_view rel) const { return dir / ("site/" + std::string(rel)); }

  // One request on a connection of its own.
  response request(std::string_view method, std::string_view target,
                   std::string_view extra_headers = "") {
    connection c(server_->port());
    // "Connection: close" makes the server end the connection after its reply, so read_all returns
    // then and does not wait out the receive timeout. Extra headers go in as they are, and each
    // must bring its own "\r\n".
    c.send(std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + std::string(extra_headers) +
           "\r\n");
    c.read_all();
    return parse(c.got());
  }
  response get(std::string_view target, std::string_view extra = "") {
    return request("GET", target, extra);
  }

  // Declared first and so destroyed last, after the server that reads files from it.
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
  // The pattern repeats every 251 bytes, a prime, so a block of a power-of-two size that was lost,
  // doubled or swapped shifts the bytes and is noticed. For 4096-byte blocks the shift is 4096 -
  // 16 * 251 = 80 places.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  write_file(site("big.bin"), big);
  const response r = get("/big.bin");
  EXPECT_EQ(r.header("Content-Length"), "300000");
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300,000 bytes.
  EXPECT_TRUE(r.body == big);
}

// A 404 for something that could become a page carries the live script, naming the file to wait
// for; a target with another extension, or one below a plain file, gets the text alone. The FIFO
// counts as a page not there yet, because it is no regular file.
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
    // Compares two truths: the script must be there exactly when the case names a page.
    EXPECT_EQ(r.body.find("<script>") != std::string::npos, *c.page != '\0');
    if (*c.page != '\0') {
      EXPECT_NE(r.body.find(std::string("page: \"") + c.page + "\""), std::string::npos);
    }
  }
}

TEST_F(served_site, AFolderWithoutItsSlashIsRedirected) {
  const response r = get("/blog");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/blog/");
}

// A path that climbs above the root, leaves it through a link or holds a NUL is refused with 403,
// also when its dots and slashes are percent-encoded. Bookkeeping names get 404, the same answer
// as a file that does not exist, so the reply does not tell that they are there.
TEST_F(served_site, NothingOutsideTheSiteIsServed) {
  struct case_ {
    const char* target;
    int status;
  };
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
      // The build's bookkeeping is no file of the site, wherever it stands.
      {"/.pxd-record", 404},
      {"/%2epxd-record", 404},
      {"/.pxd-staging/", 404},
      {"/.pxd-staging/index.html", 404},
      {"/blog/.pxd-record", 404},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.target);
    const response r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    // /etc/passwd usually begins with the entry for root, so this text would show that the
    // double-slash or %2f targets had reached the real file.
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    EXPECT_EQ(r.body.find("RECORD"), std::string::npos);
  }
}

// Each broken request gets a connection of its own, and the good request at the end shows that the
// server still runs after all of them.
TEST_F(served_site, UnparsableRequestsGet400AndTheServerGoesOn) {
  struct case_ {
    const char* name;
    // A view with its length, made with sv where the bytes hold NULs. From a plain literal "G\0ET"
    // would shrink to "G" and the case would test something else.
    std::string_view raw;
  };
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
    // Waits for the end of the headers instead of the close, as these requests do not ask for one.
    conn.read_until("\r\n\r\n");
    EXPECT_EQ(parse(conn.got()).status, 400) << conn.got().substr(0, 200);
  }
  EXPECT_EQ(get("/style.css").status, 200);
}

TEST_F(served_site, HeadSendsTheHeadersOfGetWithoutTheBody) {
  for (const char* target : {"/style.css", "/index.html"}) {
    SCOPED_TRACE(target);
    const response g = get(target);
    const response h = request("HEAD", target);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Type"), g.header("Content-Type"));
    // The length is that of the body GET really sends. For /index.html this includes the injected
    // script, so the size of the file on disk would be wrong here.
    EXPECT_EQ(h.header("Content-Length"), std::to_string(g.body.size()));
    EXPECT_EQ(h.header("ETag"), g.header("ETag"));
    EXPECT_EQ(h.body, "");
  }
}

TEST_F(served_site, ConditionalRequests) {
  const std::string css = site("style.css");
  // Written a minute ago, so that If-Modified-Since with its own date is answered 304.
  timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 5}};
  // UTIME_OMIT leaves the access time as it is; only the modification time is set, to a past
  // second plus 5 nanoseconds.
  ASSERT_EQ(::utimensat(AT_FDCWD, css.c_str(), old, 0), 0);
  const response first = get("/style.css");
  const std::string tag = first.header("ETag");
  ASSERT_FALSE(tag.empty());
  const std::string date = first.header("Last-Modified");

  EXPECT_EQ(get("/style.css", "If-None-Match: " + tag + "\r\n").status, 304);
  // If-None-Match may list several tags, and one that matches is enough for a 304.
  EXPECT_EQ(get("/style.css", "If-None-Match: \"other\", " + tag + "\r\n").status, 304);
  EXPECT_EQ(get("/style.css", "If-None-Match: \"other\"\r\n").status, 200);
  EXPECT_EQ(get("/style.css", "If-Modified-Since: " + date + "\r\n").status, 304);

  // Rewritten within the same second: same size, same Last-Modified, but not the same file.
  write_file(css, "h1 { color: red }\n");
  timespec same_second[2] = {{0, UTIME_OMIT}, {old[1].tv_sec, 700}};
  // Puts the new file into the old second, 700 nanoseconds in instead of 5. HTTP dates hold whole
  // seconds, so Last-Modified cannot tell the two writes apart and only the tag can.
  ASSERT_EQ(::utimensat(AT_FDCWD, css.c_str(), same_second, 0), 0);
  const response again = get("/style.css", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.header("Last-Modified"), date);
  EXPECT_NE(again.header("ETag"), tag);

  // A file whose second is not over yet has no Last-Modified, and a client that names that
  // second anyway gets the file: it may have been written again since.
  write_file(css, "h1 { color: blue }\n");
  // Thirty seconds ahead, so that the second is surely not over while the requests below run, even
  // on a slow machine.
  const std::time_t later = ::time(nullptr) + 30;
  timespec future[2] = {{0, UTIME_OMIT}, {later, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, css.c_str(), future, 0), 0);
  const response fresh = get("/style.css");
  EXPECT_EQ(fresh.header("Last-Modified"), "");
  char when[64];
  std::tm tm{};
  ::gmtime_r(&later, &tm);
  // Builds the date in the form HTTP uses, in GMT, because the server gave none that could be sent
  // back.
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
    // rest of the page exactly, which shows that the script went right before the closing body
    // tag, or to the very end where a page has none.
    EXPECT_EQ(r.body.substr(end + 9), c.before);
    EXPECT_NE(r.body.find("/_pxd/events"), std::string::npos);
  }
  // The script is added to what is sent; the file on disk must stay as the build wrote it.
  EXPECT_EQ(pxd::testing::read_file(site("index.html")),
            "<html><body><h1>Home</h1></body></html>\n");
  EXPECT_EQ(get("/style.css").body.find("<script>"), std::string::npos);
}

// The run id and build number a page was served with, read back from its script.
std::string script_value(const std::string& body, std::string_view key) {
  const std::size_t at = body.find(std::string(key) + ": ");
  if (at == std::string::npos) return {};
  // Skips the key and the ": " after it.
  const std::size_t from = at + key.size() + 2;
  std::string v = body.substr(from, body.find_first_of(",}", from) - from);
  // Text values lose their quotes, numbers stay as they are: page: "index.html" gives index.html,
  // and build: 1 gives 1. Since a value ends at the first comma or closing brace, one that holds
  // either would come back cut short.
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
  late.send("GET /_pxd/events?run=" + run +
            "&build=1&page=index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The reply's headers end in "\r\n\r\n", which does not contain "\n\n", so this match is already
  // the end of a block of the stream itself.
  ASSERT_TRUE(late.read_until("\n\n")) << late.got();
  EXPECT_NE(late.got().find("text/event-stream"), std::string::npos);
  ASSERT_TRUE(late.read_until("}\n\n")) << late.got();
  EXPECT_NE(late.got().find("\"build\":2,\"changed\":[\"index.html\",\"style.css\"]"),
            std::string::npos)
      << late.got();
  // Without this, the wait for build 3 would search text that still holds the event of build 2.
  late.consume_through("}\n\n");

  // A later build with a problem on the page: the open stream hears of it.
  server_->publish(
      {{}, {{"index.html", {{"index.pxd", 3, 7, "error", "unknown-command", "no ?z"}}}}});
  // "}]}" closes a problem, the list of problems and the event, so the whole event has arrived
  // before its parts are looked at.
  ASSERT_TRUE(late.read_until("}]}\n\n")) << late.got();
  EXPECT_NE(late.got().find("\"build\":3"), std::string::npos);
  EXPECT_NE(late.got().find("{\"file\":\"index.pxd\",\"line\":3,\"column\":7,\"severity\":"
                            "\"error\",\"rule\":\"unknown-command\",\"text\":\"no ?z\"}"),
            std::string::npos)
      << late.got();

  // A page of an earlier run of the server is told to reload.
  connection stale(server_->port());
  stale.send(
      "GET /_pxd/events?run=other&build=3&page=index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The run id alone decides here: build 3 is the current one, yet the page must reload, because
  // build numbers of another run mean nothing to this one.
  ASSERT_TRUE(stale.read_until("}\n\n"));
  EXPECT_NE(stale.got().find("\"reload\":true"), std::string::npos);
}

// A page that asks with the current build number has missed no build, but is still told its
// standing problems. A build that does not mention the page leaves them alone, while one that
// names it with an empty list clears them.
TEST_F(served_site, ProblemsLastUntilThePageBuildsClean) {
  const std::string run = script_value(get("/").body, "run");
  server_->publish({{}, {{"index.html", {{"index.pxd", 1, 2, "error", "r", "t"}}}}});
  // Opens a new stream, as a page just loaded at build since would, and returns everything up to
  // the end of its first data event.
  auto first_event = [&](std::uint64_t since) {
    connection c(server_->port());
    c.send("GET /_pxd/events?run=" + run + "&build=" + std::to_string(since) +
           "&page=index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
    c.read_until("}\n\n");
    return c.got();
  };
  EXPECT_NE(first_event(2).find("\"problems\":[{\"file\":\"index.pxd\""), std::string::npos);
  server_->publish({{"style.css"}, {}});  // another build that leaves the page alone
  EXPECT_NE(first_event(3).find("\"problems\":[{\"file\":\"index.pxd\""), std::string::npos);
  server_->publish({{}, {{"index.html", {}}}});
  EXPECT_NE(first_event(4).find("\"problems\":[]"), std::string::npos);
}

TEST_F(served_site, RedirectsNameOnlyThisServer) {
  // The folders have to exist, since only a folder asked for without its slash is redirected.
  ASSERT_EQ(::mkdir(site("evil.com").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(site("a b").c_str(), 0755), 0);
  struct case_ {
    const char* target;
    const char* location;
  };
  const case_ cases[] = {
      // "//evil.com/" would send the browser to another host.
      {"//evil.com", "/evil.com/"}, {"///evil.com", "/evil.com/"}, {"/./evil.com", "/evil.com/"},
      {"/blog?x=1", "/blog/?x=1"},  {"/a%20b", "/a%20b/"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.target);
    const response r = get(c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
  }
}

// A name without an extension is tried as a page by adding .html. That page wins over a folder of
// the same name, so /both gives both.html and /both/ gives the folder's index; with no docs.html,
// /docs is sent on to its folder.
TEST_F(served_site, PrettyUrlsServeThePage) {
  write_file(site("about.html"), "<p>about</p>");
  write_file(site("docs/index.html"), "<p>docs</p>");
  write_file(site("both.html"), "<p>both, the page</p>");
  write_file(site("both/index.html"), "<p>both, the folder</p>");
  struct case_ {
    const char* target;
    int status;
    const char* body;  // a text the body holds
    const char* page;  // the page its script watches, or "" for none
  };
  const case_ cases[] = {
      {"/about", 200, "<p>about</p>", "about.html"},
      {"/blog/bare", 200, "no body element", "blog/bare.html"},
      {"/both", 200, "both, the page", "both.html"},
      {"/both/", 200, "both, the folder", "both/index.html"},
      {"/docs/", 200, "<p>docs</p>", "docs/index.html"},
      // Not yet written: the 404 reloads into the page once it is.
      {"/later", 404, "404 Not Found", "later.html"},
      {"/later.png", 404, "404 Not Found", ""},
      {"/.pxd-record", 404, "404 Not Found", ""},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.target);
    const response r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    // script_value gives "" when the body has no script, which is what a case with no page
    // expects.
    EXPECT_EQ(script_value(r.body, "page"), c.page);
  }
  EXPECT_EQ(get("/docs").status, 301);
}

// Both ends of a range count and are cut to the file: of 18 bytes, "-3" is 18 - 3 = 15 up to 17,
// and "16-100" becomes 16-17. A range that selects nothing gets 416 with the size alone, while one
// that is backwards, multiple, in another unit or too large a number is ignored and the whole file
// sent.
TEST_F(served_site, RangesAreAnsweredOrIgnored) {
  write_file(site("abc.txt"), "0123456789abcdefgh");  // 18 bytes
  const std::string tag = get("/abc.txt").header("ETag");
  struct case_ {
    const char* name;
    std::string range;  // the request's fields
    int status;
    const char* body;
    const char* content_range;  // "" for none
  };
  const case_ cases[] = {
      {"a middle", "Range: bytes=4-7\r\n", 206, "4567", "bytes 4-7/18"},
      {"to the end", "Range: bytes=10-\r\n", 206, "abcdefgh", "bytes 10-17/18"},
      {"the last bytes", "Range: bytes=-3\r\n", 206, "fgh", "bytes 15-17/18"},
      {"more last bytes than there are", "Range: bytes=-50\r\n", 206, "0123456789abcdefgh",
       "bytes 0-17/18"},
      {"an end past the end", "Range: bytes=16-100\r\n", 206, "gh", "bytes 16-17/18"},
      {"a start at the end", "Range: bytes=18-\r\n", 416, "", "bytes */18"},
      {"far past the end", "Range: bytes=100-200\r\n", 416, "", "bytes */18"},
      {"none of the last bytes", "Range: bytes=-0\r\n", 416, "", "bytes */18"},
      {"backwards: ignored", "Range: bytes=7-4\r\n", 200, "0123456789abcdefgh", ""},
      {"several: ignored", "Range: bytes=0-1,4-5\r\n", 200, "0123456789abcdefgh", ""},
      {"another unit: ignored", "Range: items=0-1\r\n", 200, "0123456789abcdefgh", ""},
      {"a huge number: ignored", "Range: bytes=99999999999999999999999-\r\n", 200,
       "0123456789abcdefgh", ""},
      {"If-Range of this file", "Range: bytes=0-1\r\nIf-Range: " + tag + "\r\n", 206, "01",
       "bytes 0-1/18"},
      {"If-Range of another", "Range: bytes=0-1\r\nIf-Range: \"old\"\r\n", 200,
       "0123456789abcdefgh", ""},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const response r = get("/abc.txt", c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    // The body of a 416 is left open; only its status and Content-Range are fixed.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Length"), std::to_string(std::strlen(c.body)));
    }
  }
  // A page is sent whole, with its script: a range of the file would not be a range of that.
  const response page = get("/index.html", "Range: bytes=0-3\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<script>"), std::string::npos);
}

TEST_F(served_site, PipelinedRequestsAreAllAnsweredInOrder) {
  connection c(server_->port());
  std::string burst;
  const char* targets[] = {"/style.css", "/app.js", "/nothing", "/data.json"};
  for (const char* t : targets)
    burst += std::string("GET ") + t + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Only the last request asks for a close, so read_all returns after all five replies. It is a
  // HEAD, whose reply has a Content-Length but no body.
  burst += "HEAD /style.css HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  c.send(burst);
  c.read_all();
  std::string got = c.got();
  std::vector<int> statuses;
  // Counts replies by their status lines, going on one character after each match; the code stands
  // 9 characters after the start of the line.
  for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
       at = got.find("HTTP/1.1 ", at + 1))
    statuses.push_back(std::atoi(got.c_str() + at + 9));
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 404, 200, 200})) << got;
  // The first two statuses are both 200 and could be swapped unnoticed, so the bodies show the
  // order.
  EXPECT_LT(got.find("h1 { color: red }"), got.find("let x = 1;"));
}

// Splits two requests on one connection at each possible place, so that line ends, blank lines and
// the border between the requests all fall across two reads at some point. A bare LF must end a
// line as CRLF does, and a blank line before the first request is skipped.
TEST_F(served_site, RequestsCutAtEveryByteAreReadTheSame) {
  struct case_ {
    const char* name;
    std::string_view raw;
  };
  const case_ cases[] = {
      {"CRLF",
       "GET /style.css HTTP/1.1\r\nHost: localhost\r\n\r\n"
       "GET /app.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"bare LF, a blank line first",
       "\r\nGET /style.css HTTP/1.1\nHost: localhost\n\n"
       "GET /app.js HTTP/1.1\nHost: localhost\nConnection: close\n\n"},
  };
  for (const case_& c : cases) {
    for (std::size_t cut = 1; cut < c.raw.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      connection conn(server_->port());
      conn.send(c.raw.substr(0, cut));
      // Long enough for the server to read the first piece on its own, most of the time.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      conn.send(c.raw.substr(cut));
      conn.read_all();
      const std::string& got = conn.got();
      // The search starts at 1 to pass over the first status line, so it finds the start of the
      // second reply.
      const std::size_t second = got.find("HTTP/1.1 ", 1);
      ASSERT_NE(second, std::string::npos) << got;
      EXPECT_EQ(parse(got.substr(0, second)).body, "h1 { color: red }\n");
      EXPECT_EQ(parse(got.substr(second)).body, "let x = 1;\n");
    }
  }
}

TEST_F(served_site, RequestsBeyondTheLimitsAreRefused) {
  struct case_ {
    const char* name;
    std::string raw;
    int status;
  };
  std::string many_fields;
  // Runs up to and including the limit, which makes one field too many even before Host is
  // counted.
  for (std::size_t i = 0; i <= MAX_HEADER_FIELDS; ++i)
    many_fields += "X-" + std::to_string(i) + ": y\r\n";
  const case_ cases[] = {
      {"too many fields", "GET / HTTP/1.1\r\nHost: localhost\r\n" + many_fields + "\r\n", 431},
      {"one field too long",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(MAX_REQUEST_HEAD, 'y') + "\r\n\r\n",
       431},
      {"a head without end",
       "GET / HTTP/1.1\r\nHost: localhost\r\n" + std::string(MAX_REQUEST_HEAD + 10, 'y'), 431},
      {"a long request line", "GET /" + std::string(MAX_REQUEST_LINE, 'a') + " HTTP/1.1\r\n\r\n",
       414},
      // The body is never read: the answer comes before it is sent.
      {"a body", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 200000000\r\n\r\nxxxx",
       413},
      {"a chunked body",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nxxxxx\r\n",
       413},
      {"a method that is no GET", "DELETE / HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    connection conn(server_->port());
    conn.send(c.raw);
    // Some of these requests never end, like the head without a blank line. The refusal must come
    // from what has arrived so far, as the server would otherwise wait for the rest.
    conn.read_until("\r\n\r\n");
    EXPECT_EQ(parse(conn.got()).status, c.status) << conn.got().substr(0, 200);
  }
  // At the limits, served: with Host and Connection, as many fields as are allowed.
  std::string fields;
  // Two fewer than the limit, because request() adds Host and Connection itself. The sum is on the
  // left so that the unsigned limit is never reduced below zero.
  for (std::size_t i = 0; i + 2 < MAX_HEADER_FIELDS; ++i)
    fields += "X-" + std::to_string(i) + ": y\r\n";
  EXPECT_EQ(get("/style.css", fields).status, 200);
  EXPECT_EQ(get("/style.css", "Content-Length: 0\r\n").status, 200);
}

TEST_F(served_site, OnlyRequestsForThisServerAreAnswered) {
  struct case_ {
    std::string host_field;  // "" for none
    int status;
  };
  const std::string port = std::to_string(server_->port());
  const case_ cases[] = {
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      // A page elsewhere that reaches this server through a name rebound to 127.0.0.1.
      {"Host: evil.example:" + port + "\r\n", 403},
      {"Host: evil.example\r\n", 403},
      {"", 400},
      {"Host: localhost\r\nHost: evil.example\r\n", 400},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.host_field);
    // The event stream is checked as well as the page, because it also tells about the site and
    // could be asked for on its own.
    for (const char* target : {"/", "/_pxd/events?run=x&build=0&page=index.html"}) {
      SCOPED_TRACE(target);
      connection conn(server_->port());
      conn.send(std::string("GET ") + target + " HTTP/1.1\r\n" + c.host_field + "\r\n");
      // The event stream stays open after its headers, so waiting for a close would last until the
      // timeout.
      conn.read_until("\r\n\r\n");
      const response r = parse(conn.got());
      EXPECT_EQ(r.status, c.status);
      if (c.status != 200) {
        EXPECT_EQ(r.body.find("<script>"), std::string::npos);
      }
    }
  }
  // An old client that names no host at all is no browser: served.
  connection old(server_->port());
  old.send("GET /style.css HTTP/1.0\r\n\r\n");
  old.read_all();
  EXPECT_EQ(parse(old.got()).status, 200);

  server_options more;
  more.allowed_hosts = {"site.test"};
  // Replaces the running server by one on a new port. The added name is then matched without
  // regard to case or to the dot at its end.
  start(more);
  connection named(server_->port());
  named.send("GET /style.css HTTP/1.1\r\nHost: SITE.test.:" + port +
             "\r\nConnection: close\r\n\r\n");
  named.read_all();
  EXPECT_EQ(parse(named.got()).status, 200);
}

// Loopback names and addresses, the bound address and the extra names are allowed, with an
// optional port of digits. With every address bound, literal addresses pass but unknown names do
// not. A malformed port, an open bracket or an empty host is refused, and a known name counts only
// as a whole, not as the start of a longer one.
TEST(host_allowed, Table) {
  struct case_ {
    const char* host;
    const char* bind;
    bool allowed;
  };
  const std::vector<std::string> more = {"preview.test"};
  const case_ cases[] = {
      // Loopback names and addresses, whatever is bound.
      {"localhost", "127.0.0.1", true},
      {"LocalHost.:8080", "127.0.0.1", true},
      {"app.localhost", "127.0.0.1", true},
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"127.1.2.3", "127.0.0.1", true},
      {"[::1]:8080", "127.0.0.1", true},
      {"[::1]", "::1", true},
      // The address bound, and the names given.
      {"192.168.1.5:8080", "192.168.1.5", true},
      {"192.168.1.6:8080", "192.168.1.5", false},
      {"preview.test:8080", "127.0.0.1", true},
      // Every address bound: any address, which no name server can rebind, and no other name.
      {"192.168.1.6:8080", "0.0.0.0", true},
      {"[fe80::1]:8080", "::", true},
      {"evil.example", "0.0.0.0", false},
      // Names that merely look like ours.
      {"localhost.evil.example", "127.0.0.1", false},
      {"127.0.0.1.evil.example", "127.0.0.1", false},
      {"evil.example", "127.0.0.1", false},
      {"evil.example:8080", "127.0.0.1", false},
      {"localhost:80x", "127.0.0.1", false},
      {"localhost:", "127.0.0.1", false},
      {"[::1", "127.0.0.1", false},
      {"", "127.0.0.1", false},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " bound to " + c.bind);
    EXPECT_EQ(host_allowed(c.host, c.bind, more), c.allowed);
  }
}

// The fixture's server still listens on the port. The second one only tries to bind and is never
// run, and its error must name the port as well as the reason.
TEST_F(served_site, ATakenPortIsAnError) {
  server_options o;
  o.root = dir / "site";
  o.port = server_->port();
  site_server second(o);
  std::string error;
  EXPECT_FALSE(second.bind(error));
  EXPECT_NE(error.find("port " + std::to_string(o.port) + ": Address already in use"),
            std::string::npos)
      << error;
}

// The event stream request of a page that was served build 1 of this run.
std::string events_request(const std::string& run, std::uint64_t since = 1) {
  return "GET /_pxd/events?run=" + run + "&build=" + std::to_string(since) +
         "&page=index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

TEST_F(served_site, OpenPagesAndSlowClientsStarveNoOne) {
  const std::string run = script_value(get("/").body, "run");
  // More event streams and half-sent heads than a pool of threads would hold.
  std::vector<std::unique_ptr<connection>> streams, slow;
  // Opens 160 connections in all and holds them until the test ends. The slow ones stop in the
  // middle of their Host field, so the server has to wait for the rest.
  for (int i = 0; i < 80; ++i) {
    streams.push_back(std::make_unique<connection>(server_->port()));
    streams.back()->send(events_request(run));
    slow.push_back(std::make_unique<connection>(server_->port()));
    slow.back()->send("GET / HTTP/1.1\r\nHost: loc");
  }
  // By the time this passes, the server has answered each stream, with the unfinished heads
  // waiting beside them.
  for (auto& s : streams) ASSERT_TRUE(s->read_until("retry: 500\n"));
  EXPECT_EQ(get("/style.css").status, 200);

  // Every stream hears of the next build.
  server_->publish({{"style.css"}, {}});
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(streams[i]->read_until("\"build\":2,\"changed\":[\"style.css\"]"))
        << streams[i]->got();
  }
  // And a stop ends them all, the half-sent heads too.
  stop();
  for (auto& s : streams) {
    s->read_all();
    EXPECT_TRUE(s->peer_closed());
  }
  for (auto& s : slow) {
    s->read_all();
    EXPECT_TRUE(s->peer_closed());
    // A head that never became complete gets no reply, not even an error, when the server stops.
    EXPECT_EQ(s->got(), "");
  }
}

TEST_F(served_site, SlowAndIdleConnectionsAreClosed) {
  server_options quick;
  quick.timeouts.head = std::chrono::milliseconds(300);
  quick.timeouts.idle = std::chrono::milliseconds(300);
  quick.timeouts.keepalive = std::chrono::milliseconds(200);
  quick.timeouts.write = std::chrono::milliseconds(300);
  start(quick);

  // A head sent a byte at a time, slower than its clock allows.
  connection slow(server_->port());
  const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Eight bytes at 80 ms each take 640 ms, twice the 300 ms a head may take, yet no single pause
  // is near that limit. The clock must therefore run from the start of the head; one that began
  // again with each byte would not close this connection.
  for (std::size_t i = 0; i < 8; ++i) {
    slow.send(head.substr(i, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  slow.read_all();
  EXPECT_EQ(parse(slow.got()).status, 408) << slow.got();
  EXPECT_TRUE(slow.peer_closed());

  // A kept-alive connection with no next request.
  connection idle(server_->port());
  idle.send("GET /style.css HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // This request did not ask for a close, so read_all can end early only because the server's
  // keep-alive time runs out; otherwise the receive timeout would end it and peer_closed() would
  // be false.
  idle.read_all();
  EXPECT_TRUE(idle.peer_closed());
  EXPECT_EQ(parse(idle.got()).status, 200);
  EXPECT_NE(idle.got().find("h1 { color: red }"), std::string::npos);

  // A client that takes nothing of a file larger than the sockets' buffers: dropped, so that it
  // holds neither the connection nor the file.
  constexpr off_t HUGE_FILE = off_t{256} << 20;
  {
    const fd_owner huge(::open(site("huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // Gives the file its size of 256 MiB without writing data, so the test stays quick and, where
    // sparse files are supported, takes next to no space.
    ASSERT_EQ(::ftruncate(huge.get(), HUGE_FILE), 0);
  }
  connection taker(server_->port());
  taker.send("GET /huge.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Four times the write timeout passes without a read. The read afterwards only drains what the
  // sockets had buffered, which must be less than the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  taker.read_all();
  EXPECT_TRUE(taker.peer_closed());
  EXPECT_LT(taker.got().size(), static_cast<std::size_t>(HUGE_FILE));

  // An event stream is no idle connection: it is sent comments and kept.
  connection stream(server_->port());
  // The run id is fetched anew because start() replaced the server that the fixture had started.
  stream.send(events_request(script_value(get("/").body, "run")));
  EXPECT_TRUE(stream.read_until(": idle\n\n: idle\n\n")) << stream.got();
}

TEST_F(served_site, HistoryStaysBoundedAndLatePagesStillHear) {
  const std::string run = script_value(get("/").body, "run");
  // Builds of 20,000 pages each, some 0.5 MB of names a build: more than the history keeps.
  build_news big;
  for (int i = 0; i < 20000; ++i) big.changed.push_back("blog/post-" + std::to_string(i) + ".html");
  for (int b = 0; b < 12; ++b) {
    server_->publish(big);
    // The bound is checked after each build, so it may not be exceeded even for a while between
    // two publishes.
    EXPECT_LE(server_->history_bytes(), site_server::HISTORY_BYTES);
  }
  // Build 1 came from start() and builds 2 to 13 from the loop, so this is 14, and publish returns
  // that number.
  const std::uint64_t last = server_->publish({{"style.css"}, {}});
  // A page one build behind is told what changed; one behind what is kept reloads.
  connection near(server_->port());
  near.send(events_request(run, last - 2));
  ASSERT_TRUE(near.read_until("}\n\n"));
  // The page had build 12, so builds 13 and 14 are merged into one list in the order of names.
  // "blog/post-9999.html" sorts after all the other posts, the names being compared as text, and
  // so stands right before "style.css".
  EXPECT_NE(near.got().find("\"blog/post-9999.html\",\"style.css\"]"), std::string::npos);
  EXPECT_EQ(near.got().find("\"reload\""), std::string::npos);
  connection far(server_->port());
  // Build 1 is so far back that the builds after it are no longer all kept. The server cannot say
  // what changed since, so it asks for a reload.
  far.send(events_request(run, 1));
  ASSERT_TRUE(far.read_until("}\n\n"));
  EXPECT_NE(far.got().find("\"reload\":true"), std::string::npos);

  // A build whose list is beyond what is sent is a reload to every page.
  const std::string wide(200, 'w');
  build_news huge;
  // Stops once the names alone exceed the limit. Were it 1000 bytes, i would run from 0 to 5 and
  // give six names of over 200 bytes each.
  for (std::size_t i = 0; i * wide.size() <= site_server::CHANGED_LIST_BYTES; ++i)
    huge.changed.push_back(wide + std::to_string(i));
  connection open(server_->port());
  open.send(events_request(run, last));
  // A page that is up to date gets a first event too. It is read and consumed, so the next match
  // can only be the event for the huge build.
  ASSERT_TRUE(open.read_until("}\n\n"));
  open.consume_through("}\n\n");
  server_->publish(huge);
  ASSERT_TRUE(open.read_until("}\n\n"));
  EXPECT_NE(open.got().find("\"reload\":true"), std::string::npos) << open.got().substr(0, 300);
  EXPECT_LE(server_->history_bytes(), site_server::HISTORY_BYTES);
}

// The text goes before the last closing body tag, in whatever case it is written, and the rest of
// the page keeps its own case. Without a complete tag, "</bod" included, it goes to the end.
TEST(inject_before_body_end, Table) {
  struct case_ {
    const char* name;
    std::string_view html, want;
  };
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
  // The first closing tag found must be the last 9 characters, so nothing before it ends the
  // script.
  EXPECT_EQ(s.find("</script>"), s.size() - 9);
}

// Size and whole seconds stay equal throughout, so the tag must take in the nanoseconds, for a
// file rewritten in place, and the inode, for one replaced by another file. An unchanged file must
// give the same tag again, or no conditional request would be answered with 304.
TEST(entity_tag, TellsApartWritesWithinOneSecond) {
  struct stat a {};
  a.st_dev = 1;
  a.st_ino = 2;
  a.st_size = 3;
  a.st_mtim = {100, 1};
  struct stat b = a;
  b.st_mtim.tv_nsec = 2;
  struct stat c = a;
  c.st_ino = 9;
  EXPECT_NE(entity_tag(a), entity_tag(b));
  EXPECT_NE(entity_tag(a), entity_tag(c));
  EXPECT_EQ(entity_tag(a), entity_tag(a));
}

}  // namespace
}  // namespace pxd::serve
