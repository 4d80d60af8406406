# The desktop instance's view of the system: the application folder, file
# replacement, the log, the single-instance test, the error box, the random
# source, the host name, the network interfaces and the account behind a
# loopback connection.

add_library(morvek_desktop STATIC log_line.cpp)
target_include_directories(morvek_desktop PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morvek_desktop PUBLIC morvek_options)
if(WIN32)
  target_sources(morvek_desktop PRIVATE
    app_folder_win.cpp
    files_win.cpp
    identity_win.cpp
    instance_lock_win.cpp
    log_win.cpp
    msgbox_win.cpp
    netif_win.cpp
    peer_account_win.cpp)
  # bcrypt and iphlpapi are loaded from the system folder at run time (see
  # win32_api.hpp); ws2_32 and advapi32 are known system libraries, never
  # taken from the program's folder.
  target_link_libraries(morvek_desktop PRIVATE morvek_win32 ws2_32 advapi32)
else()
  target_sources(morvek_desktop PRIVATE
    app_folder_posix.cpp
    files_posix.cpp
    identity_posix.cpp
    instance_lock_posix.cpp
    log_posix.cpp
    msgbox_posix.cpp
    netif_posix.cpp
    peer_account_posix.cpp)
endif()
