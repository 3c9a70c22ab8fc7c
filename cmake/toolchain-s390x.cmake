# Cross build for s390x (64-bit, big-endian) with Debian's cross compiler. The target's
# libraries come from its own packages unpacked into KELVARO_TARGET_ROOT (multiarch s390x
# packages do not install beside a newer libc of the build machine); programs built here run
# under qemu-s390x with that root as their library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

set(KELVARO_TARGET_ROOT
    ""
    CACHE PATH "The target's packages, unpacked")
if(NOT IS_DIRECTORY "${KELVARO_TARGET_ROOT}/usr/lib/s390x-linux-gnu")
  message(FATAL_ERROR "KELVARO_TARGET_ROOT does not hold the s390x libraries (scripts/cross-test)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVARO_TARGET_ROOT)
set(root "${KELVARO_TARGET_ROOT}")

set(CMAKE_FIND_ROOT_PATH "${root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${root}/usr/include/s390x-linux-gnu -isystem ${root}/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-L${root}/usr/lib/s390x-linux-gnu -Wl,-rpath-link,${root}/usr/lib/s390x-linux-gnu:${root}/lib/s390x-linux-gnu"
)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L "${root}")

set(ENV{PKG_CONFIG_LIBDIR} "${root}/usr/lib/s390x-linux-gnu/pkgconfig:${root}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${root}")
