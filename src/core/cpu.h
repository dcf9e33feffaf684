// What the processor offers beyond the instruction set the build targets, for the loops that
// choose a vector version at run time (base64, the JSON reader's string scan).
#pragma once

namespace core {

// True when the processor runs AVX2 code; always false off x86-64.
bool cpuHasAVX2();

}  // namespace core
