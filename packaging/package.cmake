# The Debian package: what `cmake --install` puts under the prefix beside the executable (the
# install helper with its polkit action, desktop entry, icons, metainfo, manual page, copyright
# and changelog), and CPack's DEB generator around it. `tools/dev package` makes the package and checks it.

set(_pkg_src "${PROJECT_SOURCE_DIR}/packaging")
set(_pkg_out "${PROJECT_BINARY_DIR}/packaging")
set(_pkg_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/${PVL_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${_pkg_out}")

# The changelog is the one release history; the metainfo's release is its newest entry. A build
# of a version the history does not name yet (a configure-time version) gets an entry of its own,
# dated by SOURCE_DATE_EPOCH when that is set (tools/dev sets it from the changelog), else as the
# newest entry: never by the clock, so that two builds of one tree give the same package.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_pkg_src}/changelog")
file(READ "${_pkg_src}/changelog" _pkg_changelog)
string(REGEX MATCH "^${PVL_PACKAGE_NAME} \\(([^)]+)\\)" _ "${_pkg_changelog}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP _pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  else()
    string(REGEX MATCH "\n -- [^\n]*  ([^\n]+)" _ "${_pkg_changelog}")
    set(_pkg_date "${CMAKE_MATCH_1}")
  endif()
  string(PREPEND _pkg_changelog
         "${PVL_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
         "  * Build of version ${PROJECT_VERSION}.\n\n"
         " -- @PVL_PACKAGE_MAINTAINER@  ${_pkg_date}\n\n")
endif()
file(CONFIGURE OUTPUT "${_pkg_out}/changelog" CONTENT "${_pkg_changelog}" @ONLY)

string(REGEX MATCH "\n -- [^\n]*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) "
       _ "${_pkg_changelog}")
set(_pkg_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _pkg_months "${CMAKE_MATCH_2}" _pkg_month)
math(EXPR _pkg_month "${_pkg_month} + 1")
math(EXPR _pkg_day "${CMAKE_MATCH_1}")
foreach(_n _pkg_month _pkg_day)
  if(${_n} LESS 10)
    set(${_n} "0${${_n}}")
  endif()
endforeach()
set(PVL_RELEASE_DATE "${CMAKE_MATCH_3}-${_pkg_month}-${_pkg_day}")

set(PVL_EXECUTABLE_NAME play_veskor_launcher)
# The program names its window (X class and instance, Wayland app id) after the identifier, as
# the entry is named; StartupWMClass says so to docks that match by the class alone.
set(PVL_WM_CLASS "${PVL_APP_IDENTIFIER}")
configure_file("${_pkg_src}/launcher.desktop.in" "${_pkg_out}/${PVL_APP_IDENTIFIER}.desktop" @ONLY)
configure_file("${_pkg_src}/launcher.metainfo.xml.in"
               "${_pkg_out}/${PVL_APP_IDENTIFIER}.metainfo.xml" @ONLY)
# The polkit action of the install step, named after the application.
set(PVL_POLKIT_ACTION "${PVL_APP_IDENTIFIER}.install-update")
configure_file("${_pkg_src}/play_veskor_launcher.1.in" "${_pkg_out}/play_veskor_launcher.1" @ONLY)
configure_file("${_pkg_src}/copyright.in" "${_pkg_out}/copyright" @ONLY)
configure_file("${_pkg_src}/install-update.policy.in" "${_pkg_out}/${PVL_POLKIT_ACTION}.policy"
               @ONLY)

# gzip -n: no name or time stamp inside, so the same sources give the same bytes.
foreach(_f changelog play_veskor_launcher.1)
  add_custom_command(OUTPUT "${_pkg_out}/${_f}.gz"
                     COMMAND gzip -9nc "${_pkg_out}/${_f}" > "${_pkg_out}/${_f}.gz"
                     DEPENDS "${_pkg_out}/${_f}" VERBATIM)
endforeach()
add_custom_target(pvl_package_files ALL
                  DEPENDS "${_pkg_out}/changelog.gz" "${_pkg_out}/play_veskor_launcher.1.gz")

# A stripped install (the package's) also drops the compiler's notes, as Debian's own tools do.
cmake_path(GET PVL_INSTALL_HELPER PARENT_PATH _pkg_helper_dir)
cmake_path(RELATIVE_PATH _pkg_helper_dir BASE_DIRECTORY /usr)
install(TARGETS pvl_install_update RUNTIME DESTINATION "${_pkg_helper_dir}")
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  foreach(_f ${CMAKE_INSTALL_BINDIR}/${PVL_EXECUTABLE_NAME} ${_pkg_helper_dir}/install-update)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${_f}\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES "${_pkg_out}/${PVL_APP_IDENTIFIER}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/applications")
install(FILES "${_pkg_out}/${PVL_APP_IDENTIFIER}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/metainfo")
foreach(_icon 32x32:32x32.png 64x64:64x64.png 128x128:128x128.png 256x256:128x128@2x.png
              512x512:icon.png)
  string(REPLACE ":" ";" _icon "${_icon}")
  list(GET _icon 0 _size)
  list(GET _icon 1 _file)
  install(FILES "${PROJECT_SOURCE_DIR}/icons/${_file}"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${_size}/apps"
          RENAME "${PVL_APP_IDENTIFIER}.png")
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/tools/media/icon.svg"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps"
        RENAME "${PVL_APP_IDENTIFIER}.svg")
install(FILES "${_pkg_out}/${PVL_POLKIT_ACTION}.policy"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions")
install(FILES "${_pkg_out}/play_veskor_launcher.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${_pkg_out}/copyright" "${_pkg_out}/changelog.gz" DESTINATION "${_pkg_doc}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${PVL_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Play Veskor")
set(CPACK_PACKAGE_CONTACT "${PVL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher of the Quenrik modpack for Minecraft")
set(CPACK_PACKAGE_DESCRIPTION
    "Play Veskor Launcher signs the player in with a Veskor account, checks
the files of the Quenrik modpack against the published manifest,
downloads and repairs what is missing or damaged, writes the pack's Fabric
profile into the official Minecraft Launcher's folder and opens that
launcher. It also shows the news of Veskor's games and plays the pack's
music, and it updates itself from signed packages.")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _pkg_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_pkg_arch}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The file CPack makes, for scripts that use it.
file(WRITE "${_pkg_out}/deb-name" "${PVL_PACKAGE_NAME}_${PROJECT_VERSION}_${_pkg_arch}.deb")
# Not "games": that section is for games themselves, installed under /usr/games.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PVL_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# As Debian's own packages are compressed.
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Libraries from dpkg-shlibdeps, plus what the program runs or loads by name: the desktop's URL
# opener, the GStreamer elements that play the page's MP3 music (mpg123 is in -good), and the
# page's font.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "xdg-utils, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, fonts-inter")
# A Secret Service keeps the remembered session; pkexec runs the install helper of updates, else
# sudo with the password asked through zenity or kdialog: pkexec, or else both sudo and one of
# the two.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring | keepassxc, pkexec | sudo, pkexec | zenity | kdialog")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
