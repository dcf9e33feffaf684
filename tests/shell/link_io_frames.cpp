// The reading and writing both ends of a page's link share, over a real socket pair with a small
// kernel buffer, so that most frames meet a socket that takes only part of them. Free of GLib, GTK
// and WebKit, so it also runs under the sanitizers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "shell/gtk/link_io.h"

namespace {

using shell::frames::Header;
using shell::frames::Inbox;
using shell::frames::Kind;
using shell::frames::Outbox;
using shell::frames::Sent;

struct Frame {
  Kind what;
  uint64_t arg;
  std::string text;
  bool operator==(const Frame&) const = default;
};

// A socket pair whose writing end the kernel lets hold little.
struct Pair {
  core::UniqueFd writer, reader;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    writer.reset(fds[0]);
    reader.reset(fds[1]);
    const int small = 16384;
    ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
};

std::string text(size_t size, size_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

// Reads what the reader end has and collects its whole frames; false once the link ended.
bool collect(int fd, Inbox& in, std::vector<Frame>& got) {
  return shell::frames::serve(fd, in, [&](const Header& h, const char* t) {
    got.push_back({h.what, h.arg, std::string(t, h.length)});
    return true;
  });
}

TEST(LinkFrames, WholeAndInOrderThroughASocketThatTakesPartOfThem) {
  Pair p;
  Outbox out;
  Inbox in;
  std::vector<Frame> want, got;
  const size_t sizes[] = {0, 1, 15, 16, 17, 4096, 70000, 3, 200000, 65536};
  for (size_t i = 0; i < 60; ++i) {
    const Frame f{i % 2 ? Kind::deliver : Kind::post, i, text(sizes[i % std::size(sizes)], i)};
    want.push_back(f);
    // Both ways a frame goes in: straight from its text, and written in place behind the rest.
    if (i % 3 == 0) {
      ASSERT_TRUE(out.add(f.what, f.arg, [&](std::string& s) { s += f.text; }));
      ASSERT_NE(out.drain(p.writer.get()), Sent::failed);
    } else {
      const Header h{f.what, static_cast<uint32_t>(f.text.size()), f.arg};
      ASSERT_NE(out.send(p.writer.get(), h, f.text.data()), Sent::failed);
    }
    ASSERT_TRUE(collect(p.reader.get(), in, got));
  }
  for (int rounds = 0; !out.idle() && rounds < 100000; ++rounds) {
    ASSERT_NE(out.drain(p.writer.get()), Sent::failed);
    ASSERT_TRUE(collect(p.reader.get(), in, got));
  }
  ASSERT_TRUE(out.idle());
  ASSERT_TRUE(collect(p.reader.get(), in, got));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "frame " << i;
}

// A link whose socket stays full, with a reader that takes as much as is written: what was written
// must not stay behind what waits.
TEST(LinkFrames, WhatWasWrittenIsDroppedUnderSteadyLoad) {
  Pair p;
  Outbox out;
  const std::string chunk = text(65536, 1);
  const Header h{Kind::deliver, static_cast<uint32_t>(chunk.size()), 0};
  const size_t frameSize = sizeof h + chunk.size();
  // A backlog of a few frames first.
  for (int i = 0; i < 4; ++i) ASSERT_NE(out.send(p.writer.get(), h, chunk.data()), Sent::failed);
  size_t most = 0;
  std::string buf(frameSize, '\0');
  for (int frames = 0; frames < 400; ++frames) {
    ASSERT_NE(out.send(p.writer.get(), h, chunk.data()), Sent::failed);
    most = std::max(most, out.held());
    // The reader takes one frame's bytes for each frame written, so the backlog stays as it is.
    for (size_t want = frameSize; want > 0;) {
      const ssize_t n = ::recv(p.reader.get(), buf.data(), want, MSG_DONTWAIT);
      if (n > 0) {
        want -= static_cast<size_t>(n);
        continue;
      }
      ASSERT_FALSE(out.idle()) << "the backlog ran out";
      ASSERT_NE(out.drain(p.writer.get()), Sent::failed);
    }
  }
  EXPECT_FALSE(out.idle()) << "the socket was full all along";
  // 400 frames of 64 KiB went through; of them, no more than 1 MiB and the backlog was kept.
  EXPECT_LT(most, size_t{2} << 20) << "held at most " << most << " bytes";
}

TEST(LinkFrames, TheEndsOfALink) {
  // A frame longer than its reader takes ends it (the UI process takes no page message longer
  // than maxPostLength); so does a frame its taker refuses, and nothing after it is handed on.
  for (uint32_t limit : {shell::frames::maxLength, shell::frames::maxPostLength}) {
    Pair p;
    Inbox in(limit);
    std::vector<Frame> got;
    const Header tooLong{Kind::post, limit + 1, 1};
    ASSERT_EQ(::send(p.writer.get(), &tooLong, sizeof tooLong, 0), static_cast<ssize_t>(sizeof tooLong));
    EXPECT_FALSE(collect(p.reader.get(), in, got)) << limit;
    EXPECT_TRUE(got.empty());
  }
  {
    Pair p;
    Outbox out;
    Inbox in;
    for (uint64_t arg : {1, 2, 3}) ASSERT_EQ(out.send(p.writer.get(), Header{Kind::post, 0, arg}, nullptr), Sent::all);
    std::vector<uint64_t> taken;
    EXPECT_FALSE(shell::frames::serve(p.reader.get(), in, [&](const Header& h, const char*) {
      taken.push_back(h.arg);
      return h.arg != 2;
    }));
    EXPECT_EQ(taken, (std::vector<uint64_t>{1, 2}));
  }
  // The peer's end of the stream ends it; a write to a peer that is gone fails, and keeps nothing.
  {
    Pair p;
    Outbox out;
    Inbox in;
    std::vector<Frame> got;
    const std::string t = text(100000, 2);
    EXPECT_EQ(out.send(p.writer.get(), Header{Kind::deliver, static_cast<uint32_t>(t.size()), 0}, t.data()),
              Sent::waiting);
    EXPECT_TRUE(collect(p.reader.get(), in, got)) << "nothing is wrong while the peer is there";
    p.reader.reset();
    EXPECT_EQ(out.drain(p.writer.get()), Sent::failed);
    EXPECT_TRUE(out.idle());
    EXPECT_EQ(out.held(), 0u);
    EXPECT_EQ(out.send(p.writer.get(), Header{Kind::sync, 0, 0}, nullptr), Sent::failed);
    EXPECT_TRUE(out.idle());
    Pair q;
    q.writer.reset();
    EXPECT_FALSE(collect(q.reader.get(), in, got));
  }
}

// A frame longer than a frame may be is refused where it is written, whether it would go at once
// or wait behind others, and nothing of it is kept; a post longer than the UI process takes is
// refused as it is added.
TEST(LinkFrames, AFrameTooLongIsRefusedNotDropped) {
  Pair p;
  Outbox out;
  const char text[1] = {'x'};
  EXPECT_EQ(out.send(p.writer.get(), Header{Kind::deliver, shell::frames::maxLength + 1, 0}, text), Sent::refused);
  EXPECT_TRUE(out.idle());
  const std::string big = ::text(200000, 5);
  ASSERT_EQ(out.send(p.writer.get(), Header{Kind::deliver, static_cast<uint32_t>(big.size()), 0}, big.data()),
            Sent::waiting);
  const size_t held = out.held();
  EXPECT_EQ(out.send(p.writer.get(), Header{Kind::deliver, shell::frames::maxLength + 1, 0}, text), Sent::refused);
  EXPECT_EQ(out.held(), held);
  EXPECT_FALSE(out.add(
      Kind::post, 1, [](std::string& s) { s.append(shell::frames::maxPostLength + 1, 'x'); },
      shell::frames::maxPostLength));
  EXPECT_EQ(out.held(), held) << "nothing of a refused post is kept";
}

// After a burst the buffers of a link give back what they grew to: the outbox once everything it
// held is written, the inbox once the long frames it read are taken.
TEST(LinkFrames, ABurstsBuffersAreGivenBack) {
  Pair p;
  Outbox out;
  Inbox in;
  const std::string chunk = text(65536, 6), small = text(100, 7);
  const Header h{Kind::deliver, static_cast<uint32_t>(chunk.size()), 0};
  // Nobody reads: the frames pile up in the outbox.
  for (int i = 0; i < 100; ++i) ASSERT_NE(out.send(p.writer.get(), h, chunk.data()), Sent::failed);
  EXPECT_GT(out.capacity(), size_t{4} << 20);
  std::vector<Frame> got;
  for (int rounds = 0; !out.idle() && rounds < 100000; ++rounds) {
    ASSERT_TRUE(collect(p.reader.get(), in, got));
    ASSERT_NE(out.drain(p.writer.get()), Sent::failed);
  }
  ASSERT_TRUE(out.idle());
  EXPECT_LE(out.capacity(), shell::frames::keptCapacity);
  // One long frame, then a short one.
  const std::string longText = text(size_t{6} << 20, 8);
  ASSERT_NE(out.send(p.writer.get(), Header{Kind::deliver, static_cast<uint32_t>(longText.size()), 1}, longText.data()),
            Sent::failed);
  for (int rounds = 0; (!out.idle() || got.size() < 101) && rounds < 100000; ++rounds) {
    ASSERT_TRUE(collect(p.reader.get(), in, got));
    ASSERT_NE(out.drain(p.writer.get()), Sent::failed);
  }
  ASSERT_EQ(got.size(), 101u);
  EXPECT_TRUE(got.back().text == longText);
  ASSERT_EQ(out.send(p.writer.get(), Header{Kind::deliver, static_cast<uint32_t>(small.size()), 2}, small.data()),
            Sent::all);
  ASSERT_TRUE(collect(p.reader.get(), in, got));
  ASSERT_EQ(got.size(), 102u);
  EXPECT_TRUE(got.back().text == small);
  EXPECT_LE(in.capacity(), shell::frames::keptCapacity);
  EXPECT_LE(out.capacity(), shell::frames::keptCapacity);
}

// A handler that runs a main loop of its own (a modal dialog) may see the link read on while it
// still holds the text it was given: that text stays where it is and as it was.
TEST(LinkFrames, ATextHeldByItsHandlerOutlivesAReadMeanwhile) {
  Pair p;
  Outbox out;
  Inbox in;
  const std::string first = text(3000, 3), later = text(200000, 4);
  ASSERT_EQ(out.send(p.writer.get(), Header{Kind::post, static_cast<uint32_t>(first.size()), 1}, first.data()),
            Sent::all);
  std::vector<Frame> nested;
  bool same = false;
  ASSERT_TRUE(shell::frames::serve(p.reader.get(), in, [&](const Header& h, const char* t) {
    if (h.arg != 1) return true;
    // The next frame is read, and taken, while this one is handled.
    out.send(p.writer.get(), Header{Kind::deliver, static_cast<uint32_t>(later.size()), 2}, later.data());
    for (int rounds = 0; nested.empty() && rounds < 100000; ++rounds) {
      if (!collect(p.reader.get(), in, nested)) return false;
      if (out.drain(p.writer.get()) == Sent::failed) return false;
    }
    same = std::string(t, h.length) == first;
    return true;
  }));
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_TRUE(nested[0].text == later);
  EXPECT_TRUE(same) << "the text held while the link was read on changed";
}

}  // namespace
