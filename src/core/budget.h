// The process-wide budget of descriptors that pages can make the host hold open: the temporary
// files of unfinished transfers, tunnel listeners and tunnel connections. It stays well inside the
// process's descriptor limit, so that however much a page asks for, the web engine and the host
// always have descriptors left.
#pragma once

#include <sys/resource.h>
#include <cstddef>

#include "core/error.h"

namespace core {

// Places in the budget, given back when the token is released or destroyed. Move-only; a default
// token holds no place.
class BudgetToken {
 public:
  BudgetToken() = default;
  BudgetToken(BudgetToken&& o) noexcept : held_(o.held_) { o.held_ = 0; }
  BudgetToken& operator=(BudgetToken&& o) noexcept;
  BudgetToken(const BudgetToken&) = delete;
  BudgetToken& operator=(const BudgetToken&) = delete;
  ~BudgetToken() { release(); }

  explicit operator bool() const { return held_ != 0; }
  void release();

 private:
  friend Result<BudgetToken> takeDescriptors(size_t n);
  size_t held_ = 0;
};

// Takes n places, one for each descriptor held on a page's behalf, all or none; fails with
// "demasiados archivos y conexiones abiertos" when fewer are left. Any thread.
Result<BudgetToken> takeDescriptors(size_t n = 1);

// Descriptors kept out of the budget under a high limit, for the host and its libraries.
inline constexpr rlim_t reservedDescriptors = 3072;
// The most places the budget has, however high the limit.
inline constexpr rlim_t maxDescriptorBudget = 32768;

// The places in the budget, fixed by the soft descriptor limit in force when the budget is first
// used: a quarter of it or all but reservedDescriptors, whichever is more, at most
// maxDescriptorBudget. Start-up raises the limit to the hard one before anything takes a place.
size_t descriptorBudget();
// The places taken now.
size_t descriptorsTaken();
// The budget for a soft descriptor limit.
size_t descriptorBudgetFor(rlim_t softLimit);

}  // namespace core
