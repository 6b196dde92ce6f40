#include "sink/registration.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/file.h"

namespace agent::sink {
namespace {

constexpr int kSessionTimeoutMs = 5000;
constexpr char kChildPrefix[] = "/sink-";

}  // namespace

ZkRegistration::ZkRegistration(std::string connect, std::vector<std::string> dirs, std::string record,
                               LineWriter report)
    : connect_(std::move(connect)),
      dirs_(std::move(dirs)),
      record_(std::move(record)),
      report_(std::move(report)),
      nodes_(dirs_.size()) {
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

ZkRegistration::~ZkRegistration() { Stop(); }

void ZkRegistration::OnEvent(zhandle_t*, int type, int state, const char*, void* self) {
  if (type != ZOO_SESSION_EVENT) return;
  auto* registration = static_cast<ZkRegistration*>(self);
  std::lock_guard lock(registration->mu_);
  registration->pending_state_ = state;
  registration->wake_.notify_all();
}

void ZkRegistration::Run(std::stop_token stop) {
  Connect();
  while (true) {
    int state;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [this] { return pending_state_ != 0; })) return;
      state = std::exchange(pending_state_, 0);
    }
    if (state == ZOO_EXPIRED_SESSION_STATE) {
      report_("zookeeper session expired; registering again");
      Close();
      Connect();
    } else if (state == ZOO_CONNECTED_STATE) {
      RegisterMissing();
    }
  }
}

void ZkRegistration::Connect() {
  {
    std::lock_guard lock(mu_);
    pending_state_ = 0;
    for (std::string& node : nodes_) node.clear();
  }
  handle_ = zookeeper_init(connect_.c_str(), &ZkRegistration::OnEvent, kSessionTimeoutMs, nullptr, this, 0);
  if (handle_ == nullptr) report_(fmt::format("zookeeper {}: cannot open a session: {}", connect_, ErrnoText(errno)));
}

void ZkRegistration::Close() {
  if (handle_ != nullptr) zookeeper_close(handle_);
  handle_ = nullptr;
}

// Creates the node of every directory that has none yet in this session.
void ZkRegistration::RegisterMissing() {
  for (size_t i = 0; i < dirs_.size(); ++i) {
    if (!Nodes()[i].empty() || !EnsureParents(dirs_[i])) continue;
    const std::string prefix = dirs_[i] + kChildPrefix;
    std::vector<char> created(prefix.size() + 16);
    const int rc =
        zoo_create(handle_, prefix.c_str(), record_.data(), static_cast<int>(record_.size()), &ZOO_OPEN_ACL_UNSAFE,
                   ZOO_EPHEMERAL_SEQUENTIAL, created.data(), static_cast<int>(created.size()));
    if (rc != ZOK) {
      report_(fmt::format("zookeeper: create {}: {}", prefix, zerror(rc)));
      continue;
    }
    report_(fmt::format("registered {}", created.data()));
    std::lock_guard lock(mu_);
    nodes_[i] = created.data();
    session_ = *zoo_client_id(handle_);
  }
}

// Creates every missing ancestor of `dir` and `dir` itself as persistent nodes.
bool ZkRegistration::EnsureParents(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string path = dir.substr(0, slash);
    const int rc = zoo_create(handle_, path.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) {
      report_(fmt::format("zookeeper: create {}: {}", path, zerror(rc)));
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

void ZkRegistration::Stop() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
  if (handle_ == nullptr) return;
  if (zoo_state(handle_) == ZOO_CONNECTED_STATE) {
    for (const std::string& node : Nodes()) {
      if (!node.empty()) zoo_delete(handle_, node.c_str(), -1);
    }
  }
  Close();
  std::lock_guard lock(mu_);
  for (std::string& node : nodes_) node.clear();
}

clientid_t ZkRegistration::Session() const {
  std::lock_guard lock(mu_);
  return session_;
}

std::vector<std::string> ZkRegistration::Nodes() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

}  // namespace agent::sink
