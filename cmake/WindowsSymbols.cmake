# Run by CPack after it has made the Windows zip: the program's symbols, kept out of the
# zip's stripped solmira.exe, go beside the zip as <zip name>.exe.debug, for a debugger or
# a crash report of that build. The program's .gnu_debuglink names solmira.exe.debug, so
# a debugger wants the file under that name next to the program.
# The packages are listed where CPack makes them, before it moves them to its output
# folder.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME_WLE)
  file(COPY_FILE "${CPACK_SOLMIRA_SYMBOLS}" "${CPACK_PACKAGE_DIRECTORY}/${name}.exe.debug")
endforeach()
