// The stream composer over arbitrary template bytes, composed into memory on a fresh variable
// store. Each input is composed three times: from memory, from a file read in small blocks, and
// by the page composer from a template file into a page file. All three pages and their
// diagnostic lines must be the same, and every page ends in a newline. The page file can be
// named by an include ("pg"): that include is refused, so for such inputs only the page
// composer's result and the final newline are checked. A fourth composition runs in an engine
// state of its own, with an observer: same page, same lines, the process's store untouched, and
// the observer's frames nested as the includes are.
//
// Includes resolve against the working directory, a scratch folder holding a few small
// templates (one includes itself, two include each other). Inputs holding a '/' are skipped, so
// that no include can leave that folder for a device that never ends, such as /dev/zero.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fopenmkdir/diag.h"
#include "fuzz/fuzz_support.h"
#include "pxdvar/pxdvar.h"
#include "tape/engine.h"
#include "tape/tape.h"

namespace {

struct composed {
  std::string page, diag;
};

composed compose_memory(std::string_view bytes) {
  pxd::pxd_var_reset();
  pxd::diag_capture diag;
  pxd::template_stream in(bytes);
  pxd::sink out = pxd::sink::to_memory();
  FUZZ_CHECK(pxd::pxd_compose_stream(in, out) == 0);
  return {std::string(out.contents()), diag.str()};
}

composed compose_file(std::string_view bytes, std::size_t block_size) {
  const int fd = ::memfd_create("template", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  pxd::pxd_var_reset();
  composed r;
  {
    pxd::diag_capture diag;
    pxd::template_stream in(fd, block_size);
    pxd::sink out = pxd::sink::to_memory();
    FUZZ_CHECK(pxd::pxd_compose_stream(in, out) == 0);
    FUZZ_CHECK(in.read_error() == 0);
    r = {std::string(out.contents()), diag.str()};
  }
  ::close(fd);
  return r;
}

constexpr const char* PAGE = "pg";
constexpr const char* PAGE_TEMPLATE = "in/t.pxd";  // out of reach: no input names a '/'

composed compose_page(std::string_view bytes) {
  pxd::fuzz::put_file(PAGE_TEMPLATE, bytes);
  pxd::pxd_var_reset();
  composed r;
  {
    pxd::diag_capture diag;
    FUZZ_CHECK(pxd::pxd_compose_page(PAGE_TEMPLATE, PAGE) == 0);
    r.diag = diag.str();
  }
  r.page = pxd::fuzz::get_file(PAGE);
  FUZZ_CHECK(::unlink(PAGE) == 0);
  return r;
}

// Checks that frames open and close in nesting order and that no event lies past its file's end.
class frame_checker : public pxd::engine_observer {
 public:
  void template_opened(const pxd::engine_frame& f, int fd) override {
    FUZZ_CHECK(f.parent == top());
    FUZZ_CHECK(f.position() == 0);
    struct stat st;
    FUZZ_CHECK(::fstat(fd, &st) == 0);
    open_.push_back({&f, static_cast<std::uint64_t>(st.st_size)});
  }
  void template_closed(const pxd::engine_frame& f) override {
    FUZZ_CHECK(!open_.empty() && open_.back().frame == &f);
    check(&f);
    open_.pop_back();
  }
  void command_started(const pxd::engine_frame* at, unsigned char) override { check(at); }
  void tag_ended(const pxd::engine_frame* at, bool) override { check(at); }
  void page_note_written(const pxd::engine_frame* at, std::string_view note) override {
    check(at);
    FUZZ_CHECK(!note.empty() && note.front() == '\n');
  }
  bool balanced() const { return open_.empty(); }

 private:
  struct opened {
    const pxd::engine_frame* frame;
    std::uint64_t size;
  };
  const pxd::engine_frame* top() const { return open_.empty() ? nullptr : open_.back().frame; }
  void check(const pxd::engine_frame* at) {
    FUZZ_CHECK(at == top());
    if (at != nullptr) FUZZ_CHECK(at->position() <= open_.back().size);
  }
  std::vector<opened> open_;
};

composed compose_in_own_state(std::string_view bytes) {
  pxd::pxd_var_reset();
  frame_checker checker;
  pxd::engine_state state;
  state.observer = &checker;
  composed r;
  {
    const pxd::engine_scope scope(state);
    pxd::diag_capture diag;
    pxd::template_stream in(bytes);
    pxd::sink out = pxd::sink::to_memory();
    FUZZ_CHECK(pxd::pxd_compose_stream(in, out) == 0);
    r = {std::string(out.contents()), diag.str()};
  }
  FUZZ_CHECK(checker.balanced());
  FUZZ_CHECK(pxd::pxd_pxdvar_first_time_set == 1);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pxd::fuzz::enter_scratch_dir("pxd-compose-fuzz");
  pxd::fuzz::put_file("a", "bare a\n");
  pxd::fuzz::put_file("a.pxd", "#first line dropped\n<@?s t from-a@>a.pxd<@?g t@>\n");
  pxd::fuzz::put_file("self.pxd", "x<@?i self@>\n");
  pxd::fuzz::put_file("ping.pxd", "<@?i pong@>p\n");
  pxd::fuzz::put_file("pong.pxd", "<@?i ping @>q\n");
  pxd::fuzz::put_file("incb.pxd", "<@?s pxd_include_path inc@>b<@?u -3 2 xyz@>");
  pxd::fuzz::put_file("open.pxd", "tag left open<@?g t");
  pxd::fuzz::put_file("ff.pxd", "before\xFF<@?b@>after\n");
  pxd::fuzz::put_file("nest", "<@?s n ?g ?g t @>?g n@>");
  ::mkdir("dir.pxd", 0700);
  ::mkdir("in", 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find('/') != std::string_view::npos) return -1;
  const composed from_memory = compose_memory(bytes);
  FUZZ_CHECK(!from_memory.page.empty() && from_memory.page.back() == '\n');
  // Blocks of 1 to 8 bytes put every byte of a short input at a block edge somewhere; longer
  // inputs take larger blocks, which cost fewer reads.
  const composed from_file = compose_file(bytes, size <= 256 ? 1 + size % 8 : 64 + size % 64);
  FUZZ_CHECK(from_file.page == from_memory.page);
  FUZZ_CHECK(from_file.diag == from_memory.diag);
  const composed own = compose_in_own_state(bytes);
  FUZZ_CHECK(own.page == from_memory.page);
  FUZZ_CHECK(own.diag == from_memory.diag);
  const composed page = compose_page(bytes);
  FUZZ_CHECK(!page.page.empty() && page.page.back() == '\n');
  if (page.diag.find("it is the page being written") == std::string::npos) {
    FUZZ_CHECK(page.page == from_memory.page);
    FUZZ_CHECK(page.diag == from_memory.diag);
  }
  return 0;
}
