// The descriptor budget: one atomic count against a size fixed at first use.
#include "core/budget.h"

#include <algorithm>
#include <atomic>

namespace core {
namespace {

std::atomic<size_t> taken{0};

}  // namespace

size_t descriptorBudgetFor(rlim_t softLimit) {
  // Under a low limit a quarter, which leaves three quarters to the host and its libraries; under
  // a high one everything but a fixed reserve, since what they use does not grow with the limit
  // (the web engines are processes of their own) and a tunnel connection costs no thread. The
  // ceiling keeps what pages can make the host hold (each connection has its socket's buffers in
  // the kernel) well inside what one machine gives.
  const rlim_t rest = softLimit > reservedDescriptors ? softLimit - reservedDescriptors : 0;
  return static_cast<size_t>(std::min<rlim_t>(std::max<rlim_t>(softLimit / 4, rest), maxDescriptorBudget));
}

size_t descriptorBudget() {
  static const size_t size = [] {
    rlimit l{};
    return getrlimit(RLIMIT_NOFILE, &l) == 0 ? descriptorBudgetFor(l.rlim_cur) : descriptorBudgetFor(1024);
  }();
  return size;
}

size_t descriptorsTaken() { return taken.load(); }

Result<BudgetToken> takeDescriptors(size_t n) {
  const size_t size = descriptorBudget();
  size_t now = taken.load();
  do {
    if (n > size - std::min(now, size)) return fail("demasiados archivos y conexiones abiertos");
  } while (!taken.compare_exchange_weak(now, now + n));
  BudgetToken t;
  t.held_ = n;
  return t;
}

void BudgetToken::release() {
  if (held_ != 0) taken.fetch_sub(held_);
  held_ = 0;
}

BudgetToken& BudgetToken::operator=(BudgetToken&& o) noexcept {
  if (this != &o) {
    release();
    held_ = o.held_;
    o.held_ = 0;
  }
  return *this;
}

}  // namespace core
