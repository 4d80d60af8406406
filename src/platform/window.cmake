# The application window: the web view (WebKitGTK on Linux; on Windows the
# web view is reported unavailable) and the browser fallback.

# The window's icon images, compiled in from the program's icon file.
set(icon_source "${PROJECT_SOURCE_DIR}/src/res/morvek.ico")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${icon_source}")
file(READ "${icon_source}" icon_hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," ICON_BYTES "${icon_hex}")
set(ICON_SOURCE "src/res/morvek.ico")
configure_file(window_icon.cpp.in "${CMAKE_CURRENT_BINARY_DIR}/window_icon.cpp" @ONLY)

add_library(morvek_window STATIC
  browser_common.cpp
  window.cpp
  "${CMAKE_CURRENT_BINARY_DIR}/window_icon.cpp")
target_include_directories(morvek_window PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morvek_window PUBLIC morvek_options PRIVATE morvek_desktop)
if(WIN32)
  target_sources(morvek_window PRIVATE browser_win.cpp window_win.cpp)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
  target_sources(morvek_window PRIVATE browser_posix.cpp window_gtk.cpp)
  # Only the headers: the libraries are loaded when a window opens (see
  # window_gtk.cpp), so that the console relay runs without them.
  target_include_directories(morvek_window SYSTEM PRIVATE ${WEBKITGTK_INCLUDE_DIRS})
  target_compile_options(morvek_window PRIVATE ${WEBKITGTK_CFLAGS_OTHER})
  target_link_libraries(morvek_window PRIVATE ${CMAKE_DL_LIBS})
endif()
