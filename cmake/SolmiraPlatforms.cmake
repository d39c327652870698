# The platforms Solmira builds for and the backends each one takes. This is the one place
# that knows what a platform means: the area folders of platform/ build the backends named
# here, platform/CMakeLists.txt makes each program's platform target from here, and the
# programs, the tests and the measurements build on the targets that exist.
#
# For the platform chosen it sets:
#   SOLMIRA_PROGRAMS            the programs built, each a column of the program table
#   SOLMIRA_<AREA>_BACKENDS     the backends each area builds (SOLMIRA_CAPTURE_BACKENDS, ...)
#   SOLMIRA_GLFW_LIBRARIES      how the glfw window reaches GLFW, OpenGL and GLU
#   SOLMIRA_PACKAGE             the package made: deb, zip, or none
# and solmira_add_platform_targets() makes solmira_platform_<program> for each program.

set(SOLMIRA_PLATFORMS sim linux windows)

# One row of a table: a cell per platform, in the order of SOLMIRA_PLATFORMS; "-" is
# none, and a comma separates several.
function(_solmira_row table row)
  list(LENGTH SOLMIRA_PLATFORMS _count)
  list(LENGTH ARGN _cells)
  if(NOT _cells EQUAL _count)
    message(FATAL_ERROR "SolmiraPlatforms: the ${table} row '${row}' has ${_cells} cells, not ${_count}")
  endif()
  foreach(_platform _cell IN ZIP_LISTS SOLMIRA_PLATFORMS ARGN)
    if(_cell STREQUAL "-")
      set(_cell "")
    endif()
    string(REPLACE "," ";" _cell "${_cell}")
    set(_solmira_${table}_${_platform}_${row} "${_cell}" PARENT_SCOPE)
  endforeach()
  set(_rows ${_solmira_${table}_rows} ${row})
  set(_solmira_${table}_rows ${_rows} PARENT_SCOPE)
endfunction()

# What each platform builds, and the backends its programs share: one per area, except the
# window, where SOLMIRA_WINDOW picks the programs' own among those named and the null window
# is built wherever the platform has it, for the in-process tests. The linux platform
# builds the sim program too: solmira-sim, and the tests, which run on the sim backends.
#
#                                 sim          linux          windows
_solmira_row(platform system      POSIX        Linux          Windows)  # what it builds for
_solmira_row(platform programs    sim          sim,linux      windows)
_solmira_row(platform text        posix        posix          win32)
_solmira_row(platform os          posix        posix          win32)
_solmira_row(platform files       posix        posix          win32)
_solmira_row(platform process     posix        posix          win32)    # stop requests, streams
_solmira_row(platform window      glfw,null    glfw,null      glfw)
_solmira_row(platform glfw        loaded       loaded         static)   # opened on use, linked in
_solmira_row(platform package     -            deb            zip)

# What each program takes in the areas where the programs of one build differ: a column
# per program, which solmira_platform_<program> links. The sim area (platform/sim) is the
# scenario file and the journal the sim backends share.
#
#                                 sim          linux          windows
_solmira_row(program  sim         sim          -              -)
_solmira_row(program  monitors    sim          linux          dxva2)
_solmira_row(program  capture     sim          v4l2           dshow)
_solmira_row(program  shell       posix        posix          win32)

# The platform: the host's by default. A host that is neither Linux nor Windows has no
# default: it has no backends of its own, and the Linux ones would not build on it.
if(APPLE)
  set(_solmira_host macOS)
else()
  set(_solmira_host ${CMAKE_SYSTEM_NAME})
endif()
if(WIN32)
  set(_solmira_default_platform windows)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_solmira_default_platform linux)
else()
  set(_solmira_default_platform "")
endif()
set(SOLMIRA_PLATFORM "${_solmira_default_platform}" CACHE STRING "Platform backends: sim, linux or windows")
set_property(CACHE SOLMIRA_PLATFORM PROPERTY STRINGS ${SOLMIRA_PLATFORMS})
if(SOLMIRA_PLATFORM STREQUAL "" AND _solmira_default_platform STREQUAL "")
  message(FATAL_ERROR "Solmira has no backends for ${_solmira_host} yet: the linux platform "
    "needs Linux and the windows platform Windows. -DSOLMIRA_PLATFORM=sim configures the "
    "simulated program (solmira-sim) on the POSIX backends, which are tried on Linux only.")
endif()
if(NOT SOLMIRA_PLATFORM IN_LIST SOLMIRA_PLATFORMS)
  message(FATAL_ERROR "SOLMIRA_PLATFORM must be sim, linux or windows, not '${SOLMIRA_PLATFORM}'")
endif()

set(_solmira_system ${_solmira_platform_${SOLMIRA_PLATFORM}_system})
if((_solmira_system STREQUAL "POSIX" AND (WIN32 OR NOT UNIX))
   OR (_solmira_system STREQUAL "Linux" AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
   OR (_solmira_system STREQUAL "Windows" AND NOT WIN32))
  message(FATAL_ERROR "SOLMIRA_PLATFORM=${SOLMIRA_PLATFORM} builds for ${_solmira_system}, "
    "not for ${_solmira_host}")
endif()
if(_solmira_system STREQUAL "POSIX" AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(WARNING "The ${SOLMIRA_PLATFORM} platform's POSIX backends are tried on Linux only, "
    "not on ${_solmira_host}")
endif()
message(STATUS "Solmira platform: ${SOLMIRA_PLATFORM}")

# The chosen platform's cells.
set(SOLMIRA_PROGRAMS ${_solmira_platform_${SOLMIRA_PLATFORM}_programs})
set(SOLMIRA_GLFW_LIBRARIES ${_solmira_platform_${SOLMIRA_PLATFORM}_glfw})
set(SOLMIRA_PACKAGE ${_solmira_platform_${SOLMIRA_PLATFORM}_package})
foreach(_area IN ITEMS text os files process window)
  string(TOUPPER ${_area} _name)
  set(SOLMIRA_${_name}_BACKENDS ${_solmira_platform_${SOLMIRA_PLATFORM}_${_area}})
endforeach()
# An area of the program table builds the backends of every program built.
foreach(_area IN LISTS _solmira_program_rows)
  string(TOUPPER ${_area} _name)
  set(SOLMIRA_${_name}_BACKENDS)
  foreach(_program IN LISTS SOLMIRA_PROGRAMS)
    list(APPEND SOLMIRA_${_name}_BACKENDS ${_solmira_program_${_program}_${_area}})
  endforeach()
  list(REMOVE_DUPLICATES SOLMIRA_${_name}_BACKENDS)
endforeach()

# The target of an area's backend: solmira_<area>_<backend>, or solmira_<area> where the
# area is its one backend (platform/sim).
function(_solmira_backend_target area backend out)
  if(area STREQUAL backend)
    set(${out} solmira_${area} PARENT_SCOPE)
  else()
    set(${out} solmira_${area}_${backend} PARENT_SCOPE)
  endif()
endfunction()

# Each program's platform target: what the program links besides the core, the window,
# the files and the stop requests. Called once the area folders have made their targets.
function(solmira_add_platform_targets)
  foreach(program IN LISTS SOLMIRA_PROGRAMS)
    add_library(solmira_platform_${program} INTERFACE)
    foreach(area IN LISTS _solmira_program_rows)
      foreach(backend IN LISTS _solmira_program_${program}_${area})
        _solmira_backend_target(${area} ${backend} target)
        if(NOT TARGET ${target})
          message(FATAL_ERROR "The ${program} program takes ${target}, which platform/${area} did not make")
        endif()
        target_link_libraries(solmira_platform_${program} INTERFACE ${target})
      endforeach()
    endforeach()
  endforeach()
endfunction()
