// What making a new page costs by each way of writing it, one thread: 10,000 files of 2,300 bytes
// into an empty folder, as sitebatch makes them there. Microseconds per file, median (fastest)
// of interleaved rounds, each way in a fresh folder of its own every round.
//
//   in place     open(O_CREAT | O_TRUNC), write, close: a reader can see the page half made
//   proc link    open(O_TMPFILE), write, linkat of /proc/self/fd/N, close
//   fd link      open(O_TMPFILE), write, linkat of the descriptor (AT_EMPTY_PATH), close
//   named        open(O_CREAT | O_EXCL) of a temporary name, write, close, rename
//
//   g++ -O2 -std=c++20 -o newfile bench/site/newfile.cc && ./newfile FOLDER [FILES] [ROUNDS]
//
// FOLDER must exist and be on the file system to measure; the files go into FOLDER/n.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double now_us() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

const std::string bytes(2300, 'x');

void fill(int fd) {
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
}

void empty_folder(const std::string& folder) {
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ::unlink((folder + "/" + e->d_name).c_str());
    ::closedir(d);
  }
  ::rmdir(folder.c_str());
  check(::mkdir(folder.c_str(), 0755) == 0, "mkdir");
}

void make_page(int way, const std::string& folder, const std::string& page) {
  if (way == 0) {
    const int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    check(fd >= 0, "open");
    fill(fd);
    ::close(fd);
  } else if (way == 1 || way == 2) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    check(fd >= 0, "O_TMPFILE");
    fill(fd);
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    check(way == 1
              ? ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, page.c_str(), AT_SYMLINK_FOLLOW) == 0
              : ::linkat(fd, "", AT_FDCWD, page.c_str(), AT_EMPTY_PATH) == 0,
          "linkat");
    ::close(fd);
  } else {
    const std::string temp = folder + "/.pxdtmp.XXXXXX";
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    check(fd >= 0, "open");
    fill(fd);
    check(::close(fd) == 0, "close");
    check(::rename(temp.c_str(), page.c_str()) == 0, "rename");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: newfile FOLDER [FILES] [ROUNDS]\n");
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/n";
  const int n = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  const char* names[] = {"in place", "proc link", "fd link", "named"};
  std::vector<double> us[4];
  for (int r = 0; r < rounds; ++r) {
    for (int way = 0; way < 4; ++way) {
      empty_folder(folder);
      const double start = now_us();
      for (int i = 0; i < n; ++i)
        make_page(way, folder, folder + "/page-" + std::to_string(i) + ".html");
      us[way].push_back((now_us() - start) / n);
    }
  }
  empty_folder(folder);
  ::rmdir(folder.c_str());
  std::printf("us per new file, %d files, median (fastest) of %d rounds\n", n, rounds);
  for (int way = 0; way < 4; ++way) {
    std::sort(us[way].begin(), us[way].end());
    std::printf("  %-10s %6.1f (%.1f)\n", names[way], us[way][us[way].size() / 2], us[way][0]);
  }
  return 0;
}
