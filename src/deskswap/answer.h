// The new version's answer to the swap that started it: a socket the swap hands down (its number
// in ULVO_DESK_SWAP_FD), on which the new version says once that it is up, or that another
// instance already runs. Nothing else tells the swap either.
#pragma once

#include <string_view>

namespace deskswap {

// The environment variable naming the descriptor in the new version.
inline constexpr const char* answerVariable = "ULVO_DESK_SWAP_FD";

enum class Answer {
  up,           // the previous bundle is gone: this version is the one to keep
  alreadyOpen,  // another instance holds the instance lock
};

// The line an answer is sent as ("up\n", "open\n"), and the answer a line is.
std::string_view answerLine(Answer a);
bool readAnswer(std::string_view line, Answer& a);

// Takes over the descriptor a swap handed this process, if any, and removes the variable, so that
// no program this process starts finds either. At start, before any other thread.
void takeSwapChannel();
// True when a swap started this process and has not been answered yet.
bool startedBySwap();
// Tells the swap that started this process, and closes the channel; only the first answer counts,
// and without a swap nothing happens. Any thread.
void tellSwap(Answer a);

}  // namespace deskswap
