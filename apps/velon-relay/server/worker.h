#pragma once
// One thread of the relay: its own I/O context, its shard of the protocol state, and the
// sessions it owns. Login workers greet new connections (PROXY header, TLS handshake, request,
// login) and hand each logged-in session to a forwarding worker, which carries its packets from
// then on. Work for another worker's sessions is posted to that worker; nothing on the hot path
// takes a lock that all threads share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "core/address.h"
#include "core/hub.h"
#include "core/shard.h"
#include "net/asio.h"
#include "server/transport.h"

namespace velon::relay {

class Session;
class Worker;

// What the workers and their sessions need from the server.
class ServerContext {
 public:
  virtual ~ServerContext() = default;
  virtual Hub& hub() = 0;
  virtual TlsContext* tls() = 0;
  virtual const Logger& logger() const = 0;
  // A client dropped or refused: logged within the log budget.
  virtual void logDrop(const ClientAddress& address, DropReason reason) = 0;
  virtual Worker& workerOfShard(std::uint32_t shard) = 0;
  // The forwarding worker a client that just logged in goes to (the least loaded).
  virtual Worker& forwardingWorker() = 0;
  // TLS toward the region's other relays; null without a region.
  virtual TlsClientContext* meshTls() = 0;
  // A link to another relay of the region has closed (from the worker that had it).
  virtual void meshLinkClosed(std::size_t peer) = 0;
};

class Worker {
 public:
  // How often a worker looks at the memory budget (and trims its queues when it is spent).
  static constexpr std::chrono::milliseconds kMaintenanceInterval{50};

  Worker(ServerContext& server, std::uint32_t index, Shard::Role role);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Status start();
  void join();

  ServerContext& server() { return server_; }
  boost::asio::io_context& io() { return io_; }
  Shard& shard() { return shard_; }
  std::span<std::uint8_t> readBuffer() { return buffer_; }

  // On this worker's thread.
  bool stopping() const { return stopping_; }
  void adopt(std::shared_ptr<Session> session);
  void forget(Session& session);
  // The shard has mail for others: handed over once the current handlers have run.
  void scheduleMailFlush();

  // Sessions this worker has or is about to get; read by any thread to spread the load.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  void expect() { load_.fetch_add(1, std::memory_order_relaxed); }

  // From any thread: every client hears when to come back, and the worker ends once its
  // sessions have written that or the deadline has passed.
  void stop(std::chrono::milliseconds flushDeadline, tunnelnet::derp::RestartingMessage hint);

 private:
  void flushMail();
  void maintain();
  void beginStop(std::chrono::milliseconds flushDeadline, tunnelnet::derp::RestartingMessage hint);
  void finishIfDone();

  ServerContext& server_;
  Shard shard_;  // before the I/O context: handlers destroyed with it may still reach the shard
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer maintenance_;
  boost::asio::steady_timer stopTimer_;
  std::unordered_set<std::shared_ptr<Session>> sessions_;
  std::vector<std::uint8_t> buffer_;
  std::thread thread_;
  std::atomic<std::size_t> load_{0};
  bool stopping_ = false;
  bool mailFlushScheduled_ = false;
};

}  // namespace velon::relay
