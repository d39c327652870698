# Cross build for 64-bit Windows with mingw-w64. The -posix compilers are the ones with
# std::thread and std::mutex (winpthreads).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# SOLMIRA_WINDOWS_PREFIX names an extra prefix of Windows libraries (GLFW), searched by
# find_package and pkg-config before the mingw-w64 system root.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_solmira_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_solmira_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_solmira_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_solmira_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_solmira_triple})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SOLMIRA_WINDOWS_PREFIX)
if(SOLMIRA_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${SOLMIRA_WINDOWS_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${SOLMIRA_WINDOWS_PREFIX}/lib/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/${_solmira_triple}/lib/pkgconfig)
endif()
set(ENV{PKG_CONFIG_PATH} "")

# Programs come from the build machine; libraries, headers and packages from the targets.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A program needs only the DLLs of the system: the C++ runtime, libgcc and winpthreads
# are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
