// Call stacks as text: function names from the symbol tables, file and line resolved offline.
#pragma once

#include <string>

#include <boost/stacktrace/stacktrace_fwd.hpp>

namespace pkg::logger {

// One line per frame: " 0# function+0x1a in module [0x55d0c3a1b234 / offset 0x1b234]". The offset
// is the address as the module's own file numbers it (ASLR undone): scripts/symbolize.py turns it
// into file:line with addr2line. "??" stands for a function no symbol table names; a frame outside
// every module reads " 0# ?? [0x1000]".
std::string StackText(const boost::stacktrace::stacktrace& stack);

// The executable's GNU build id in hex, "" when it was linked without one. It tells which build a
// logged stack's offsets belong to.
const std::string& BuildId();

}  // namespace pkg::logger
