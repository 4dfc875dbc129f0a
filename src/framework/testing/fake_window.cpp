/*
 * Keeps at most one failure text per window operation, under faults_mu_; refusal() answers a copy,
 * so a later change cannot touch it, and nullopt means no failure is set.
 */
#include "framework/testing/fake_window.h"

namespace quillorin::framework::testing {

void FakeWindow::fail_for_testing(WindowOp op, std::optional<std::string> text) {
  std::lock_guard lock(faults_mu_);
  if (text) {
    failures_[op] = std::move(*text);
  } else {
    failures_.erase(op);
  }
}

std::optional<std::string> FakeWindow::refusal(WindowOp op) const {
  std::lock_guard lock(faults_mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillorin::framework::testing
