/*
 * Runs a ZooKeeper server as a child process and works on its nodes through a C client session.
 * Start prepares a directory, a port and zoo.cfg, then Launch spawns the JVM and polls it until it
 * answers as serving. The node helpers get their handle from Client, which connects on demand and
 * replaces an expired session. Stop leaves that handle open, so it can reconnect after Restart,
 * which reuses the port and directory.
 */
#include "support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace agent::testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr seconds kStartLimit{20};
constexpr seconds kStopLimit{10};
constexpr seconds kClientLimit{15};
// By default ZooKeeper grants session timeouts of 2 to 20 ticks. With the tickTime of 500 in
// WriteConfig that is 1000 to 10000 ms, so 4000 is granted as asked.
constexpr int kClientSessionMs = 4000;
constexpr int kStartTries = 3;

std::string MakeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "agent_zk_XXXXXX").string();
  return ::mkdtemp(templ.data()) ? templ : std::string();
}

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The port
// is free again once the socket closes, so another process can take it before the JVM binds it;
// Start retries for that reason. Returns -1 on failure.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Sends a four-letter command and returns the reply (empty when nobody answers).
std::string FourLetterWord(int port, const std::string& word) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size())) {
    ::shutdown(fd, SHUT_WR);
    pollfd pfd{fd, POLLIN, 0};
    char buf[512];
    // The one-second limit applies to each wait for data, not to the whole reply; end of file or
    // an error ends the loop too.
    while (::poll(&pfd, 1, 1000) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Launch judges readiness by the reply to srvr, so that command must stay in the whitelist. The
// admin server is off because it would listen on a further port, where servers running side by
// side could collide. The connection limit is lifted because all clients share one loopback
// address.
void WriteConfig(const std::string& dir, int port) {
  std::ofstream(dir + "/zoo.cfg") << "tickTime=500\n"
                                  << "dataDir=" << dir << "/data\n"
                                  << "clientPort=" << port << "\n"
                                  << "clientPortAddress=127.0.0.1\n"
                                  << "admin.enableServer=false\n"
                                  << "4lw.commands.whitelist=srvr,ruok\n"
                                  << "maxClientCnxns=0\n"
                                  << "maxCnxns=0\n";
}

std::vector<std::string> ServerCommand(const std::string& dir) {
  std::vector<std::string> args;
  // setpriv replaces itself with java in the same process, so the spawned pid is the JVM's own and
  // the signals of Stop reach it. Without setpriv, java runs directly and gets no parent-death
  // signal.
  if (::access("/usr/bin/setpriv", X_OK) == 0) args = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  args.insert(args.end(), {"java", "-Xms32m", "-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                           "-Dzookeeper.snapshot.trust.empty=true",
                           // warnings and errors only, so that a failed start explains itself
                           "-Dorg.slf4j.simpleLogger.defaultLogLevel=warn", "-cp",
                           "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar",
                           "org.apache.zookeeper.server.ZooKeeperServerMain", dir + "/zoo.cfg"});
  return args;
}

// The parent-death signal fires when the *thread* that spawned the child ends, so
// every server is spawned from one thread that lives as long as the program.
class Spawner {
 public:
  static Spawner& Get() {
    static auto* spawner = new Spawner;  // never destroyed: its thread runs until exit
    return *spawner;
  }
  // Hands `spawn` to the spawner thread and blocks until it has run. The lock is released before
  // the wait, since that thread needs it to take the task.
  pid_t Run(std::function<pid_t()> spawn) {
    std::packaged_task<pid_t()> task(std::move(spawn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  // The thread starts in the constructor body, when the members it uses already exist.
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked before the task runs, so other callers can queue work during a spawn.
        lock.unlock();
        task();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> tasks_;
};

pid_t SpawnServer(const std::string& dir) {
  return Spawner::Get().Run([dir]() -> pid_t {
    const auto args = ServerCommand(dir);
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which must stay alive and unchanged until
    // posix_spawnp returns.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output from before a restart in the same log.
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    // The PATH search finds the bare name "java". When setpriv is used, a missing java does not
    // show in rc: the child starts and then exits, which Launch notices through waitpid.
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  });
}

// Waits up to `limit` for the child to end; true when it was reaped.
bool Reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// The last 4000 bytes of the file, so a 10000-byte log loses its first 6000; empty when the file
// cannot be read.
std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

void DropClientLog(const char*) {}
void IgnoreEvent(zhandle_t*, int, int, const char*, void*) {}

// Polls the state because IgnoreEvent drops the session events. An expired session ends the wait
// early, since such a handle cannot connect again.
bool WaitConnected(zhandle_t* zh, steady_clock::time_point deadline) {
  while (zoo_state(zh) != ZOO_CONNECTED_STATE) {
    if (is_unrecoverable(zh) == ZINVALIDSTATE || steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

}  // namespace

ZkServer::ZkServer(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}

std::unique_ptr<ZkServer> ZkServer::Start() {
  std::unique_ptr<ZkServer> server;
  for (int tries = 0; tries < kStartTries; ++tries) {
    // Each try gets a new directory and port; replacing the previous object removes its directory.
    // After the last try the object is kept, so its log can still be read and Running() is false.
    server.reset(new ZkServer(MakeTempDir(), FreeLoopbackPort()));
    std::filesystem::create_directories(server->dir_ + "/data");
    WriteConfig(server->dir_, server->port_);
    if (server->Launch()) return server;  // a lost race for the port ends the child: try another
  }
  ADD_FAILURE() << "ZooKeeper server did not start; its log:\n" << Tail(server->dir_ + "/server.log");
  return server;
}

ZkServer::~ZkServer() {
  // Closed while the server is still up, so that the server can be told of the end of the session.
  CloseClient();
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ZkServer::ConnectString() const { return "127.0.0.1:" + std::to_string(port_); }

bool ZkServer::Launch() {
  pid_ = SpawnServer(dir_);
  if (pid_ <= 0) return false;
  const auto deadline = steady_clock::now() + kStartLimit;
  while (steady_clock::now() < deadline) {
    // A server that listens but does not serve yet answers without a "Mode:" line, so a mere reply
    // is not enough.
    if (FourLetterWord(port_, "srvr").find("Mode:") != std::string::npos) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // gave up (port taken, bad config)
      // waitpid has reaped the child, so its pid may be reused; clearing it keeps Stop from
      // signalling a stranger.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  Stop();
  return false;
}

void ZkServer::Stop() {
  // Makes repeated calls harmless and keeps -1 away from kill, which would take it as every
  // process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!Reap(pid_, kStopLimit)) {
    ::kill(pid_, SIGKILL);
    Reap(pid_, kStopLimit);
  }
  pid_ = -1;
}

void ZkServer::Restart() {
  Stop();
  if (!Launch()) ADD_FAILURE() << "ZooKeeper server did not restart; its log:\n" << Tail(dir_ + "/server.log");
}

// One deadline covers all passes. A handle that is only disconnected is waited for and kept even
// on timeout; an expired one is closed and the next pass opens a new session, without the old
// one's ephemeral nodes.
zhandle_t* ZkServer::Client() {
  const auto deadline = steady_clock::now() + kClientLimit;
  while (steady_clock::now() < deadline) {
    if (client_ == nullptr) {
      client_ =
          zookeeper_init2(ConnectString().c_str(), IgnoreEvent, kClientSessionMs, nullptr, nullptr, 0, DropClientLog);
      if (client_ == nullptr) break;
    }
    if (WaitConnected(client_, deadline)) return client_;
    if (is_unrecoverable(client_) == ZINVALIDSTATE) CloseClient();  // expired while the server was away
  }
  ADD_FAILURE() << "no ZooKeeper session to " << ConnectString();
  return nullptr;
}

void ZkServer::CloseClient() {
  if (client_ != nullptr) zookeeper_close(client_);
  client_ = nullptr;
}

namespace {

// The missing parents of `path`, persistent, empty and open to all.
void CreateParents(zhandle_t* zh, const std::string& path) {
  // For "/a/b/c" this creates "/a" and then "/a/b"; the last component is left to the caller. The
  // search starts at 1 to skip the root's slash.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // The result is ignored because an existing parent is the usual case; a parent that is really
    // missing makes the caller's create fail.
    zoo_create(zh, path.substr(0, slash).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT, nullptr, 0);
  }
}

}  // namespace

bool ZkServer::CreateNode(const std::string& path, const std::string& data, bool ephemeral) {
  zhandle_t* zh = Client();
  if (zh == nullptr) return false;
  CreateParents(zh, path);
  const int rc = zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE,
                            ephemeral ? ZOO_EPHEMERAL : ZOO_PERSISTENT, nullptr, 0);
  if (rc != ZOK) ADD_FAILURE() << "create " << path << ": " << zerror(rc);
  return rc == ZOK;
}

bool ZkServer::CreateNodeOnlyFor(const std::string& path, const std::string& data, const std::string& user_password) {
  zhandle_t* zh = Client();
  if (zh == nullptr) return false;
  // Requests of a session are served in order, so the create below runs with the identity.
  int rc = zoo_add_auth(zh, "digest", user_password.data(), static_cast<int>(user_password.size()), nullptr, nullptr);
  if (rc == ZOK) {
    CreateParents(zh, path);
    rc = zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_CREATOR_ALL_ACL, ZOO_PERSISTENT,
                    nullptr, 0);
  }
  if (rc != ZOK) ADD_FAILURE() << "create " << path << " for a digest identity: " << zerror(rc);
  return rc == ZOK;
}

// Deletes depth first, because ZooKeeper refuses to delete a node that has children.
bool ZkServer::DeleteTree(zhandle_t* zh, const std::string& path) {
  String_vector children{};
  int rc = zoo_get_children(zh, path.c_str(), 0, &children);
  if (rc == ZNONODE) return true;
  bool ok = rc == ZOK;
  for (int i = 0; ok && i < children.count; ++i) ok = DeleteTree(zh, path + "/" + children.data[i]);
  if (rc == ZOK) deallocate_String_vector(&children);
  // Version -1 matches any version. A node that vanished since the listing gives ZNONODE and
  // counts as deleted.
  if (ok) rc = zoo_delete(zh, path.c_str(), -1);
  // When a child failed, rc is still ZOK here, so the failure is recorded once, at the node where
  // it happened.
  if (rc != ZOK && rc != ZNONODE) ADD_FAILURE() << "delete " << path << ": " << zerror(rc);
  return ok && (rc == ZOK || rc == ZNONODE);
}

bool ZkServer::DeleteNode(const std::string& path) {
  zhandle_t* zh = Client();
  return zh != nullptr && DeleteTree(zh, path);
}

bool ZkServer::SetData(const std::string& path, const std::string& data) {
  zhandle_t* zh = Client();
  if (zh == nullptr) return false;
  const int rc = zoo_set(zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  if (rc != ZOK) ADD_FAILURE() << "set " << path << ": " << zerror(rc);
  return rc == ZOK;
}

// `id` must carry the session's password as well as its number, since the server checks both
// before it lets another connection take over.
bool ZkServer::ExpireSession(const clientid_t& id) {
  zhandle_t* other =
      zookeeper_init2(ConnectString().c_str(), IgnoreEvent, kClientSessionMs, &id, nullptr, 0, DropClientLog);
  if (other == nullptr) return false;
  const bool connected = WaitConnected(other, steady_clock::now() + kClientLimit);
  zookeeper_close(other);  // closing the borrowed session ends it on the server
  if (!connected) ADD_FAILURE() << "could not take over session " << id.client_id;
  return connected;
}

}  // namespace agent::testing_support
