# flock, ftruncate, fstat, close, lstat, renameat2 and link reach the system through
# this binary's wrappers, which fail on request: a lock, an emptying, a close
# or a look that the kernel refuses cannot be arranged from outside the
# process.
target_link_options(file_faults_tests PRIVATE -Wl,--wrap=flock -Wl,--wrap=ftruncate
  -Wl,--wrap=fstat -Wl,--wrap=close -Wl,--wrap=lstat -Wl,--wrap=renameat2 -Wl,--wrap=link)
