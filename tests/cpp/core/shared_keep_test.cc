// The allocator's keep across copies of its code: this program's own and those
// of the two core_registry_<side> shared objects of extra.cmake, built
// separately, each loaded privately as the interpreter loads extension
// modules, or with RTLD_DEEPBIND, which binds a module to its own symbols
// first. One keep for all: a block any copy maps, any other releases, keeps
// and hands out again, and the bound holds for them together.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child_process.h"
#include "testing/sanitizer.h"
#include "tolvek/core/block_keep.h"
#include "tolvek/core/process_state.h"
#include "tolvek/core/vector_alloc.h"

namespace {

using AllocFn = void* (*)(uint64_t);
using FreeFn = void (*)(void*);

struct Copy {
  AllocFn alloc = nullptr;
  FreeFn free = nullptr;
};

Copy load(const char* path, int flags, const char* alloc, const char* release) {
  Copy copy;
  void* module = dlopen(path, RTLD_NOW | flags);
  if (module == nullptr) return copy;
  copy.alloc = reinterpret_cast<AllocFn>(dlsym(module, alloc));
  copy.free = reinterpret_cast<FreeFn>(dlsym(module, release));
  return copy;
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

// In a process of its own: the copies of this program, of a (private) and
// of b (loaded as `b_flags` says) take each other's blocks. 0, or the check
// that failed.
int blocks_cross(int b_flags) {
  const Copy program{tolvek_malloc, tolvek_free};
  const Copy a = load(CORE_REGISTRY_A, RTLD_LOCAL, "registry_alloc_a", "registry_free_a");
  const Copy b = load(CORE_REGISTRY_B, b_flags, "registry_alloc_b", "registry_free_b");
  if (!(a.alloc && a.free && b.alloc && b.free)) return 1;
  tolvek_testing_give_back_kept_blocks();
  const Copy copies[] = {program, a, b};
  // Mapped by one, released by the next, found again by the third.
  for (int i = 0; i < 3; ++i) {
    const Copy& maps = copies[i];
    const Copy& releases = copies[(i + 1) % 3];
    const Copy& finds = copies[(i + 2) % 3];
    for (uint64_t bytes : {8 * kMiB, 192 * (kMiB >> 10)}) {  // sizes of their class
      void* block = maps.alloc(bytes);
      if (block == nullptr) return 2;
      std::memset(block, 1, bytes);
      releases.free(block);
      if (tolvek_kept_bytes() != bytes) return 3;  // whole pages, both
      void* again = finds.alloc(bytes);
      if (again != block) return 4;
      maps.free(again);
      tolvek_testing_give_back_kept_blocks();
    }
  }
  // Blocks of 33 MiB and more released one at a time by the copies in turn,
  // each held alone: what all three keep is the floor of the bound, not the
  // floor each.
  for (int i = 0; i < 12; ++i) {
    void* block = copies[i % 3].alloc(33 * kMiB + static_cast<uint64_t>(i) * 17 * kMiB);
    if (block == nullptr) return 5;
    copies[(i + 1) % 3].free(block);
  }
  return tolvek_kept_bytes() <= tolvek_keep::kKeepFloor ? 0 : 6;
}

TEST(CoreSharedKeep, OneKeepForEveryCopyHoweverLoaded) {
  const auto results = testing_support::run_in_children<int>({
      [] { return blocks_cross(RTLD_LOCAL); },
      [] { return blocks_cross(RTLD_LOCAL | RTLD_DEEPBIND); },
  });
  EXPECT_EQ(results[0], std::optional<int>(0)) << "loaded privately";
  // The sanitizers' runtime refuses RTLD_DEEPBIND: it would bind the module
  // past its interceptors.
  if (!testing_support::kAddressSanitizer) {
    EXPECT_EQ(results[1], std::optional<int>(0)) << "loaded with RTLD_DEEPBIND";
  }
}

// A copy that reads the state otherwise keeps its blocks in a keep of its
// own: it neither takes this program's kept blocks nor reads them through its
// table. One of another layout (a build whose table has an entry for each
// 64 KiB), and ones that differ from this program only in the keep's rules,
// in the fork list's and registry's rules, or in the state's sources.
TEST(CoreSharedKeep, ACopyThatReadsTheStateOtherwiseKeepsItsOwn) {
  struct Case {
    const char* what;
    const char* path;
    const char* alloc;
    const char* release;
  };
  const Case cases[] = {
      {"another layout", CORE_REGISTRY_C, "registry_alloc_c", "registry_free_c"},
      {"other rules of the keep", CORE_REGISTRY_D, "registry_alloc_d", "registry_free_d"},
      {"other rules of the fork list and registry", CORE_REGISTRY_E, "registry_alloc_e", "registry_free_e"},
      {"other sources of the state", CORE_REGISTRY_F, "registry_alloc_f", "registry_free_f"},
  };
  for (const Case& c : cases) {
    const auto results = testing_support::run_in_children<int>({[&c] {
      const Copy other = load(c.path, RTLD_LOCAL, c.alloc, c.release);
      if (!(other.alloc && other.free)) return 1;
      tolvek_testing_give_back_kept_blocks();
      void* mine = tolvek_malloc(8 * kMiB);
      tolvek_free(mine);
      void* its = other.alloc(8 * kMiB);
      if (its == nullptr || its == mine) return 2;
      std::memset(its, 1, 8 * kMiB);
      other.free(its);
      if (tolvek_kept_bytes() != 8 * kMiB) return 3;  // this program's keep alone
      void* again = tolvek_malloc(8 * kMiB);
      if (again != mine) return 4;
      tolvek_free(again);
      return other.alloc(8 * kMiB) == its ? 0 : 5;  // its own keep kept its block
    }});
    EXPECT_EQ(results[0], std::optional<int>(0)) << c.what;
  }
}

// What the notes of a loaded object whose path ends with `name` say: whether
// one lies beyond the segment that maps its first page, where the linker puts
// them, and the anchor they designate.
struct Noted {
  bool moved = false;
  const void* anchor = nullptr;
};

Noted noted(std::string_view name) {
  struct Look {
    std::string_view name;
    Noted noted;
  } look{name, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* l = static_cast<Look*>(data);
        if (!std::string_view(info->dlpi_name).ends_with(l->name)) return 0;
        ElfW(Addr) first_end = 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& seg = info->dlpi_phdr[i];
          if (seg.p_type == PT_LOAD && seg.p_offset == 0) first_end = seg.p_vaddr + seg.p_memsz;
        }
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& seg = info->dlpi_phdr[i];
          if (seg.p_type == PT_NOTE && seg.p_vaddr >= first_end) l->noted.moved = true;
        }
        l->noted.anchor = tolvek::detail::noted_anchor(info);
        return 1;
      },
      &look);
  return look.noted;
}

// A copy whose object a tool rewrote after the link (patchelf giving it a run
// path, as auditwheel does to a wheel's modules, moves its notes to a segment
// of their own): its note still designates its own anchor, and it shares the
// keep.
TEST(CoreSharedKeep, ACopyWhoseNotesWereMovedSharesIt) {
  ASSERT_STRNE(CORE_REGISTRY_MOVED, "") << "patchelf was not found when the tests were configured";
  const auto results = testing_support::run_in_children<int>({[] {
    void* module = dlopen(CORE_REGISTRY_MOVED, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return 1;
    const auto its_anchor = reinterpret_cast<const void* (*)()>(dlsym(module, "registry_anchor_b"));
    const Copy moved{reinterpret_cast<AllocFn>(dlsym(module, "registry_alloc_b")),
                     reinterpret_cast<FreeFn>(dlsym(module, "registry_free_b"))};
    if (!(its_anchor && moved.alloc && moved.free)) return 1;
    const char* name = std::strrchr(CORE_REGISTRY_MOVED, '/');
    const Noted note = noted(name != nullptr ? name : CORE_REGISTRY_MOVED);
    if (!note.moved) return 2;
    if (note.anchor != its_anchor()) return 3;
    tolvek_testing_give_back_kept_blocks();
    void* block = moved.alloc(8 * kMiB);
    if (block == nullptr) return 4;
    std::memset(block, 1, 8 * kMiB);
    tolvek_free(block);
    if (tolvek_kept_bytes() != 8 * kMiB) return 5;
    void* again = moved.alloc(8 * kMiB);
    if (again != block) return 6;
    moved.free(again);
    return tolvek_kept_bytes() == 8 * kMiB ? 0 : 7;
  }});
  EXPECT_EQ(results[0], std::optional<int>(0));
}

// A program that a tool rewrote after the link (patchelf, as Nix and conda
// rewrite programs: a run path longer than the room for it, one more needed
// library), built position-dependent, where a segment then comes in front of
// its ELF header, and position-independent: its data stays untouched, it and
// a plugin share one state, blocks cross both ways, and forks beside both
// copies' threads end (tests/cpp/core/probes/rewritten_program.cc).
TEST(CoreSharedKeep, ARewrittenProgramSharesWithItsPlugin) {
  const std::string programs = CORE_REWRITTEN_PROGRAMS;
  ASSERT_NE(programs, "") << "patchelf was not found when the tests were configured";
  // A library that a tool adds to a program is loaded ahead of the sanitizer's
  // runtime, which would refuse to start.
  if (testing_support::kAddressSanitizer) {
    const char* options = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0").c_str(), 1);
  }
  int seen = 0;
  for (size_t from = 0; from <= programs.size();) {
    const size_t end = std::min(programs.find(',', from), programs.size());
    const std::string program = programs.substr(from, end - from);
    from = end + 1;
    const std::string how = program.ends_with("_rpath") ? "rpath" : "needed";
    const int status = testing_support::run_program({program, CORE_REGISTRY_B, how}, std::chrono::seconds(120));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << program << ": wait status " << status
        << " (exit 2/7: its data written, 3: not rewritten, 4: no plugin, 5: two states, 6: a block did not "
           "cross, 8: a fork's child hung; -1: it hung)";
    ++seen;
  }
  EXPECT_EQ(seen, 4);
}

// A note that designates what is not a writable anchor of its object (a decoy
// with an anchor's look in memory made read-only after relocation, or a place
// outside every segment of the object) is never read or written through: the
// module loads alone in a program without the library, keeps a state of its
// own and leaves the decoy as it was.
TEST(CoreSharedKeep, ANoteThatDesignatesNoAnchorIsNeverWrittenThrough) {
  const std::pair<const char*, const char*> modules[] = {{CORE_REGISTRY_G, "g"}, {CORE_REGISTRY_H, "h"}};
  for (const auto& [path, side] : modules) {
    const int status = testing_support::run_program({CORE_HOST_PROBE, "decoy", path, side}, std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << side << ": wait status " << status << " (a signal: a read or write outside the object's writable data; "
        << "exit 2: the decoy changed)";
  }
}

}  // namespace
