// The delivery road (docs/architecture.md), page to host, step 3, on the link reader: the one
// thread of the shell that reads every page's link (one epoll set of them all, for the life of
// the process), off the GLib main loop. Each pass over a readable link hands every whole frame to
// the judging (link_judging.cpp), which takes what the host handles on this thread at once, and
// leaves the rest for the main thread (link_handoff.cpp), in the order read.
#include <sys/epoll.h>

#include <map>
#include <thread>

#include "shell/desk.h"
#include "shell/gtk/link.h"

namespace shell {
namespace {

using frames::Header;

class Reader {
 public:
  static Reader& get() {
    static Reader* r = new Reader;
    return *r;
  }

  void watch(const std::shared_ptr<Link>& l) {
    std::lock_guard lock(mu_);
    held_[l.get()] = l;
    {
      std::lock_guard reads(l->readMu);
      l->ep = ep_.get();
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = l.get();
    ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, l->fd.get(), &e);
  }

 private:
  Reader() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    epoll_event events[64];
    std::vector<Read> got;
    for (;;) {
      const int n = ::epoll_wait(ep_.get(), events, 64, -1);
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<Link> l;
        {
          std::lock_guard lock(mu_);
          if (auto it = held_.find(static_cast<Link*>(events[i].data.ptr)); it != held_.end()) l = it->second;
        }
        if (!l) continue;
        // A long text left for the main thread holds its buffer, so the next read goes into a fresh
        // one.
        const bool open = frames::serve(l->fd.get(), l->in,
                                        [&](const Header& h, const char* text) { return take(*l, h, text, got); });
        // What the host held back of the frames just taken goes on before anything reaches the main
        // thread.
        goOnLinkMessage(l->id, nullptr);
        if (!open) got.push_back(Read{Read::ended, nullptr, nullptr, 0});
        forMain(l, got, open);
        if (!open) {
          std::lock_guard lock(mu_);
          ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, l->fd.get(), nullptr);
          held_.erase(l.get());
        }
      }
    }
  }

  const core::UniqueFd ep_;
  std::mutex mu_;
  std::map<Link*, std::shared_ptr<Link>> held_;
};

}  // namespace

void readLink(const std::shared_ptr<Link>& l) { Reader::get().watch(l); }

}  // namespace shell
