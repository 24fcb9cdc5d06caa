#include "chunk_pipeline.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "zu/sync/engine/fsops.hpp"

namespace zu::sync {
namespace {

using Outcome = ChunkFetchOutcome;

// What the sending thread and the store threads share. mu guards all below it.
struct Pipeline {
  const std::vector<ChunkFetchJob>& jobs;
  const Keyring& ring;
  ChunkBatch& batch;
  const ChunkPipelineOptions& options;
  const std::function<void(std::size_t, const Outcome&)>& on_done;

  struct Received {
    std::size_t job;
    std::size_t holder;
    ChunkBytes bytes;
  };
  struct InFlight {
    std::size_t job;
    std::size_t holder;
    std::unique_ptr<ByteStream> stream;
    Deadline deadline;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::size_t, std::size_t>> todo;  // job, holder to try next
  std::deque<Received> received;                         // waiting for a store thread
  std::size_t storing = 0;                               // taken by a store thread
  bool done = false;                                     // no more will be received
  std::vector<Outcome> outcomes;
  std::vector<std::optional<std::string>> store_failures;  // verification failed at a holder
  // Reply buffers done with, for the next replies; gone with the fetch.
  std::vector<ChunkBytes> spare_replies;
  // Plaintext buffers: a chunk's goes back here once it is written (or
  // only verified), wiped only when the pool lets it go.
  SecretBufferPool plain_pool;

  Pipeline(const std::vector<ChunkFetchJob>& jobs, const Keyring& ring, ChunkBatch& batch,
           const ChunkPipelineOptions& options, const std::function<void(std::size_t, const Outcome&)>& on_done)
      : jobs(jobs), ring(ring), batch(batch), options(options), on_done(on_done), plain_pool(kept_plain()) {
    outcomes.resize(jobs.size());
    store_failures.resize(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) todo.emplace_back(i, 0);
  }

  bool stopping() const { return options.stopping && options.stopping(); }

  // Under mu: the job goes to its next holder, or ends when it has none.
  void next_holder_locked(std::size_t job, std::size_t holder) {
    if (holder + 1 < jobs[job].holders.size()) {
      todo.emplace_front(job, holder + 1);
      return;
    }
    Outcome out;
    if (store_failures[job]) {
      out.kind = Outcome::Kind::StoreFailed;
      out.reason = *store_failures[job];
    }
    end_locked(job, std::move(out));
  }

  void end_locked(std::size_t job, Outcome out) {
    outcomes[job] = std::move(out);
    if (on_done) on_done(job, outcomes[job]);
  }

  // Replies waiting for the store threads, at most. Half the requests in
  // flight keep the store threads busy; more only held memory while a slow
  // disk held them back (each reply up to a largest chunk).
  std::size_t queue_bound() const { return std::max<std::size_t>(options.parallel / 2, 1); }
  unsigned store_threads() const { return std::max(options.store_threads, 1u); }
  // Idle buffers kept, replies and plaintext: enough for a steady stream
  // through the store threads (and, for plaintext, on to the assembly's
  // writer); more are freed, so a burst does not stay in memory.
  std::size_t spare_replies_bound() const { return std::size_t{store_threads()} + 1; }
  std::size_t kept_plain() const { return std::size_t{store_threads()} + 2; }

  void store_thread() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !received.empty() || done; });
      if (received.empty()) return;
      Received r = std::move(received.front());
      received.pop_front();
      ++storing;
      cv.notify_all();  // room in the queue
      lock.unlock();
      const std::string& id = jobs[r.job].chunk;
      // The plaintext is a little shorter than the sealed reply.
      SecretBuffer plain = plain_pool.take(r.bytes.size());
      Status stored = batch.put_received(ring, id, r.bytes, &plain);
      std::optional<std::string> word;
      if (!stored) word = classify_io_error(stored.error());
      const std::size_t got = r.bytes.size();
      {
        // The reply's memory goes to the next reply before a wait below.
        std::lock_guard spare(mu);
        if (spare_replies.size() < spare_replies_bound()) spare_replies.push_back(std::move(r.bytes));
      }
      r.bytes = {};
      if (stored && options.on_plain) options.on_plain(r.job, std::move(plain));
      plain = {};  // back to the pool, unless the assembly has it
      lock.lock();
      --storing;
      if (!word) {
        end_locked(r.job, Outcome{Outcome::Kind::Fetched, got, {}});
      } else if (*word != "error") {
        end_locked(r.job, Outcome{Outcome::Kind::StoreFailed, 0, *word});
      } else {
        // A chunk that does not verify may be good at the next holder.
        store_failures[r.job] = *word;
        next_holder_locked(r.job, r.holder);
      }
      cv.notify_all();
    }
  }

  // The sending and reading thread: keeps requests in flight and reads the
  // oldest one's reply; waits only for a reply, a store thread's verdict or
  // room in the store queue.
  void run() {
    std::deque<InFlight> flight;
    std::unique_lock lock(mu);
    for (;;) {
      if (stopping()) break;
      while (flight.size() < options.parallel && !todo.empty()) {
        const auto [job, holder] = todo.front();
        todo.pop_front();
        lock.unlock();
        const Deadline deadline = Clock::now() + options.limit;
        auto sent = send_chunk_request(*jobs[job].holders[holder], jobs[job].chunk, deadline);
        lock.lock();
        if (auto* stream = std::get_if<std::unique_ptr<ByteStream>>(&sent)) {
          flight.push_back(InFlight{job, holder, std::move(*stream), deadline});
        } else {
          next_holder_locked(job, holder);
        }
      }
      if (flight.empty()) {
        // Nothing to read: done, unless a verdict may still send a job on.
        if (todo.empty() && received.empty() && storing == 0) break;
        cv.wait(lock, [&] { return !todo.empty() || (received.empty() && storing == 0) || stopping(); });
        continue;
      }
      InFlight f = std::move(flight.front());
      flight.pop_front();
      ChunkBytes reuse;
      if (!spare_replies.empty()) {
        reuse = std::move(spare_replies.back());
        spare_replies.pop_back();
      }
      lock.unlock();
      ChunkFetchResult got = read_chunk_reply(*f.stream, f.deadline, std::move(reuse));
      f.stream.reset();
      lock.lock();
      if (got.kind != ChunkFetchResult::Kind::Found) {
        next_holder_locked(f.job, f.holder);
        continue;
      }
      cv.wait(lock, [&] { return received.size() < queue_bound(); });
      received.push_back(Received{f.job, f.holder, std::move(got.bytes)});
      cv.notify_all();
    }
    done = true;
    cv.notify_all();
    lock.unlock();
    // Requests left in flight when stopping are dropped with their streams.
  }
};

}  // namespace

std::vector<ChunkFetchOutcome> fetch_chunks(const std::vector<ChunkFetchJob>& jobs, const Keyring& ring,
                                            ChunkBatch& batch, const ChunkPipelineOptions& options,
                                            const std::function<void(std::size_t, const Outcome&)>& on_done) {
  if (jobs.empty()) return {};
  Pipeline p(jobs, ring, batch, options, on_done);
  {
    // Jobs without holders end at once.
    std::lock_guard lock(p.mu);
    std::erase_if(p.todo, [&](const auto& t) {
      if (!jobs[t.first].holders.empty()) return false;
      p.end_locked(t.first, Outcome{});
      return true;
    });
  }
  std::vector<std::thread> stores;
  const unsigned n = p.store_threads();
  for (unsigned i = 0; i < n; ++i) stores.emplace_back([&p] { p.store_thread(); });
  p.run();
  for (auto& t : stores) t.join();
  return std::move(p.outcomes);
}

}  // namespace zu::sync
