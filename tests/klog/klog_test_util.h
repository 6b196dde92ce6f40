// Helpers shared by the kernel-log tests: rule replies, file writes into a temp
// tree, and a bounded wait for what a real thread does.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/kestrel3.pb.h"
#include "support/eventually.h"

namespace agent::klog::testing_util {

using testing_support::Eventually;

struct Rule {
  std::string name;
  std::string short_name;
};

inline kestrel3::KernelLogConfResponse Reply(const std::vector<Rule>& rules, const std::string& session = "s1") {
  kestrel3::KernelLogConfResponse reply;
  reply.set_sessionid(session);
  int64_t id = 1;
  for (const Rule& rule : rules) {
    auto* conf = reply.add_klogconfs();
    conf->set_id(id++);
    conf->set_name(rule.name);
    conf->set_content("about " + rule.short_name);
    conf->set_modifytime(1700000000);
    conf->set_shortname(rule.short_name);
  }
  return reply;
}

inline void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

inline void Replace(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A syslog line as the kernel writes it.
inline std::string KernelLine(const std::string& message, const std::string& time = "04:05:06") {
  return "Mar 17 " + time + " host1 kernel: [12345.678901] " + message;
}

}  // namespace agent::klog::testing_util
