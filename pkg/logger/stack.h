// Call stacks as text, symbolised through one debug-information state that all threads share.
#pragma once

#include <string>

#include <boost/stacktrace/stacktrace_fwd.hpp>

namespace pkg::logger {

// One line per frame in boost::stacktrace's own layout: " 0# function at file:line".
std::string StackText(const boost::stacktrace::stacktrace& stack);

// Decodes the executable's debug information on a thread of its own (tens of MB, once), so that
// no later entry waits or grows the process for it. Only for a process that does not fork after.
void WarmUpStacks();

}  // namespace pkg::logger
