# flock, ftruncate, fstat, close, lstat, renameat2, link, unlink, write, opendir
# and readdir reach the system through this binary's wrappers, which fail on
# request, let another writer act, or end the process: a lock, an emptying, a
# close, a look, a deletion or a folder listing that the kernel refuses, or a
# writer killed between two of them, cannot be arranged from outside the
# process.
target_link_options(file_faults_tests PRIVATE -Wl,--wrap=flock -Wl,--wrap=ftruncate
  -Wl,--wrap=fstat -Wl,--wrap=close -Wl,--wrap=lstat -Wl,--wrap=renameat2 -Wl,--wrap=link
  -Wl,--wrap=unlink -Wl,--wrap=write -Wl,--wrap=opendir -Wl,--wrap=readdir)
