// Linked into every executable of a ThreadSanitizer build: reports the
// sanitizer gets wrong, each with its reason.
//
// - Asio's type-erased executors (any_io_executor wrapping a strand) share
//   their target through a reference count that is decremented with release
//   order and followed, on the last reference, by a standalone acquire fence
//   (boost/asio/detail/atomic_count.hpp). The sanitizer does not model
//   standalone fences, so freeing the shared target on one thread after
//   another thread dropped its reference shows as a race although it is
//   ordered.
// - Capture and input connections of the X tests outlive the test's X server
//   and are closed at exit; libX11's recovery path for a server that went
//   away releases the connection's lock twice.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::impl\n"
         "mutex:libX11.so\n";
}
