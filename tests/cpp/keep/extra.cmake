# mmap, munmap, mremap and madvise reach the system through this binary's
# wrappers (system_calls.h), which count the calls and refuse one on request,
# or refuse every move of a range that spans several mappings, as some kernels
# do: a call the kernel refuses at the system's limit on mappings or on
# address space cannot be arranged from outside the process at the moment a
# test needs it. The clock and the mutexes too, so that a test sees where the
# keep reads the time and whether it holds its lock then.
target_link_options(keep_tests PRIVATE -Wl,--wrap=mmap -Wl,--wrap=munmap -Wl,--wrap=mremap
  -Wl,--wrap=madvise -Wl,--wrap=clock_gettime -Wl,--wrap=pthread_mutex_lock -Wl,--wrap=pthread_mutex_unlock)

# The tests run once more all in one process, as a developer runs the binary:
# no test may depend on what the ones before left kept or held.
add_test(NAME keep_tests_in_one_process COMMAND keep_tests)
