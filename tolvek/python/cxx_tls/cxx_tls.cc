// libtolvek_cxx_tls.so: places the C++ runtime's thread-local block in the
// static TLS that every thread gets when it starts.
//
// The interpreter loads the extension modules, and libstdc++ with them, after
// start-up, so glibc gives each thread libstdc++'s thread-local block (the
// exception globals that every throw and catch reads) on the thread's first
// use, with a malloc whose failure ends the process ("cannot allocate memory
// for thread-local data"). A thread's first throw is often std::bad_alloc, or
// a Python error found when memory has run out: exactly when that malloc
// fails. An object that reaches one of libstdc++'s thread-locals through the
// initial-exec model makes the loader place libstdc++'s whole block in the
// static TLS reserve, set up in every running thread at once and in every new
// thread with its stack, after which no thread allocates it. This is that
// object, kept apart from the modules because the loader refuses it when it
// cannot do so (another module loaded libstdc++ first and a thread already
// has the block, or the reserve is used up): then only this load fails, the
// modules load as before, and each call into them makes its thread's block
// before it allocates anything large (tolvek/python/cxx_thread_state.h).
namespace std {
extern __thread void* __once_callable __attribute__((tls_model("initial-exec")));
}  // namespace std

extern "C" __attribute__((visibility("default"))) void* tolvek_cxx_tls_static_block() {
  return &std::__once_callable;
}
