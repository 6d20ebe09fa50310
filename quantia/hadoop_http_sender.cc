#include "quantia/hadoop_http_sender.h"

#include <atomic>

namespace quantia {

namespace {
std::atomic<bool> g_created{false};
}

CHadoopHttpSender& CHadoopHttpSender::Instance() {
  static CHadoopHttpSender sender;
  g_created.store(true, std::memory_order_release);
  return sender;
}

bool CHadoopHttpSender::Exists() { return g_created.load(std::memory_order_acquire); }

int CHadoopHttpSender::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  running_ = true;
  return 1;
}

void CHadoopHttpSender::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  running_ = false;
  url_.clear();
}

bool CHadoopHttpSender::SetURL(const std::string& url) {
  if (url.size() >= kUrlSize) return false;
  std::lock_guard<std::mutex> lk(mu_);
  url_ = url;
  return true;
}

std::string CHadoopHttpSender::URL() const {
  std::lock_guard<std::mutex> lk(mu_);
  return url_;
}

bool CHadoopHttpSender::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

}  // namespace quantia
