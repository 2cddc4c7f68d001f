// What the folder changes of writing pages cost, one thread: linking new files into a folder of
// many (a cold build), and replacing them from a folder of their own (link there, exchange with
// the page, remove the old bytes there) or from the same folder. Microseconds per call.
//
//   g++ -O2 -std=c++20 -o dirops bench/site/dirops.cc && ./dirops FOLDER [FILES=10000]
//
// FOLDER must exist and be on the file system to measure; the files go into FOLDER/o and
// FOLDER/s, removed at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double now_us() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A complete anonymous file in folder, as a writer makes one.
int made_in(const std::string& folder) {
  static const std::string bytes(4000, 'x');
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror("O_TMPFILE");
    std::exit(1);
  }
  return fd;
}

std::string proc(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

struct timed {
  double total = 0;
  template <class F>
  void operator()(F call) {
    const double start = now_us();
    if (call() != 0) {
      std::perror("call");
      std::exit(1);
    }
    total += now_us() - start;
  }
};

// Replaces every page with a file linked in `stage`: link, exchange, remove.
void replace_all(const std::string& out, const std::string& stage, int n, timed& link,
                 timed& exchange, timed& remove) {
  for (int i = 0; i < n; ++i) {
    const int fd = made_in(out);
    const std::string page = out + "/page-" + std::to_string(i) + ".html";
    const std::string temp = stage + "/.t" + std::to_string(i);
    link([&] {
      return ::linkat(AT_FDCWD, proc(fd).c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
    });
    exchange([&] {
      return ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, page.c_str(), RENAME_EXCHANGE);
    });
    remove([&] { return ::unlink(temp.c_str()); });
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dirops FOLDER [FILES]\n");
    return 2;
  }
  const std::string out = std::string(argv[1]) + "/o", stage = std::string(argv[1]) + "/s";
  const int n = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (::mkdir(out.c_str(), 0755) != 0 || ::mkdir(stage.c_str(), 0700) != 0) {
    std::perror("mkdir");
    return 1;
  }
  timed link_new, link_staged, exchange_staged, remove_staged, link_same, exchange_same,
      remove_same;
  for (int i = 0; i < n; ++i) {
    const int fd = made_in(out);
    const std::string page = out + "/page-" + std::to_string(i) + ".html";
    link_new([&] {
      return ::linkat(AT_FDCWD, proc(fd).c_str(), AT_FDCWD, page.c_str(), AT_SYMLINK_FOLLOW);
    });
    ::close(fd);
  }
  replace_all(out, stage, n, link_staged, exchange_staged, remove_staged);
  replace_all(out, out, n, link_same, exchange_same, remove_same);
  std::printf("us per call, %d files: new file linked into the folder %.1f\n", n,
              link_new.total / n);
  std::printf("  replaced from a folder of its own: link %.1f, exchange %.1f, remove %.1f\n",
              link_staged.total / n, exchange_staged.total / n, remove_staged.total / n);
  std::printf("  replaced from the same folder:     link %.1f, exchange %.1f, remove %.1f\n",
              link_same.total / n, exchange_same.total / n, remove_same.total / n);
  for (int i = 0; i < n; ++i) ::unlink((out + "/page-" + std::to_string(i) + ".html").c_str());
  ::rmdir(out.c_str());
  ::rmdir(stage.c_str());
  return 0;
}
