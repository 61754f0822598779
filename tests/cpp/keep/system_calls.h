// The keep's system calls as this test binary sees them (extra.cmake wraps
// them at link time): counted, and refused one at a time on request, with
// the error the kernel gives when it refuses.
#pragma once

namespace keep_test {

enum class Call { kMmap, kMunmap, kMremap, kMadvise };

// Calls of `call` made since the last reset_calls(); and of munmap, those of
// blocks (not of table leaves, which threads racing to map one give back).
long calls(Call call);
long block_unmaps();
void reset_calls();

// The nth call (1 is the next) of any of the four, counted together, fails
// with ENOMEM; 0 refuses none from now on. refused(): whether the last nth
// asked for was refused.
void refuse_nth_call(long nth);
bool refused();

// While on, mremap refuses (EFAULT) every range that is not within one
// mapping of /proc/self/maps, as kernels that move one mapping per call do.
void refuse_spanning_moves(bool on);
long spanning_moves_refused();

}  // namespace keep_test
