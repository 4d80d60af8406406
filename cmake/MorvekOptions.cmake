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
