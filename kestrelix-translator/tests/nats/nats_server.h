// A real nats-server with persistent streams on a loopback port it picks and a
// temporary store, for the sink's tests; and a small client to read what it
// stored.
#pragma once

#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrelix/testing/temp_dir.h"
#include "nats/stream.h"

extern char** environ;

namespace kestrelix::test {

// Polls `done` every 20 ms until it holds or `limit` passes.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The nats-server executable on PATH (or in the system's sbin directories),
// or nullopt when it is not installed.
inline std::optional<std::filesystem::path> find_nats_server() {
  std::string dirs = "/usr/sbin:/usr/local/sbin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / "nats-server";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// One nats-server process; stop() kills it like a crash, start() runs it
// again on the same port and store. The first start lets the server pick a
// free port and reads it from the ports file the server writes.
class NatsServer {
 public:
  explicit NatsServer(std::filesystem::path binary) : binary_(std::move(binary)) {}
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer() { stop(); }

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // Starts the server and waits until it takes connections.
  bool start() {
    const std::string port = port_ == 0 ? "-1" : std::to_string(port_);
    const std::string store = (store_.path() / "js").string();
    const std::string log = (store_.path() / "server.log").string();
    const std::string ports_dir = store_.path().string();
    std::vector<std::string> args = {
        binary_.string(),   "-js",    "-a", "127.0.0.1", "-p", port, "-sd", store, "-l", log,
        "--ports_file_dir", ports_dir};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, binary_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    if (port_ == 0 && !wait_for([&] { return read_ports_file(); })) return false;
    return wait_for([&] {
      natsConnection* nc = nullptr;
      const bool up = natsConnection_ConnectTo(&nc, url().c_str()) == NATS_OK;
      natsConnection_Destroy(nc);
      return up;
    });
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Takes the client port from the ports file of the running server
  // ({"nats":["nats://127.0.0.1:PORT"]}) once it is complete.
  bool read_ports_file() {
    const std::filesystem::path path =
        store_.path() / (binary_.filename().string() + "_" + std::to_string(pid_) + ".ports");
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::string_view kPrefix = "\"nats://127.0.0.1:";
    const std::size_t at = text.find(kPrefix);
    if (at == std::string::npos || text.find(']', at) == std::string::npos) return false;
    port_ = std::atoi(text.c_str() + at + kPrefix.size());
    return port_ > 0;
  }

  std::filesystem::path binary_;
  int port_ = 0;
  kestrelix::test::TempDir store_;
  pid_t pid_ = -1;
};

// One message as the stream holds it.
struct StoredMessage {
  std::string subject;
  std::string data;
  std::string id;  // Nats-Msg-Id, empty when absent
};

// A plain client that reads the stream, as a consumer elsewhere would.
class StreamReader {
 public:
  explicit StreamReader(const std::string& url) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK) {
      kx_open_stream_context(&js_, nc_, nullptr);
    }
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }

  bool ok() const { return js_ != nullptr; }

  // How many messages the stream holds; 0 while it does not exist.
  std::uint64_t count(const std::string& stream) {
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return 0;
    const std::uint64_t n = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    return n;
  }

  std::optional<StoredMessage> get(const std::string& stream, std::uint64_t seq) {
    natsMsg* msg = nullptr;
    if (js_GetMsg(&msg, js_, stream.c_str(), seq, nullptr, nullptr) != NATS_OK) return std::nullopt;
    StoredMessage m;
    m.subject = natsMsg_GetSubject(msg);
    m.data.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    const char* id = nullptr;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK) m.id = id;
    natsMsg_Destroy(msg);
    return m;
  }

  // Every stored message whose subject matches `filter`, read through an
  // ephemeral consumer; stops after 500 ms without a message.
  std::vector<std::string> subjects_matching(const std::string& filter) {
    std::vector<std::string> out;
    natsSubscription* sub = nullptr;
    if (js_SubscribeSync(&sub, js_, filter.c_str(), nullptr, nullptr, nullptr) != NATS_OK) {
      return out;
    }
    for (;;) {
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, sub, 500) != NATS_OK) break;
      out.emplace_back(natsMsg_GetSubject(msg));
      natsMsg_Ack(msg, nullptr);
      natsMsg_Destroy(msg);
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return out;
  }

  jsCtx* js() { return js_; }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace kestrelix::test
