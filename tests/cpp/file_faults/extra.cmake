# flock and ftruncate reach the system through this binary's wrappers, which
# fail on request: a lock or an emptying that the kernel refuses cannot be
# arranged from outside the process.
target_link_options(file_faults_tests PRIVATE -Wl,--wrap=flock -Wl,--wrap=ftruncate)
