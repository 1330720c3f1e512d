#pragma once
// Keeps this relay's links to the other relays of its region: dials each (name lookup and TCP
// connect, on the control thread, never blocking it), hands the connected socket to a
// forwarding thread where the link's TLS and login run, and dials again with back-off when a
// link fails or closes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "base/logger.h"
#include "base/os_handles.h"
#include "core/address.h"
#include "core/hub.h"
#include "core/mesh.h"
#include "net/asio.h"

namespace velon::relay {

class MeshDialer {
 public:
  // A socket connected to peer (its index among the region's other relays).
  using Connected = std::function<void(std::size_t peer, UniqueFd fd, ClientAddress address)>;

  MeshDialer(boost::asio::io_context& control, Hub& hub, std::vector<MeshNode> peers, MeshTiming timing,
             Connected connected, Logger logger);
  ~MeshDialer();
  MeshDialer(const MeshDialer&) = delete;
  MeshDialer& operator=(const MeshDialer&) = delete;

  // On the control thread.
  void start();
  // The link to peer has closed, or its dial failed: dial again after the back-off.
  void linkClosed(std::size_t peer);
  void stop();

 private:
  struct Dial;
  void dial(Dial& d);
  void connectNext(Dial& d, std::shared_ptr<std::vector<boost::asio::ip::tcp::endpoint>> addresses, std::size_t next);
  void failed(Dial& d, const std::string& why);
  void retryLater(Dial& d);

  boost::asio::io_context& control_;
  Hub& hub_;
  MeshTiming timing_;
  Connected connected_;
  Logger logger_;
  std::vector<std::unique_ptr<Dial>> dials_;
  std::minstd_rand jitter_;
  bool stopped_ = false;
};

}  // namespace velon::relay
