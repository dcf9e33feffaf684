// Update checks. The checks, their schedule and the questions come with the self-update work;
// until then these entry points do nothing.
#include "host/host.h"

void host::checkOnShow() {}

void host::startUpdateChecks() {}

void host::startManualCheck() {}
