/*
 * Runs an event loop on a thread of its own and keeps the sessions living there alive through
 * shared pointers. The session set and the flags have no lock: once the thread runs, they belong
 * to it, and other threads reach them by posting to the I/O context. Mail that the shard collects
 * for other shards is taken out in batches and posted to the workers that own them. A stop closes
 * or drains the sessions, and when the last is forgotten the work guard is released and the loop
 * ends.
 */
#include "server/worker.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <exception>

#include "base/thread_start.h"
#include "server/session.h"

namespace velon::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The shared read buffer: a whole largest frame fits.
constexpr std::size_t kReadBufferSize = 80 * 1024;
// Logins run at a lower priority than forwarding: a storm of handshakes then takes what the
// forwarding threads leave, and connected clients' packets do not wait behind it.
constexpr int kLoginNiceness = 10;

// Signals go to the thread that serves them, never to a worker.
void blockSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void lowerPriority() {
  // -1 is also a valid priority, so only errno tells a failure. On Linux a thread ID limits the
  // change to this thread.
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), now + kLoginNiceness);
}

}  // namespace

Worker::Worker(ServerContext& server, std::uint32_t index, Shard::Role role)
    : server_(server),
      shard_(server.hub(), index, role),
      work_(asio::make_work_guard(io_)),
      maintenance_(io_),
      stopTimer_(io_),
      buffer_(kReadBufferSize) {}

Worker::~Worker() {
  // A started worker needs stop() first, since the work guard keeps the loop, and so this join,
  // waiting. Afterwards no other thread runs the sessions' handlers, and the copy keeps the loop
  // below valid if a close erases from sessions_.
  join();
  std::vector<std::shared_ptr<Session>> all(sessions_.begin(), sessions_.end());
  for (const auto& session : all) session->close();
}

Status Worker::start() {
  thread_ = VELON_TRY_WRAP(tryStartThread([this] {
                             blockSignals();
                             if (!shard_.forwards()) lowerPriority();
                             maintain();
                             // run() returns normally once the work guard is gone and nothing is
                             // left to do. After an exception it can simply be called again,
                             // without a restart.
                             for (;;) {
                               try {
                                 io_.run();
                                 return;
                               } catch (const std::exception& e) {
                                 // One handler's failure (memory short) costs its session, not the thread.
                                 server_.logger().error("relay thread caught an error", {{"error", e.what()}});
                               }
                             }
                           }),
                           "start relay thread");
  return {};
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::adopt(std::shared_ptr<Session> session) { sessions_.insert(std::move(session)); }

void Worker::forget(Session& session) {
  // Balances expect(), not adopt(), which leaves the count alone: each adopted session needs one
  // expect(), or the count wraps below zero. Forgetting a session twice lowers it once.
  if (sessions_.erase(session.shared_from_this()) != 0) load_.fetch_sub(1, std::memory_order_relaxed);
  finishIfDone();
}

void Worker::scheduleMailFlush() {
  if (mailFlushScheduled_) return;
  mailFlushScheduled_ = true;
  asio::post(io_, [this] {
    // Cleared before the flush, so that mail added from then on schedules another one.
    mailFlushScheduled_ = false;
    flushMail();
  });
}

void Worker::flushMail() {
  for (MailBatch& batch : shard_.takeMail()) {
    Worker& to = server_.workerOfShard(batch.shard);
    asio::post(to.io(), [&to, batch = std::move(batch)]() mutable {
      to.shard().receiveMail(std::move(batch));
      // Taking in mail can produce mail in turn, which this worker then sends on.
      if (to.shard().hasMail()) to.scheduleMailFlush();
    });
  }
}

void Worker::maintain() {
  shard_.trimQueues();
  shard_.expireMoves(std::chrono::steady_clock::now());
  if (shard_.hasMail()) scheduleMailFlush();
  if (stopping_) return;
  maintenance_.expires_after(kMaintenanceInterval);
  maintenance_.async_wait([this](error_code ec) {
    if (!ec) maintain();
  });
}

void Worker::stop(std::chrono::milliseconds flushDeadline, tunnelnet::derp::RestartingMessage hint) {
  asio::post(io_, [this, flushDeadline, hint] { beginStop(flushDeadline, hint); });
}

void Worker::beginStop(std::chrono::milliseconds flushDeadline, tunnelnet::derp::RestartingMessage hint) {
  if (stopping_) return;
  stopping_ = true;
  maintenance_.cancel();
  // Comes before the loop below, which spares only sessions that are already writing their last
  // frames.
  if (shard_.forwards()) shard_.restarting(hint);
  std::vector<std::shared_ptr<Session>> all(sessions_.begin(), sessions_.end());
  for (const auto& session : all) {
    if (!session->flushingLastFrames()) session->close();
  }
  if (sessions_.empty()) return finishIfDone();
  stopTimer_.expires_after(flushDeadline);
  // Also runs when finishIfDone() cancels the timer; the set is empty by then, so nothing is left
  // to close.
  stopTimer_.async_wait([this](error_code) {
    std::vector<std::shared_ptr<Session>> rest(sessions_.begin(), sessions_.end());
    for (const auto& session : rest) session->close();
    finishIfDone();
  });
}

void Worker::finishIfDone() {
  if (!stopping_ || !sessions_.empty()) return;
  stopTimer_.cancel();
  // Lets run() return after the handlers still queued; stopping the context outright would leave
  // them unrun.
  work_.reset();
}

}  // namespace velon::relay
