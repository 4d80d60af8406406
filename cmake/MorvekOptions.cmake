# Project-wide compile settings: warnings, Boost configuration, sanitizers.

add_library(morvek_options INTERFACE)
target_compile_features(morvek_options INTERFACE cxx_std_20)
target_compile_definitions(morvek_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB
  BOOST_ALL_NO_LIB)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(morvek_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
endif()
if(WIN32)
  # Windows 10 API level; keep <windows.h> lean.
  target_compile_definitions(morvek_options INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
endif()
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's std::binary_semaphore, where there is no futex to wait on, can
  # miss a release that comes while its waiter goes to sleep; the waiter then
  # sleeps for good. std::stop_callback waits on one when its owner destroys
  # it while another thread runs it, as happens whenever a task is cancelled
  # from another thread: the owner's thread hung, and every task on it. The
  # thread library's semaphores (winpthread) have no such gap. For every file
  # of the build, not only ours: the semaphore's layout changes with it.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
endif()

if(MORVEK_FUZZ)
  # Everything the fuzz targets link is instrumented for coverage and checked
  # by AddressSanitizer. (clang 14 cannot compile coroutines with UBSan; the
  # GCC sanitizer build covers undefined behaviour.)
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
elseif(MORVEK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(MORVEK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # The sanitizer's built-in suppressions (see the file), in every
  # executable that links the common options.
  target_sources(morvek_options INTERFACE "${CMAKE_CURRENT_LIST_DIR}/tsan_defaults.cpp")
elseif(NOT MORVEK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MORVEK_SANITIZE must be address, thread or empty")
endif()
