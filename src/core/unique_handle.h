// Owned handles of the C library, beside UniqueFd for descriptors: a directory stream, a stdio
// stream, a buffer from malloc, each closed or freed once, by its one owner, on every way out.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

namespace core {

// The owner of a T* that `close` ends; empty holds nothing. What `close` reports is of no use to
// an owner that only reads.
template <class T, auto close>
struct CloseWith {
  void operator()(T* p) const { (void)close(p); }
};
template <class T, auto close>
using UniqueHandle = std::unique_ptr<T, CloseWith<T, close>>;

using UniqueDir = UniqueHandle<DIR, ::closedir>;
using UniqueFile = UniqueHandle<FILE, ::fclose>;

// A NUL-terminated text in a buffer from malloc (the shell takes deliveries over in that form).
using UniqueText = UniqueHandle<char, ::free>;

}  // namespace core
