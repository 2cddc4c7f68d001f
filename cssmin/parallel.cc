// The parallel runner behind `pxd minify -j` on stylesheets. The input is cut into chunks just
// after a "}", where a stylesheet is most often between two rules; threads minify each chunk from
// that guess, as if at the top level, while one run goes through the whole input in order and,
// reaching the start of a chunk in the state that was guessed, takes the chunk's output and end
// state in place of minifying those bytes itself. A chunk that begins inside blocks of rules
// (@media) reads alike up to the "}" that closes the first of them: its speculative run stops
// before that "}", which the run in order reads itself, and goes on after it from the same
// guess, so that a chunk gives one or more segments. Where a guess was wrong (a "}" inside a
// declaration block, a comment or a string) the run minifies the bytes itself, so the output,
// and the place of a read error, are those of one pass.
#include "cssmin/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "cssmin/engine.h"

namespace pxd::cssmin::detail {

namespace {

// What the chunks held at once may take, input and output, which bounds their number.
constexpr std::size_t PARALLEL_MEMORY = 3 << 19;
// Bytes after a chunk's end held with it: a run over the chunk looks no further than LOOKAHEAD
// past any token that ends in it. Chunks are no shorter, so that the run in order, reading that
// far past a chunk's end, never needs more chunks read than the ring holds.
constexpr std::size_t TAIL = 2 * LOOKAHEAD;

// The state after a "}" that closes a rule of the style sheet.
state top_level_guess() {
  state s;
  s.prev.kind = token_kind::close_curly;
  s.prev.structural = true;
  s.out_last = '}';
  return s;
}

struct chunk {
  std::vector<char> bytes;  // the chunk, then up to TAIL bytes of what follows
  std::int64_t at = 0;      // offset of bytes[0] in the input
  std::size_t cut = 0;      // the chunk's length
  bool final = false;       // the input ends with this chunk
  int read_errno = 0;       // reading failed just after it
  // The speculative run, in segments: each from a start (bytes from the chunk's start) to an
  // end (the chunk's, or where the guard stopped it), its output out[out_from, out_to) and the
  // state it ended in. The last ends at the chunk's end, or the input's (to_end); none is there
  // when the run's tokens ran across the chunk's end.
  struct segment {
    std::size_t start = 0, end = 0, out_from = 0, out_to = 0, max_depth = 0;
    bool to_end = false;
    state end_state;
  };
  enum { waiting, running, done, skipped } progress = waiting;
  std::vector<segment> segments;
  std::size_t used = 0;  // segments in use: the vector keeps its states' memory
  std::string out;
};

class runner final : public source, public stop_hook {
 public:
  runner(source& in, const options& opts, std::size_t slots)
      : in_(in), opts_(opts), size_(std::max(opts.chunk_size, TAIL)), ring_(slots) {
    for (chunk& c : ring_) {
      c.bytes.reserve(size_ + TAIL);
      c.out.reserve(size_ + LOOKAHEAD);
    }
    pending_.reserve(size_ + TAIL);
    threads_.emplace_back([this] { produce(); });
  }

  ~runner() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    space_.notify_all();
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // With a thread that reads and threads - 1 that speculate, started only for an input of
  // more than one chunk.
  result run(sink& out, std::size_t threads) {
    engine e(this, {}, &out, opts_, nullptr);
    {
      std::unique_lock<std::mutex> hold(lock_);
      wait_produced(0, hold);
      if (!ring_[0].final) {
        stop_chunk_ = 1;
        stop_at_ = static_cast<std::int64_t>(ring_[0].cut);
        e.stop_at(stop_at_, this);
        for (std::size_t i = 1; i < threads; ++i) threads_.emplace_back([this] { speculate(); });
      }
    }
    result r = e.run();
    if (r.code == status::read_error) {
      std::lock_guard<std::mutex> hold(lock_);
      r.line = line_;
      r.column = column_;
    }
    return r;
  }

  // ---- the input as the run reads it ----------------------------------------------------------
  std::ptrdiff_t read(char* buf, std::size_t n) override {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wait_produced(current_, hold);
      const chunk& c = slot(current_);
      const std::int64_t end = c.at + static_cast<std::int64_t>(c.cut);
      // Past the end of a chunk whose output is next on offer the run needs no more than a
      // token's look ahead, which the bytes held after the chunk give; the rest is likely
      // jumped over.
      std::int64_t limit = end;
      if (stop_at_ >= c.at && stop_at_ <= end) {
        const std::int64_t ahead = std::min(stop_at_ + static_cast<std::int64_t>(LOOKAHEAD),
                                            c.at + static_cast<std::int64_t>(c.bytes.size()));
        if (cursor_ < ahead) limit = ahead;
      }
      if (cursor_ < limit) {
        const std::size_t take = std::min(n, static_cast<std::size_t>(limit - cursor_));
        std::memcpy(buf, c.bytes.data() + (cursor_ - c.at), take);
        cursor_ += static_cast<std::int64_t>(take);
        return static_cast<std::ptrdiff_t>(take);
      }
      if (c.final) {
        if (c.read_errno == 0) return 0;
        errno = c.read_errno;
        return -1;
      }
      ++current_;
      if (stop_chunk_ < current_) {
        // One token ran across chunks and their starts: the next start to stop at is this
        // chunk's, which the run is likely past too.
        stop_chunk_ = current_;
        stop_segment_ = 0;
        stop_at_ = end;
      }
      release();
    }
  }

  // ---- segment starts -------------------------------------------------------------------------
  bool at_stop(engine& e) override {
    e.settle();
    for (;;) {
      const std::int64_t here = e.offset();
      std::unique_lock<std::mutex> hold(lock_);
      if (here < stop_at_) {
        e.stop_at(stop_at_, this);
        return true;
      }
      wait_produced(stop_chunk_, hold);
      chunk& c = slot(stop_chunk_);
      if (stop_segment_ == 0) {
        if (c.progress == chunk::waiting)
          c.progress = chunk::skipped;  // minifying it here is sooner
        while (c.progress == chunk::running) ready_.wait(hold);
      }
      if (here > stop_at_ || stop_segment_ >= c.used) {
        // The run's tokens ran across the segment's start, or there is none.
        if (!next_stop(e)) return true;
        continue;
      }
      const chunk::segment& g = c.segments[stop_segment_];
      // A segment minified as if at the top level reads alike inside blocks of rules.
      const std::size_t base = e.depth();
      const bool fits = base == 0 || (e.top_is_rules_block() && base + g.max_depth <= MAX_NESTING);
      if (!fits || e.failed() || !e.in_state(top_level_guess(), base)) {
        next_stop(e);
        return true;
      }
      hold.unlock();
      e.put_minified(std::string_view(c.out).substr(g.out_from, g.out_to - g.out_from));
      if (g.to_end) return false;
      e.load(g.end_state, base);
      hold.lock();
      const std::int64_t next = c.at + static_cast<std::int64_t>(g.end);
      cursor_ = next;
      current_ = g.end == c.cut ? stop_chunk_ + 1 : stop_chunk_;
      next_stop(e);
      hold.unlock();
      e.jump(next);
    }
  }

 private:
  chunk& slot(std::size_t k) { return ring_[k % ring_.size()]; }

  // Moves the stop to the next segment's start, which may be that of the next chunk; false when
  // there is none.
  bool next_stop(engine& e) {
    const chunk& c = slot(stop_chunk_);
    if (c.progress == chunk::done && stop_segment_ + 1 < c.used) {
      ++stop_segment_;
      stop_at_ = c.at + static_cast<std::int64_t>(c.segments[stop_segment_].start);
    } else if (c.final) {
      stop_at_ = std::numeric_limits<std::int64_t>::max();
      e.stop_at(stop_at_, this);
      return false;
    } else {
      ++stop_chunk_;
      stop_segment_ = 0;
      stop_at_ = c.at + static_cast<std::int64_t>(c.cut);
      release();
    }
    e.stop_at(stop_at_, this);
    return true;
  }

  void wait_produced(std::size_t k, std::unique_lock<std::mutex>& hold) {
    while (k >= produced_ && !input_ended()) ready_.wait(hold);
  }
  bool input_ended() const { return produced_ > 0 && ring_[(produced_ - 1) % ring_.size()].final; }

  // Chunks before both the one being read and the one whose output is next on offer are done
  // with; their slots go back to the reader.
  void release() {
    const std::size_t first = std::min(current_, stop_chunk_);
    if (first > released_) {
      released_ = first;
      space_.notify_one();
    }
  }

  // ---- the threads ----------------------------------------------------------------------------
  // Reads the input into chunks, each as soon as a slot is free.
  void produce() {
    std::int64_t at = 0;
    bool eof = false;
    int err = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        // A slot is free once the run is through with its chunk and no thread minifies it.
        while (!quit_ && (produced_ >= released_ + ring_.size() ||
                          slot(produced_).progress == chunk::running))
          space_.wait(hold);
        if (quit_) return;
      }
      // Reading happens outside the lock, into bytes nobody else holds.
      while (!eof && pending_.size() < size_ + TAIL) {
        const std::size_t old = pending_.size();
        pending_.resize(size_ + TAIL);
        const std::ptrdiff_t got = in_.read(pending_.data() + old, size_ + TAIL - old);
        pending_.resize(old + static_cast<std::size_t>(std::max<std::ptrdiff_t>(got, 0)));
        if (got <= 0) {
          eof = true;
          if (got < 0) err = errno != 0 ? errno : EIO;
          break;
        }
        count_lines(pending_.data() + old, static_cast<std::size_t>(got));
      }
      std::size_t cut = pending_.size();
      const bool final = eof && (err != 0 || pending_.size() <= size_);
      if (!final) {
        const std::string_view first(pending_.data(), size_);
        const std::size_t brace = first.rfind('}');
        cut = brace == std::string_view::npos ? size_ : brace + 1;
      }
      std::unique_lock<std::mutex> hold(lock_);
      chunk& c = slot(produced_);
      c.bytes.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              pending_.size(), cut + TAIL)));
      c.at = at;
      c.cut = cut;
      c.final = final;
      c.read_errno = final ? err : 0;
      c.progress = chunk::waiting;
      c.used = 0;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(cut));
      at += static_cast<std::int64_t>(cut);
      ++produced_;
      ready_.notify_one();
      if (final)
        work_.notify_all();
      else
        work_.notify_one();
      if (final) return;
    }
  }

  void count_lines(const char* p, std::size_t n) {
    const auto newlines = std::count(p, p + n, '\n');
    std::lock_guard<std::mutex> hold(lock_);
    if (newlines > 0) {
      line_ += newlines;
      const char* last = p + n - 1;
      while (*last != '\n') --last;
      column_ = p + n - last;
    } else {
      column_ += static_cast<std::int64_t>(n);
    }
  }

  // Minifies the chunks in turn from the guess, each on the thread that takes it first.
  void speculate() {
    const state guess = top_level_guess();
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (quit_) return;
      if (next_spec_ >= produced_) {
        if (input_ended()) return;
        work_.wait(hold);
        continue;
      }
      const std::size_t k = next_spec_++;
      chunk& c = slot(k);
      // A chunk the run is through with may already have given its slot to a later one.
      if (k < released_ || c.progress != chunk::waiting || c.read_errno != 0) continue;
      c.progress = chunk::running;
      hold.unlock();
      c.out.clear();
      for (std::size_t from = 0; from < c.bytes.size();) {
        if (c.used == c.segments.size()) c.segments.emplace_back();
        chunk::segment& g = c.segments[c.used];
        g.start = from;
        g.out_from = c.out.size();
        g.to_end = false;
        string_sink to(c.out);
        engine e(nullptr, std::string_view(c.bytes.data() + from, c.bytes.size() - from), &to,
                 opts_, nullptr);
        e.load(guess);
        e.guard_base();
        landing land(static_cast<std::int64_t>(c.cut - from));
        if (!c.final) e.stop_at(land.at, &land);
        (void)e.run(false);
        g.out_to = c.out.size();
        g.max_depth = e.max_depth();
        if (e.guarded()) {
          g.end = from + static_cast<std::size_t>(e.offset());
          // The "}" the guard stopped before closes a block opened before the run: after it
          // the guess holds again, over one block less.
          from = e.guarded_brace() ? from + static_cast<std::size_t>(e.guarded_at()) + 1
                                   : c.bytes.size();
          if (from >= c.cut) from = c.bytes.size();
        } else if (c.final) {
          g.end = c.cut;
          g.to_end = true;
          from = c.bytes.size();
        } else {
          if (!land.landed) break;
          g.end = c.cut;
          from = c.bytes.size();
        }
        e.save(g.end_state);
        ++c.used;
      }
      hold.lock();
      c.progress = chunk::done;
      ready_.notify_one();
      space_.notify_one();
    }
  }

  // Stops a speculative run at its chunk's end, noting whether a token boundary lies there.
  struct landing final : stop_hook {
    explicit landing(std::int64_t cut) : at(cut) {}
    bool at_stop(engine& e) override {
      landed = e.offset() == at;
      return false;
    }
    std::int64_t at;
    bool landed = false;
  };

  source& in_;
  const options& opts_;
  const std::size_t size_;
  std::vector<chunk> ring_;
  std::vector<char> pending_;  // the producer's: bytes read and not yet given to a chunk
  std::vector<std::thread> threads_;

  std::mutex lock_;
  // The reader waits on ready_ for chunks read and run, the thread that reads on space_ for
  // free slots, the others on work_ for chunks to run.
  std::condition_variable ready_, space_, work_;
  bool quit_ = false;
  std::size_t produced_ = 0;   // chunks read
  std::size_t released_ = 0;   // chunks before this one are done with
  std::size_t next_spec_ = 1;  // the next chunk for a speculative run: chunk 0 is the run's
  std::size_t current_ = 0;    // the chunk the run reads from
  // The run stops next at stop_at_, the start of segment stop_segment_ of chunk stop_chunk_
  // (with segment 0 at the chunk's start, before the chunk's segments are known).
  std::size_t stop_chunk_ = 0, stop_segment_ = 0;
  std::int64_t stop_at_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t cursor_ = 0;  // the run's next byte
  std::int64_t line_ = 1, column_ = 1;
};

}  // namespace

std::size_t threads_for(const options& opts) {
  if (opts.threads != 0) return std::min<std::size_t>(opts.threads, jsmin::MAX_THREADS);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return std::min<std::size_t>(online > 0 ? static_cast<std::size_t>(online) : 1,
                               jsmin::MAX_THREADS);
}

result minify_parallel(source& in, sink& out, const options& opts) {
  std::size_t threads = threads_for(opts);
  // Each slot holds a chunk with the bytes after it and the chunk's output; one for each
  // speculating thread, one for the run's reading and two read ahead.
  const std::size_t chunk_size = std::max<std::size_t>(opts.chunk_size, 1);
  const std::size_t per_slot = 2 * chunk_size + TAIL + LOOKAHEAD;
  const std::size_t affordable = PARALLEL_MEMORY / per_slot;
  threads = std::min(threads, affordable > 3 ? affordable - 3 : 1);
  if (threads <= 1) {
    engine e(&in, {}, &out, opts, nullptr);
    return e.run();
  }
  runner r(in, opts, threads + 3);
  return r.run(out, threads);
}

}  // namespace pxd::cssmin::detail
