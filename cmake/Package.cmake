# The Debian package, made by CPack from this build:
#
#   cmake --build build/release --target package
#
# gives morvek-remote_<version>_<arch>.deb (the stripped program in /usr/bin,
# the menu entry, the icon in the hicolor theme, the manual page, the relay's
# systemd unit, installed disabled, with its system user) and
# morvek-remote-dbgsym_<version>_<arch>.ddeb, the debug information under
# /usr/lib/debug/.build-id, which the stripped program names by its
# build ID and debug link.
#
# Depends comes from dpkg-shlibdeps: the libraries the program links, which
# the console relay needs too. WebKitGTK and GTK are loaded at run time by
# the window alone, so shlibdeps cannot see them: they are Recommends.

set(deb "${PROJECT_SOURCE_DIR}/deploy/debian")
set(pkg_gen "${PROJECT_BINARY_DIR}/package")

install(TARGETS morvek RUNTIME DESTINATION bin)
install(FILES "${deb}/morvek-remote.desktop" DESTINATION share/applications)
foreach(s 16 24 32 48 64 128 256)
  install(FILES "${MORVEK_ICON_DIR}/morvek-${s}.png"
          DESTINATION share/icons/hicolor/${s}x${s}/apps RENAME morvek-remote.png)
endforeach()

# The relay's unit as deploy/ has it for a hand install, with the packaged
# program and the package's system user in place of a dynamic one.
file(READ "${PROJECT_SOURCE_DIR}/deploy/morvek-relay.service" unit)
string(REPLACE "/usr/local/bin/morvek" "/usr/bin/morvek" unit "${unit}")
string(REPLACE "DynamicUser=yes" "User=morvek-relay\nGroup=morvek-relay" unit "${unit}")
string(REPLACE "# The console relay as a system service. Install steps: README, \"Running a\n# public relay\".\n"
               "# The console relay as a system service, installed disabled:\n#   systemctl enable --now morvek-relay\n"
               unit "${unit}")
file(WRITE "${pkg_gen}/morvek-relay.service" "${unit}")
install(FILES "${pkg_gen}/morvek-relay.service" DESTINATION /lib/systemd/system)

# Compressed as Debian wants them: gzip -9n, no name or time stamp inside.
configure_file("${deb}/changelog.in" "${pkg_gen}/changelog" @ONLY)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
foreach(pair "morvek.1=${deb}/morvek.1" "changelog=${pkg_gen}/changelog")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 src)
  add_custom_command(OUTPUT "${pkg_gen}/${name}.gz"
    COMMAND "${GZIP_EXECUTABLE}" -9nc "${src}" > "${pkg_gen}/${name}.gz"
    DEPENDS "${src}" VERBATIM)
  list(APPEND pkg_gz "${pkg_gen}/${name}.gz")
endforeach()
add_custom_target(morvek_package_files ALL DEPENDS ${pkg_gz})
install(FILES "${pkg_gen}/morvek.1.gz" DESTINATION share/man/man1)
install(FILES "${pkg_gen}/changelog.gz" "${deb}/copyright" DESTINATION share/doc/morvek-remote)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvek-remote)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Morvek Remote developers <dev@morvek.id>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote desktop: host, viewer and relay server")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Morvek Remote shares this computer's screen once its user allows a request,
shows and controls a partner's screen, and runs the relay server where the
two meet (morvek --server, also as the systemd service morvek-relay). The
interface is in Indonesian.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libwebkit2gtk-4.1-0, libgtk-3-0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chromium")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${deb}/postinst;${deb}/prerm;${deb}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
