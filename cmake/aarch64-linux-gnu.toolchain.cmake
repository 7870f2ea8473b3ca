# Cross build of the agent for the 64-bit Arm module with Debian's
# g++-aarch64-linux-gnu and the arm64 multiarch libraries
# (dpkg --add-architecture arm64; libdbus-1-dev:arm64, libgtest-dev:arm64 ...).
#
# Debian's cross compiler has no separate sysroot: it finds the arm64 C library
# under /usr/aarch64-linux-gnu and the multiarch libraries under
# /usr/lib/aarch64-linux-gnu, with the architecture-independent headers in
# /usr/include. CMake's searches follow the same layout through
# CMAKE_LIBRARY_ARCHITECTURE, so no find root path is set.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config must see only the arm64 .pc files, never the build machine's.
# The variable is set here (and not only in a preset) so that a re-run of
# CMake from the build tool sees it too.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs (and GoogleTest's test discovery at build time) run under QEMU's
# user-mode emulation, so no binfmt registration is needed. They run on the
# build machine's arm64 multiarch run time (libc6:arm64, which libdbus-1-3:arm64
# brings along: /lib/ld-linux-aarch64.so.1 and /lib/aarch64-linux-gnu), the
# same layout as on the module. QEMU is deliberately not pointed at
# /usr/aarch64-linux-gnu (-L or QEMU_LD_PREFIX): the loader found there comes
# from the cross package (libc6-arm64-cross) while the C library is then found
# in the multiarch directories, and with the two from different glibc
# releases a forked child spins for ever before it can run a line.
find_program(BRENVIK_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(BRENVIK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${BRENVIK_QEMU_AARCH64}")
endif()
