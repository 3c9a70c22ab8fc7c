# Cross build for arm64 with Debian's cross compiler and the target's multiarch packages
# (libdeflate-dev:arm64 and so on, under /usr/lib/aarch64-linux-gnu). Programs built here run
# under qemu-aarch64, which finds the multiarch loader and libraries at their usual paths.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
