# Where users expect the tool, its manual page and the GStreamer element, and
# the packages for other machines: a Debian package (cpack -G DEB) and, given
# both Windows build trees, a zip of the two filter modules.

# The page carries the version the tool reports.
configure_file(${PROJECT_SOURCE_DIR}/doc/mpeg2requant.1.in ${PROJECT_BINARY_DIR}/mpeg2requant.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mpeg2requant.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The element goes where GStreamer looks for plugins, taken relative to
# GStreamer's own prefix so that it follows the prefix given at install time.
if(TARGET gstmpeg2requant)
  find_package(PkgConfig REQUIRED)
  pkg_get_variable(gst_plugins_dir gstreamer-1.0 pluginsdir)
  pkg_get_variable(gst_prefix gstreamer-1.0 prefix)
  file(RELATIVE_PATH gst_plugin_install_dir ${gst_prefix} ${gst_plugins_dir})
  install(TARGETS gstmpeg2requant LIBRARY DESTINATION ${gst_plugin_install_dir})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mpeg2requant)
set(CPACK_PACKAGE_VENDOR "Corvane Video Tools")
set(CPACK_PACKAGE_CONTACT "Corvane Video Tools <maintainers@users.noreply.c-seed-7509f085.example>")
# The licence, as Debian's machine-readable copyright file gives it: the
# system holds the text of the LGPL.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright @ONLY CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: mpeg2requant
Upstream-Contact: @CPACK_PACKAGE_CONTACT@

Files: *
Copyright: 2026-2027 Corvane Video Tools
License: LGPL-2.1+

License: LGPL-2.1+
 mpeg2requant may be redistributed and modified under the terms of the GNU
 Lesser General Public License as published by the Free Software Foundation,
 version 2.1 or (at your option) any later version.
 .
 On Debian systems the text of the GNU Lesser General Public License,
 version 2.1, is in /usr/share/common-licenses/LGPL-2.1.
]])
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shrink MPEG-2 video without re-encoding it")
set(CPACK_PACKAGE_DESCRIPTION
    "mpeg2requant requantizes the MPEG-2 video of a DVD's title set, a program or transport stream, a Matroska file
or a bare video stream with coarser quantiser scales, to a size, a bit rate or a ratio, and copies every other
stream as it is. No picture is decoded, so it is many times faster than re-encoding.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The dependencies are what dpkg-shlibdeps finds the tool, the module and the plugin linked with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/compress_man_pages.cmake)
include(CPack)

if(REQUANT_WIN_BUILD_DIR AND REQUANT_WIN32_BUILD_DIR)
  # Each module leaves without its debugging sections, stripped by its own tree's strip.
  load_cache(${REQUANT_WIN_BUILD_DIR} READ_WITH_PREFIX x64_ CMAKE_STRIP)
  load_cache(${REQUANT_WIN32_BUILD_DIR} READ_WITH_PREFIX x86_ CMAKE_STRIP)
  set(windows_zip ${PROJECT_BINARY_DIR}/mpeg2requant-${PROJECT_VERSION}-windows.zip)
  set(module src/filter/corvane_requant.ax)
  add_custom_command(
    OUTPUT ${windows_zip}
    COMMAND ${CMAKE_COMMAND} -DX64_MODULE=${REQUANT_WIN_BUILD_DIR}/${module} -DX64_STRIP=${x64_CMAKE_STRIP}
            -DX86_MODULE=${REQUANT_WIN32_BUILD_DIR}/${module} -DX86_STRIP=${x86_CMAKE_STRIP}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION} -DSTAGE=${PROJECT_BINARY_DIR}/windows-zip
            -DZIP=${windows_zip} -P ${PROJECT_SOURCE_DIR}/cmake/pack_windows_zip.cmake
    DEPENDS ${REQUANT_WIN_BUILD_DIR}/${module} ${REQUANT_WIN32_BUILD_DIR}/${module}
            ${PROJECT_SOURCE_DIR}/src/filter/irequant_settings.h ${PROJECT_SOURCE_DIR}/doc/windows-readme.txt.in
            ${PROJECT_SOURCE_DIR}/LICENSE
            ${PROJECT_SOURCE_DIR}/cmake/pack_windows_zip.cmake
    COMMENT "Packing both Windows filter modules into ${windows_zip}")
  add_custom_target(windows_zip ALL DEPENDS ${windows_zip})
endif()
