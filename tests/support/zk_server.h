// A real ZooKeeper server for tests: Debian's server in a child JVM on a free
// loopback port, with its data and configuration in a temp dir of its own.
//
// Start() waits (at most 20 s) until the server answers "srvr" and records a test
// failure when it cannot start; it never returns null. Stop() and Restart() keep
// the port and the data dir, so the nodes come back after a restart.
//
// The server dies with the test program even when the program is killed (it gets
// SIGKILL as its parent-death signal).
//
// Node helpers go through a client session of the fixture's own, opened on first
// use and opened again when it has expired; ephemeral nodes belong to that session.
// Each helper returns true on success and records a test failure otherwise.
#pragma once

#include <sys/types.h>
#include <zookeeper/zookeeper.h>

#include <memory>
#include <string>

namespace agent::testing_support {

class ZkServer {
 public:
  static std::unique_ptr<ZkServer> Start();
  ~ZkServer();  // closes the fixture's session, stops the server, removes the temp dir
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // "127.0.0.1:<port>"
  std::string ConnectString() const;
  int Port() const { return port_; }
  bool Running() const { return pid_ > 0; }

  // SIGTERM, then SIGKILL after 10 s; the child is reaped.
  void Stop();
  // Stop() when running, then start again on the same port and data dir.
  void Restart();

  // Creates `path` (and its missing parents, persistent and empty).
  bool CreateNode(const std::string& path, const std::string& data = "", bool ephemeral = false);
  // Creates `path` (parents as CreateNode) with an ACL that lets only the digest
  // identity "user:password" read or change it; the fixture's session takes that identity.
  bool CreateNodeOnlyFor(const std::string& path, const std::string& data, const std::string& user_password);
  // Deletes `path` and everything under it; a missing node is fine.
  bool DeleteNode(const std::string& path);
  bool SetData(const std::string& path, const std::string& data);
  // Ends the session `id` from another connection: its own handle then finds
  // the session expired when it next talks to the server.
  bool ExpireSession(const clientid_t& id);

 private:
  ZkServer(std::string dir, int port);
  bool Launch();  // spawns the JVM and waits until it serves
  zhandle_t* Client();
  void CloseClient();
  bool DeleteTree(zhandle_t* zh, const std::string& path);

  std::string dir_;
  int port_;
  pid_t pid_ = -1;
  zhandle_t* client_ = nullptr;
};

}  // namespace agent::testing_support
