// The parallel runner behind `pxd minify -j`: the input is cut into chunks that threads minify
// from a guessed start while one reader minifies the whole input in order, taking a chunk's
// output in place of minifying those bytes itself wherever the guess proves right. Output, errors
// and their places are those of one pass.
#include "jsmin/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "jsmin/tokenizer.h"

namespace pxd::jsmin::detail {

namespace {

// A speculative run's output goes to a string of its own: a small buffer does.
constexpr std::size_t SPEC_OUT_BUFFER = 1 << 12;
// What the buffers of the speculative runs may take in all, which bounds their number: with
// chunks of 64 KiB, 13 slots for 10 threads, and a program that peaks at some 7 MB.
constexpr std::size_t PARALLEL_MEMORY = 1 << 21;

}  // namespace

// The input cut into chunks for a minifier that takes speculative results. Chunks end after the
// last line break within chunk_ bytes of their start (or at chunk_ when there is none); each is
// held in a slot of a ring with the tail_ bytes that follow it, so that a run over it can finish
// a token that runs across its end, and minified speculatively on a thread of its own. The
// threads read the input (one at a time, in order) into the slots the reader is through with and
// take the chunks in turn, so that none waits for the slowest of a group; the reader goes
// through the chunks in order, handing out their bytes, and a chunk's result stays on offer
// while the reader is in that chunk or the next.
class chunk_source final : public source {
 public:
  chunk_source(source& in, const options& opts, std::size_t threads)
      : in_(in),
        opts_(opts),
        chunk_(std::max<std::size_t>(opts.chunk_size, 1)),
        tail_(tail_for(chunk_)),
        threads_(threads),
        slots_(slots_for(threads)) {
    for (slot& s : slots_) {
      s.bytes.resize(chunk_ + tail_);
      // Held here once, so that the threads seldom grow them (and their own heaps with them).
      s.result.out.reserve(chunk_ + LOOKAHEAD);
    }
  }

  ~chunk_source() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  // Bytes read past a chunk's end for a run over it: a token that runs on further is left to the
  // reader.
  static std::size_t tail_for(std::size_t chunk) { return chunk / 4 + LOOKAHEAD; }

  // Slots for a number of threads: two that the reader holds, and one ready ahead of it for each
  // thread.
  static std::size_t slots_for(std::size_t threads) { return threads + 3; }

  std::ptrdiff_t read(char* buf, std::size_t n) override {
    if (!begun_) begin();
    while (cursor_ >= slot_of(current_).at + static_cast<std::int64_t>(slot_of(current_).cut)) {
      if (!enter(current_ + 1)) {
        if (in_errno_ == 0) return 0;
        errno = in_errno_;
        return -1;
      }
    }
    const slot& s = slot_of(current_);
    const std::int64_t from = cursor_ - s.at;
    // Bytes past the next result on offer are likely jumped over: the reader gets them only
    // once it passes that result.
    std::int64_t limit = static_cast<std::int64_t>(s.cut);
    if (next_sync != std::numeric_limits<std::int64_t>::max() &&
        next_sync + static_cast<std::int64_t>(LOOKAHEAD) > cursor_)
      limit = std::min(limit, next_sync + static_cast<std::int64_t>(LOOKAHEAD) - s.at);
    const std::size_t take = std::min(n, static_cast<std::size_t>(limit - from));
    std::memcpy(buf, s.bytes.data() + from, take);
    cursor_ += static_cast<std::int64_t>(take);
    return static_cast<std::ptrdiff_t>(take);
  }

  // The input goes on at `to`, which lies in the bytes of the result's slot.
  void jump(std::int64_t to) { cursor_ = to; }

  // The offset at or after which the next result on offer may be taken.
  std::int64_t next_sync = std::numeric_limits<std::int64_t>::max();

  // The result to take at `at`, the end of a token the reader read, if there is one; those
  // whose sync point lies before `at` are dropped.
  const chunk_result* offer(std::int64_t at) {
    while (next_ <= current_ && (!result_of(next_).usable || result_of(next_).sync < at)) ++next_;
    update_next_sync();
    if (next_ > current_ || result_of(next_).sync != at) return nullptr;
    return &result_of(next_);
  }

  void taken() {
    ++next_;
    skip_unusable();
  }

 private:
  struct slot {
    std::vector<unsigned char> bytes;
    std::int64_t at = 0;   // offset of bytes[0] in the input
    std::size_t size = 0;  // bytes held
    std::size_t cut = 0;   // the chunk's end; the bytes after it begin the next chunk
    bool final = false;    // the input ends at bytes[size]
    chunk_result result;
  };

  slot& slot_of(std::size_t chunk) { return slots_[chunk % slots_.size()]; }
  chunk_result& result_of(std::size_t chunk) { return slot_of(chunk).result; }

  void update_next_sync() {
    next_sync =
        next_ <= current_ ? result_of(next_).sync : std::numeric_limits<std::int64_t>::max();
  }

  void skip_unusable() {
    while (next_ <= current_ && !result_of(next_).usable) ++next_;
    update_next_sync();
  }

  // The first chunks are read on the reader's thread: an input of less than three chunks is
  // minified in one pass, with no thread started.
  void begin() {
    begun_ = true;
    std::unique_lock<std::mutex> hold(lock_);
    while (produced_ < 3 && last_ == NONE) produce(hold);
    const slot& s = slot_of(produced_ - 1);
    speculating_ = !(last_ != NONE && s.at + static_cast<std::int64_t>(s.size) <
                                          3 * static_cast<std::int64_t>(chunk_));
    if (speculating_) {
      done_ = 0;  // produce() took the chunks read so far for done
      for (std::size_t i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
    }
    hold.unlock();
    work_.notify_all();
    current_ = 0;
    wait_for(0);
    skip_unusable();
  }

  // The reader moves on to chunk k, once it is speculated on; false when the input ended before
  // it. The slot of chunk k - 2 is free from here on, and its result dropped.
  bool enter(std::size_t k) {
    if (!wait_for(k)) return false;
    current_ = k;
    if (k >= 2) {
      bool wake = false;
      {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = k - 1;
        // Waking a thread costs the reader more than a chunk's bookkeeping: idle threads are
        // woken once a few slots are free, and read into them all.
        wake = idle_ > 0 && may_produce() &&
               released_ + slots_.size() - produced_ >= std::min<std::size_t>(4, slots_.size() / 2);
      }
      if (wake) work_.notify_one();
      next_ = std::max(next_, k - 1);
    }
    skip_unusable();
    return true;
  }

  // Waits until chunk k has been speculated on, reading it or speculating on it here when no
  // thread has taken it yet; false when the input ended before it.
  bool wait_for(std::size_t k) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (k < produced_ && is_done(k)) return true;
      if (last_ != NONE && k >= last_) return false;
      if (may_produce()) {
        produce(hold);
      } else if (speculating_ && started_ == k && k < produced_) {
        speculate_next(hold);
      } else {
        ready_.wait(hold);
      }
    }
  }

  bool is_done(std::size_t k) const {
    return k < done_ || (k < produced_ && finished_[k % finished_.size()]);
  }

  bool may_produce() const {
    return !producing_ && last_ == NONE && produced_ < released_ + slots_.size();
  }

  // Reads the next chunk into its slot, starting with the bytes after the end of the one before.
  // Called with the lock held, which it lets go while it reads.
  void produce(std::unique_lock<std::mutex>& hold) {
    producing_ = true;
    const std::size_t k = produced_;
    hold.unlock();
    slot& s = slot_of(k);
    s.size = 0;
    s.at = 0;
    if (k > 0) {
      const slot& before = slot_of(k - 1);
      s.size = before.size - before.cut;
      std::memmove(s.bytes.data(), before.bytes.data() + before.cut, s.size);
      s.at = before.at + static_cast<std::int64_t>(before.cut);
    }
    s.size =
        read_some(in_, s.bytes.data(), s.size, s.bytes.size(), s.bytes.size(), in_eof_, in_errno_);
    s.final = in_eof_;
    std::size_t end = std::min(chunk_, s.size);
    if (!(s.final && end == s.size)) {
      const void* nl = memrchr(s.bytes.data(), '\n', end);
      if (nl != nullptr)
        end = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - s.bytes.data()) + 1;
    }
    s.cut = end;
    s.result.usable = false;
    hold.lock();
    producing_ = false;
    ++produced_;
    if (s.final && s.cut == s.size) last_ = produced_;
    if (!speculating_) done_ = produced_;
    finished_[k % finished_.size()] = false;
    work_.notify_one();
    ready_.notify_one();
  }

  // Speculates on the next chunk not yet taken. Called with the lock held, which it lets go
  // meanwhile.
  void speculate_next(std::unique_lock<std::mutex>& hold) {
    const std::size_t k = started_++;
    hold.unlock();
    slot& s = slot_of(k);
    chunk_result& r = s.result;
    r.out.clear();
    string_sink to(r.out);
    minifier m(opts_, &to, nullptr, SPEC_OUT_BUFFER);
    m.speculate(s.bytes.data(), s.size, s.at, s.cut, s.final, r);
    hold.lock();
    finished_[k % finished_.size()] = true;
    ready_.notify_one();
  }

  void work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (quit_) return;
      if (may_produce()) {
        produce(hold);
      } else if (started_ < produced_) {
        speculate_next(hold);
      } else {
        ++idle_;
        work_.wait(hold);
        --idle_;
      }
    }
  }

  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

  source& in_;
  const options& opts_;
  const std::size_t chunk_, tail_, threads_;
  std::vector<slot> slots_;

  // The reader's: the chunk it is in, the next byte it hands out, the next result on offer.
  bool begun_ = false;
  std::size_t current_ = 0;
  std::int64_t cursor_ = 0;
  std::size_t next_ = 0;

  // Shared, under lock_: chunks read so far, the count once the last one is read, those whose
  // slots are free again, the next to speculate on, and which are done. in_eof_ and in_errno_
  // belong to the thread that reads, and are read by others once it is through.
  std::mutex lock_;
  std::condition_variable work_, ready_;
  std::vector<std::thread> workers_;
  std::size_t produced_ = 0, last_ = NONE, released_ = 0, started_ = 0, done_ = 0;
  std::size_t idle_ = 0;  // threads waiting for work
  std::vector<bool> finished_ = std::vector<bool>(slots_.size());
  bool producing_ = false, speculating_ = false, quit_ = false;
  bool in_eof_ = false;
  int in_errno_ = 0;
};

void minifier::speculate(const unsigned char* data, std::size_t size, std::int64_t base,
                         std::size_t chunk_end, bool final, chunk_result& r) {
  buf_ = data;
  end_ = size;
  in_limit_ = buf_ + end_;
  eof_ = true;
  true_eof_ = final;
  base_ = base;
  line_start_ = base;
  spec_ = head_ = true;
  r.usable = false;
  result_ = &r;
  bases_.assign(1, base_note{});
  // An error, in the guessed start or after it, most likely comes of a wrong guess: the run
  // starts again at the next line. Needing bytes past those given ends it.
  for (;;) {
    while (!tokens(chunk_end)) {
      if (starved_ || !restart_head(chunk_end)) return;
    }
    if (starved_ || (head_ && !comma_.set)) return;
    if (!head_) break;
    sync_at_comma();
  }
  flush_out();
  if (write_failed() || !error_.empty()) return;
  r.end = offset();
  r.state = *this;
  r.passing = *this;
  r.line = line_;
  r.line_start = line_start_;
  r.bases = bases_;
  r.live_base = stack_[0];
  r.pushed.assign(stack_.begin() + 1, stack_.end());
  r.deepest = deepest_;
  r.module = module_;
  r.usable = true;
}

// The guessed start was wrong (the chunk starts inside a comment or a literal, most likely):
// starts again from the next line. False when no line starts before chunk_end.
bool minifier::restart_head(std::size_t chunk_end) {
  const void* nl = pos_ < chunk_end ? std::memchr(buf_ + pos_, '\n', chunk_end - pos_) : nullptr;
  if (nl == nullptr) return false;
  pos_ = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - buf_);
  newline_at(pos_);
  ++pos_;
  error_.clear();
  head_ = true;
  static_cast<token_state&>(*this) = token_state{};
  static_cast<passing_state&>(*this) = passing_state{};
  copy_ = copy_to::nothing;
  comment_.clear();
  out_len_ = 0;
  stack_.assign(1, level{lv::top, 0, 0, place{}});
  bases_.assign(1, base_note{});
  comma_.set = false;
  return true;
}

// At the sync point of a speculative run: from here on its state is what any run that reads
// this token as it did would have, but for the levels open around it, which it notes as it
// meets them.
void minifier::sync_here() {
  chunk_result& r = *result_;
  head_ = false;
  r.sync = offset();
  r.at_sync = *this;
  r.sync_line = line_;
  bases_.assign(1, base_note{});
  if (prev_ == tk::semicolon)  // it cleared them
    bases_[0].ternaries_known = bases_[0].pending_known = bases_[0].decl_known = true;
  module_ = false;
  comma_sync_ = after_comma();
  if (comma_sync_) {
    // ... and a "," the pending class; "a: 1," is read as a key more often than a label.
    bases_[0].pending_known = true;
    bases_[0].comma = true;
  }
  stack_.assign(1, level{lv::top, 0, 0, place{}});
  deepest_ = std::numeric_limits<std::int64_t>::min();
  out_len_ = 0;
  r.out.clear();
}

std::int64_t minifier::next_sync() const { return par_->next_sync; }

void minifier::jump_to(std::int64_t to) {
  if (to <= base_ + static_cast<std::int64_t>(end_)) {
    pos_ = static_cast<std::size_t>(to - base_);
  } else {
    base_ = to;
    pos_ = end_ = 0;
    par_->jump(to);
  }
  mark_ = pos_;
}

// At the end of a token at or past the next result on offer: takes the result when its sync
// point is right here, the state here is the one it had there, and every answer it took from
// the levels it did not see open is what the true levels give.
void minifier::take_chunk() {
  const chunk_result* c = par_->offer(offset());
  if (c == nullptr) return;
  if (!(static_cast<const token_state&>(*this) == c->at_sync)) return;
  const std::size_t depth = stack_.size();
  const std::size_t closed = c->bases.size() - 1;
  if (closed >= depth) return;
  if (static_cast<std::int64_t>(depth) + c->deepest > static_cast<std::int64_t>(MAX_NESTING))
    return;
  for (std::size_t d = 0; d <= closed; ++d)
    if (!note_holds(c->bases[d], stack_[depth - 1 - d])) return;

  // A "}" that the run left undecided at its end: the level it closed tells what it was, as it
  // tells the header of a ")" that closed it.
  const lv closed_last = closed > 0 ? stack_[depth - closed].kind : lv::block;
  const std::uint8_t closed_header = closed > 0 ? stack_[depth - closed].header : 0;
  const std::int64_t line_at_sync = line_, line_start_at_sync = line_start_;
  if (!c->out.empty()) {
    flush_out();
    if (!write_failed() && !sink_->write(c->out.data(), c->out.size()))
      write_errno_ = errno ? errno : EIO;
  }
  stack_.resize(depth - closed);
  level& t = stack_.back();
  const base_note& live = c->bases.back();
  t.ternaries =
      live.ternaries_known ? c->live_base.ternaries : t.ternaries + c->live_base.ternaries;
  if (live.pending_known) t.pending_class = c->live_base.pending_class;
  if (live.decl_known) t.decl = c->live_base.decl;
  t.ctx |= c->live_base.ctx & (GEN | ASYNC);
  for (level l : c->pushed) {
    if (l.at.line == c->sync_line) l.at.column = l.at.offset - line_start_at_sync + 1;
    l.at.line = line_at_sync + (l.at.line - c->sync_line);
    if ((l.ctx & INHERIT) != 0) l.ctx = (l.ctx & (GEN | ASYNC)) | stack_.back().ctx;
    stack_.push_back(l);
  }
  module_ = module_ || c->module;
  static_cast<token_state&>(*this) = c->state;
  static_cast<passing_state&>(*this) = c->passing;
  if (last_header_ == HEADER_UNSEEN) last_header_ = closed_header;
  if (prev_ == tk::close_unknown) {
    const int a = answer(read_brace, closed_last);
    prev_ = a == 1 ? tk::close_block : a == 2 ? tk::close_value : tk::close_arrow;
  }
  line_ = line_at_sync + (c->line - c->sync_line);
  if (c->line != c->sync_line) line_start_ = c->line_start;
  jump_to(c->end);
  par_->taken();
}

// Whether a level the run did not see open gives every answer the run took from it.
bool minifier::note_holds(const base_note& b, const level& real) const {
  if (b.contradicted) return false;
  for (std::size_t i = 0; i < QUESTIONS; ++i) {
    if (b.answers[i] >= 0 && answer(static_cast<std::uint8_t>(1u << i), real.kind) != b.answers[i])
      return false;
  }
  const std::uint8_t ctx =
      (real.ctx & (GEN | ASYNC)) | ((real.ctx & TOP) != 0 && module_ ? ASYNC : 0);
  return !(b.ternaries_zero && real.ternaries != 0) &&
         !(b.pending_zero && real.pending_class != 0) && !(b.decl_zero && real.decl) &&
         (b.ctx_unset & ctx) == 0 && !(b.header_zero && real.header != 0);
}

result minifier::run_parallel(chunk_source& in) {
  par_ = &in;
  return run_source(in);
}

namespace {

std::size_t threads_for(const options& opts) {
  if (opts.threads != 0) return std::min<std::size_t>(opts.threads, MAX_THREADS);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Each slot holds a chunk of input with the bytes after it and the chunk's output; each
  // thread a write buffer of its own.
  const std::size_t chunk = std::max<std::size_t>(opts.chunk_size, 1);
  const std::size_t per_slot = 2 * chunk + chunk_source::tail_for(chunk) + SPEC_OUT_BUFFER;
  const std::size_t slots = PARALLEL_MEMORY / per_slot;
  const std::size_t affordable =
      slots > chunk_source::slots_for(1) ? slots - chunk_source::slots_for(0) : 1;
  return std::min({online > 0 ? static_cast<std::size_t>(online) : 1, affordable, MAX_THREADS});
}

}  // namespace

result minify_parallel(source& in, sink& out, const options& opts) {
  minifier m(opts, &out, nullptr);
  const std::size_t threads = threads_for(opts);
  if (threads <= 1) return m.run_source(in);
  chunk_source chunks(in, opts, threads);
  return m.run_parallel(chunks);
}

}  // namespace pxd::jsmin::detail
