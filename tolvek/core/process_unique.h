// One object per process, however many loaded modules carry the code that
// defines it, whatever the compiler.
//
//   struct Keep { ... };                       // valid as all-zero bytes
//   TOLVEK_PROCESS_UNIQUE(Keep, tolvek_keep_v1, 64);
//   ... tolvek_keep_v1.field ...
//
// defines `tolvek_keep_v1`, of type Keep, as a symbol of the kind the dynamic
// loader binds to one definition process-wide (STB_GNU_UNIQUE), even between
// modules loaded privately (RTLD_LOCAL), as the interpreter loads extension
// modules. gcc gives that kind to the statics of inline functions and to
// inline variables, clang gives them plain weak symbols, one per module: so
// the object is emitted here by hand, zero-filled, in a section group of its
// own name that the linker folds to one per module.
//
// The rules of such an object:
// - No constructor runs: all-zero bytes must be a valid value of the type,
//   and nothing destroys it (its destructor must be trivial). A type that
//   needs constructing can be held in a ForkSafeStatic<T>
//   (fork_safe_mutex.h), which is valid all-zero and makes T on first use.
// - `bytes` is sizeof(type) written as a decimal literal (the assembler
//   reads it); the build fails when they differ.
// - Every module built from any version of this code shares it, so the name
//   carries a layout version: change the version with any change to the
//   layout of the type or of anything the process reaches through it. Two
//   builds then never share a mismatched layout.
// - A module must see the declaration with default visibility (the macro
//   gives it): never build it with hidden visibility forced on this header.
// - A program's own executable exports none of its symbols unless told to, so
//   a copy linked into the program itself would keep an object of its own
//   beside the one the loaded modules share: the library's CMake targets and
//   vinlo.pc link programs with --export-dynamic-symbol for each such object
//   (TOLVEK_PROCESS_OBJECTS in CMakeLists.txt, which lists every name).
#pragma once

#include <type_traits>

#define TOLVEK_PROCESS_UNIQUE(type, name, bytes)                                                        \
  extern "C" __attribute__((visibility("default"))) type name;                                          \
  static_assert(sizeof(type) == (bytes), #name ": its size is not " #bytes " bytes (and its layout "    \
                                                 "version must change with its layout)");               \
  static_assert(alignof(type) <= 64, #name ": aligned past 64 bytes");                                  \
  static_assert(std::is_trivially_destructible_v<type>, #name ": nothing destroys it");                 \
  __asm__(".pushsection .bss." #name ",\"awG\",@nobits," #name ",comdat\n"                              \
          ".weak " #name "\n"                                                                           \
          ".type " #name ", @gnu_unique_object\n"                                                       \
          ".p2align 6\n"                                                                                \
          ".size " #name ", " #bytes "\n" #name ":\n"                                                   \
          ".zero " #bytes "\n"                                                                          \
          ".popsection\n")
