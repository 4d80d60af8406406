# Screen capture to JPEG and input injection: the neutral logic, the JPEG
# encoder, and the X11 or Win32 backend.

add_library(morvek_media STATIC
  capture_frame.cpp
  input_apply.cpp
  input_rules.cpp
  jpeg_changes.cpp
  jpeg_encoder.cpp)
target_include_directories(morvek_media PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morvek_media PUBLIC morvek_proto morvek_options Threads::Threads)

# TurboJPEG: the package's own CMake targets where its install has them (the
# Windows dependency builds), otherwise pkg-config, otherwise a plain search.
if(WIN32)
  find_package(libjpeg-turbo CONFIG QUIET)
endif()
if(TARGET libjpeg-turbo::turbojpeg-static)
  target_link_libraries(morvek_media PRIVATE libjpeg-turbo::turbojpeg-static)
elseif(TARGET libjpeg-turbo::turbojpeg)
  target_link_libraries(morvek_media PRIVATE libjpeg-turbo::turbojpeg)
else()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(TURBOJPEG QUIET IMPORTED_TARGET libturbojpeg)
  endif()
  if(TARGET PkgConfig::TURBOJPEG)
    target_link_libraries(morvek_media PRIVATE PkgConfig::TURBOJPEG)
  else()
    find_path(TURBOJPEG_INCLUDE_DIR turbojpeg.h REQUIRED)
    find_library(TURBOJPEG_LIBRARY NAMES turbojpeg-static turbojpeg REQUIRED)
    target_include_directories(morvek_media PRIVATE ${TURBOJPEG_INCLUDE_DIR})
    target_link_libraries(morvek_media PRIVATE ${TURBOJPEG_LIBRARY})
  endif()
endif()

if(WIN32)
  target_sources(morvek_media PRIVATE
    capture_win.cpp
    input_win.cpp
    screen_changes_win.cpp)
  target_link_libraries(morvek_media PRIVATE morvek_win32)
else()
  find_package(X11 REQUIRED COMPONENTS Xdamage Xext Xfixes Xi Xrandr Xrender Xtst)
  target_sources(morvek_media PRIVATE
    capture_x11.cpp
    input_x11.cpp
    keymap.cpp
    screen_changes_x11.cpp
    shrink_transform.cpp
    x11_display.cpp
    x11_render_shrink.cpp
    x11_shm_image.cpp)
  target_link_libraries(morvek_media PRIVATE X11::X11 X11::Xdamage X11::Xext X11::Xfixes X11::Xi X11::Xrandr X11::Xrender X11::Xtst)
endif()
