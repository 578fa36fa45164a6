# Shared part of the cross toolchains: Debian's cross compilers and the
# multiarch development packages installed beside the native ones
# (dpkg --add-architecture), no separate sysroot. Set AGENT_CROSS_TRIPLET and
# AGENT_CROSS_QEMU before including this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${AGENT_CROSS_TRIPLET}-gcc-12)
set(CMAKE_CXX_COMPILER ${AGENT_CROSS_TRIPLET}-g++-12)
set(CMAKE_LIBRARY_ARCHITECTURE ${AGENT_CROSS_TRIPLET})

# Only the target's libraries and .pc files; headers in /usr/include are shared.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${AGENT_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# Test discovery and ctest run the target's binaries under user-mode emulation.
find_program(AGENT_CROSS_EMULATOR ${AGENT_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${AGENT_CROSS_EMULATOR})

# Debian's libyaml-cpp-dev cannot be installed for a second architecture, so
# the target's runtime library (libyaml-cpp0.7:<arch>) is used with the native
# package's architecture-independent headers.
set(yaml-cpp_DIR ${CMAKE_CURRENT_LIST_DIR}/yaml-cpp CACHE PATH "")
