// The descriptor budget: one atomic count against a size fixed at first use.
#include "core/budget.h"

#include <algorithm>
#include <atomic>

namespace core {
namespace {

std::atomic<size_t> taken{0};

}  // namespace

size_t descriptorBudgetFor(rlim_t softLimit) {
  // A quarter leaves three quarters to the web engine, the host and the libraries; a few
  // hundred places are far more than any real console needs, and each tunnel connection also
  // costs two threads, so the budget stays small however high the limit is.
  return static_cast<size_t>(std::min<rlim_t>(softLimit / 4, 1024));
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
