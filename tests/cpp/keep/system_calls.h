// The keep's system calls as this test binary sees them (extra.cmake wraps
// them at link time): counted, and refused one at a time on request, with
// the error the kernel gives when it refuses; and its reads of the clock,
// told apart by whether the reading thread holds a lock.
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

// Every mmap of more than `bytes` fails with ENOMEM, as the system refuses a
// request past what it will commit; 0 refuses none.
void refuse_maps_over(unsigned long bytes);

// While on, mremap refuses (EFAULT) every range that is not within one
// mapping of /proc/self/maps, as kernels that move one mapping per call do.
void refuse_spanning_moves(bool on);
long spanning_moves_refused();

// Reads of the clock since the last reset_clock_reads(), and of those, the
// ones made while the thread held no mutex (pthread_mutex_lock is wrapped to
// count what each thread holds).
long clock_reads();
long clock_reads_unlocked();
void reset_clock_reads();

}  // namespace keep_test
