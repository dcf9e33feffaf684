// The bridge script (bridge.js), embedded into the binary at build time.
#pragma once

extern const char* const bridgeScript;
