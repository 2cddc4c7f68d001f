// All-or-nothing output files. Every output of the kit is written into a temporary file in the
// destination's own folder and put in place only once it is complete, so an interrupted run, a
// full disk or a failed read never leaves a half-written file or destroys the previous one.
//
// On Linux the temporary file is made with O_TMPFILE, which has no name until it is linked, so
// not even SIGKILL leaves anything behind; elsewhere (or where the file system refuses it) it is
// a named file created exclusively, ".pxdtmp." and six random characters, which no template, page
// or bundle pattern of the kit takes for one of its own. Named temporaries are removed on SIGINT,
// SIGTERM and SIGHUP before the signal takes its default course. Nothing is synced to the disk:
// after a crash of the system (not of the program) a file may be lost, as with a plain write.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fopenmkdir/fopenmkdir.h"

namespace pxd {

struct atomic_options {
  // When the new bytes equal those of the existing destination, leave the file as it is and only
  // set its modification time, so tools that compare times see it fresh. Costs a read of both.
  bool keep_identical = false;
  // Create the destination's missing parent folders (as fopen_mkdir does, message included).
  bool make_parents = true;
  // Make the temporary with O_TMPFILE where the system has it; off, always a named one (the way
  // other systems go, and the one tests take to see the names cleaned).
  bool anonymous_temporary = true;
  // What the caller found at the destination shortly before, for a caller that states all its
  // outputs first (a site build): prepare() then takes it for the destination's state instead of
  // stating it again. `absent`: nothing was there; `regular`: a regular file, no link, whose
  // status is known_status (its device, inode, size, permission bits and owner are read). A
  // destination that changed in between is still replaced all or nothing: a file that appeared
  // is replaced (and the new file gets the bits of a plain create), a folder that appeared fails
  // the write, a link that appeared is replaced itself, not followed.
  enum class known { unknown, absent, regular };
  known destination = known::unknown;
  struct stat known_status {};
  // Replace an existing file by exchanging it with the complete temporary (which then holds the
  // old bytes and is removed) instead of renaming over it: a file system that writes a file out
  // at once when a rename replaces another (ext4) then does not. Where the system refuses the
  // exchange, the rename is taken.
  bool exchange = false;
  // Keep the status of the file as the commit leaves it (left_status()), for a caller that
  // records it: stated through the descriptor at hand rather than by its path afterwards.
  bool state_result = false;
  // A folder of the caller's own on the destination's file system (a staging_area's), where the
  // complete temporary is linked when it replaces an existing file: the destination's folder
  // then takes one change (the exchange) instead of three, and writers on many threads queue
  // less on it. Where the folder does not serve (gone, on another file system), the
  // destination's own is taken. Empty: the destination's. It must outlive the write.
  std::string_view staging{};
  // The folder that a relative destination is named in: a descriptor of it (borrowed, open
  // until the write is done), or AT_FDCWD for the working directory. A writer that holds its
  // output folder open names its files relative to it, and nothing is resolved through a
  // path of the working directory again. With a descriptor, make_parents makes nothing (the
  // caller made the folders); the staging folder stays a path from the working directory.
  int at = AT_FDCWD;
};

// What a finished write did.
enum class write_outcome { written, unchanged, failed };

// One output file on its way to its destination. Usage:
//   atomic_file out;
//   if (out.prepare(path) != 0) report(out.error_text());
//   ... write through out.stream() or out.fd() ...
//   if (out.commit() != write_outcome::written) ...
// Until commit() succeeds the destination is untouched; the destructor and abandon() throw the
// temporary file away. A destination that is not a regular file (a device such as /dev/null or a
// terminal, a FIFO, anything under /dev or /proc such as /dev/stdout) has no folder to put a
// temporary in: it is opened and written in place. A symbolic link is followed: its target is
// replaced and the link stays; a dangling link is refused. An existing destination keeps its
// permission bits (not its owner, and other hard links to it keep the old bytes); a new one gets
// 0666 less the umask, as a plain create gives. The umask is the one the process started with:
// a program that changes it must not count on the bits of a file it then replaces.
class atomic_file {
 public:
  atomic_file() = default;
  ~atomic_file() { abandon(); }
  atomic_file(const atomic_file&) = delete;
  atomic_file& operator=(const atomic_file&) = delete;

  // Readies a temporary file for dst. 0, or -1 with error() and error_text() telling why;
  // nothing is created on failure except, with make_parents, folders on dst's path.
  [[nodiscard]] int prepare(const char* dst, const atomic_options& options = {});

  // The descriptor to write to, or -1 before a successful prepare() (or when the file it
  // needs cannot be made: error() says why). Use either it or stream().
  int fd();
  // A buffered stream on fd(), made on first use and owned by this object; null when the stream
  // cannot be made (error() says why).
  std::FILE* stream();
  // The identity of the file that will be replaced (the link target for a link), when one exists
  // and is a regular file: a composition must not read it while it is being replaced.
  const std::optional<file_id>& replaced() const { return replaced_; }
  // True when the destination is written in place (not a regular file).
  bool in_place() const { return in_place_; }
  // With state_result, after a commit that did not fail: the file now at the destination.
  const std::optional<struct stat>& left_status() const { return left_; }

  // Writes n bytes to the file: while a comparison with the old file is pending (keep_identical)
  // they are kept in memory, so that bytes equal to the old ones make no file at all. 0, or -1
  // with error() set. Use it, fd() or stream().
  [[nodiscard]] int write(const void* bytes, std::size_t n);

  // Flushes, checks every write and the close, and puts the file in place. After `failed` the
  // destination is as it was (when written in place: as far as it got) and error() says why.
  [[nodiscard]] write_outcome commit();
  // Throws the temporary file away; the destination stays as it was. Safe to call twice.
  void abandon();

  // errno of the last failure, 0 when none.
  int error() const { return error_; }
  // What a diagnostic line shows for it: strerror(error()), or a reason of this module's own.
  const char* error_text() const;

 private:
  // With keep_identical, an output up to this size is held in memory until it is known to
  // differ from the old file; a larger one goes to the temporary file from then on.
  static constexpr std::size_t MEMORY_LIMIT = 1 << 20;

  int fail(int err);
  int refuse(int err, const atomic_options& options);
  int open_output(bool exists);
  int spill();
  ssize_t take(const char* bytes, std::size_t n);
  int close_output();
  int open_temporary(const char* folder, bool anonymous);
  int put_in_place();
  int link_and_replace(std::string_view folder, int at);
  int follow_links();
  int replace_destination();
  bool same_bytes_as_destination();
  void release_name();
  void keep_status(int fd);

  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  std::string dst_;         // the path renamed over: the link target when dst was a link
  int at_ = AT_FDCWD;       // the folder dst_ is relative to
  std::string temp_name_;   // the named temporary, empty while the file has no name
  int temp_at_ = AT_FDCWD;  // the folder temp_name_ is relative to
  int name_slot_ = -1;      // its slot in the table the signal handler cleans
  bool anonymous_ = false;  // made with O_TMPFILE: linked at commit
  bool in_place_ = false;
  bool dangling_ = false;
  bool keep_identical_ = false;
  bool buffering_ = false;  // the bytes go to pending_ until spill() makes the file
  bool spilled_ = false;
  std::string pending_;
  atomic_options options_;
  std::optional<struct stat> old_;  // the destination as prepare() found it
  std::optional<file_id> replaced_;
  std::optional<struct stat> left_;
  int error_ = 0;
};

// The result of a whole-file write or copy.
struct write_result {
  write_outcome outcome = write_outcome::failed;
  int error = 0;           // errno of a failure
  std::string text;        // what a diagnostic shows for it
  bool at_source = false;  // the copy's source failed (open, kind, read), not the destination
  std::optional<struct stat> status;  // with state_result: the file the write left
  bool ok() const { return outcome != write_outcome::failed; }
};

// Writes bytes to path all or nothing.
write_result write_file_atomically(const char* path, std::string_view bytes,
                                   const atomic_options& options = {});

// Copies the regular file src (relative to src_at) to dst all or nothing. A src that cannot be
// opened (or is a directory) fails before dst is touched; the text then names the source's
// fault.
write_result copy_file_atomically(const char* src, const char* dst,
                                  const atomic_options& options = {}, int src_at = AT_FDCWD);

// Private folders under a tree's top for the temporaries that replace its existing files, one
// per writer thread (atomic_options::staging). A build that replaces every file of a big folder
// otherwise spends most of its time queueing on that folder's lock: each replacement links,
// exchanges and unlinks a name there, against one link for a new file.
//
// The folders are "top/.pxd-staging/.pxdtmp.XXXXXX", made with mode 0700 on first use, locked
// (flock) while in use, and removed with the area, "top/.pxd-staging" too when it is left
// empty. The signal cleanup removes them as it does named temporaries; folders that a process
// killed outright left behind (unlocked, so their owner is gone) are removed, with the
// temporaries in them, by the next area that finds them. Nothing else under the top is touched.
class staging_area {
 public:
  // For writers 0 to writers - 1 under top (a folder; not made here).
  staging_area(std::string top, unsigned writers);
  ~staging_area();
  staging_area(const staging_area&) = delete;
  staging_area& operator=(const staging_area&) = delete;
  // Writer i's folder, made on its first call; empty when it cannot be made (the destination's
  // folder then serves). Each writer asks only for its own: calls for different writers may
  // come from different threads at once.
  std::string_view folder(unsigned writer);
  // For an area that will not be used: removes what dead processes left under the top, and the
  // staging folder itself when nothing else is left in it.
  void tidy();
  // Removes writer i's folder now (it is not made again); writers done with theirs can remove
  // them at once, each a change of the top folder that the destructor would make one by one.
  void release(unsigned writer);

 private:
  struct writer_folder {
    std::string path;
    int fd = -1;  // holds the lock
    int name_slot = -1;
    bool tried = false;
  };
  bool make_top();
  bool top_is_ours() const;
  void remove_abandoned();
  std::string top_;
  std::vector<writer_folder> folders_;
  std::mutex mutex_;  // making the top folder
  enum class top_state { untried, usable, refused };
  top_state top_state_ = top_state::untried;
  int top_slot_ = -1;
};

// Removes every named temporary file and staging folder alive in the process;
// async-signal-safe. For a program
// that installs its own SIGINT, SIGTERM or SIGHUP handler after the first atomic_file was
// prepared (which replaces the one installed then): call it from that handler.
void remove_live_temporaries();

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so the first file a
// program opens cannot become its standard error and take the diagnostic lines into a page.
// Call first thing in main().
void ensure_standard_streams();

}  // namespace pxd
