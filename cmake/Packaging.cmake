# Installation and packages: a .deb on Linux, a zip on Windows (SOLMIRA_PACKAGE, from
# cmake/SolmiraPlatforms.cmake).
include(GNUInstallDirs)

# On Windows the zip holds solmira.exe at its top, next to the text for Windows users.
if(TARGET solmira AND SOLMIRA_PACKAGE STREQUAL "zip")
  # Stripped by the build itself (app/CMakeLists.txt), with the link to its symbols.
  install(PROGRAMS ${PROJECT_BINARY_DIR}/app/stripped/solmira.exe DESTINATION .)
elseif(TARGET solmira)
  install(TARGETS solmira RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(SOLMIRA_PACKAGE STREQUAL "deb")
  # Who answers for the package: its Maintainer field and the changelog's signature. The
  # default is the project's placeholder address; a packager sets their own.
  set(SOLMIRA_MAINTAINER "Solmira developers <solmira@solmira.example>"
      CACHE STRING "The .deb's maintainer, as \"Name <address>\"")

  # The man page and the changelog go in compressed, as Debian keeps them; gzip -n leaves
  # out the time, so the same sources give the same package.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog
                 @ONLY)
  set(_solmira_gzipped)
  foreach(_source IN ITEMS ${PROJECT_SOURCE_DIR}/docs/solmira.1 ${PROJECT_BINARY_DIR}/packaging/changelog)
    get_filename_component(_name ${_source} NAME)
    set(_gzipped ${PROJECT_BINARY_DIR}/packaging/${_name}.gz)
    add_custom_command(OUTPUT ${_gzipped}
                       COMMAND gzip -9nc ${_source} > ${_gzipped}
                       DEPENDS ${_source} VERBATIM)
    list(APPEND _solmira_gzipped ${_gzipped})
  endforeach()
  add_custom_target(solmira_package_files ALL DEPENDS ${_solmira_gzipped})

  install(FILES ${PROJECT_BINARY_DIR}/packaging/solmira.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
                ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Every key of the settings file with its default, where Debian keeps a package's examples.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/solmira.toml.example
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # Shipped off: the user enables the unit or copies the autostart file.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/solmira.service
          DESTINATION lib/systemd/user)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/solmira-autostart.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/solmira)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the real library dependencies, from dpkg-shlibdeps
  # Opened at run time, so dpkg-shlibdeps cannot see them: libddcutil and libv4l2 when a
  # monitor or a camera is first used, libsystemd when a backlight is first set through
  # logind, GLFW, OpenGL and GLU when sensor mode starts. Each
  # by a name that Debian 12 and 13 both have: libddcutil 2 (Debian 13) or 1.4 (Debian 12),
  # and libv4l under its name since the 64-bit time_t transition (Debian 13) or before it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libddcutil5 (>= 2.0) | libddcutil4 (>= 1.4), libv4l-0t64 (>= 1.22) | libv4l-0 (>= 1.22), \
libsystemd0, libglfw3 (>= 3.3), libgl1, libglu1-mesa")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SOLMIRA_MAINTAINER})
  # The program goes in stripped; scripts/package.sh keeps its symbols beside the package
  # (solmira.debug, found by the build ID).
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
elseif(SOLMIRA_PACKAGE STREQUAL "zip")
  # The texts with Windows line ends, which every Notepad shows as lines: the README, the
  # licence and the settings example under the name a Windows user keeps it by.
  set(_solmira_texts README-windows.txt ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt
                     LICENSE ${PROJECT_SOURCE_DIR}/LICENSE
                     solmira.toml.example ${PROJECT_SOURCE_DIR}/docs/solmira.toml.example)
  set(_solmira_crlf)
  while(_solmira_texts)
    list(POP_FRONT _solmira_texts _name _source)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_source})
    file(READ ${_source} _text)
    string(REPLACE "\r\n" "\n" _text "${_text}")
    string(REPLACE "\n" "\r\n" _text "${_text}")
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/${_name} "${_text}")
    list(APPEND _solmira_crlf ${PROJECT_BINARY_DIR}/packaging/${_name})
  endwhile()
  install(FILES ${_solmira_crlf} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # The program goes in as the build stripped it; its symbols stay in
  # app/solmira.exe.debug of the build and go beside the zip.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_SOLMIRA_SYMBOLS ${PROJECT_BINARY_DIR}/app/solmira.exe.debug)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/WindowsSymbols.cmake)
endif()

set(CPACK_PACKAGE_NAME solmira)
set(CPACK_PACKAGE_VENDOR "Solmira developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Monitor brightness from a webcam used as a light sensor")
set(CPACK_PACKAGE_DESCRIPTION
    "Solmira turns a webcam into an ambient-light sensor and sets the\n\
backlight of the attached monitors from it: DDC/CI monitors and laptop\n\
panels.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
