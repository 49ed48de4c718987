// Names of this program's own code from its symbol table, local symbols included (a function of
// an anonymous namespace has no other name that a test can see).
#pragma once

#include <string>

namespace velqor::testing {

// A function of this program, as its symbol table has it.
struct CodeName {
  std::string file;      // the source file that defined it ("runtime.cpp"); "" when not known
  std::string function;  // its demangled name
};

// The function of this program whose code holds `code`; empty names when there is none (the
// code of a shared library, a program without a symbol table).
CodeName code_name(const void* code);

// Whether `code` is code of this program (the library is linked into it), not of a shared
// library.
bool in_this_program(const void* code);

// The same for a data object of this program (a static variable): the one whose storage holds
// `data`.
CodeName data_name(const void* data);

}  // namespace velqor::testing
