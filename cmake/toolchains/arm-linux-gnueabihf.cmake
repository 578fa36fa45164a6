# 32-bit ARM, hard float (Debian armhf). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(AGENT_CROSS_TRIPLET arm-linux-gnueabihf)
set(AGENT_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
# GCC notes every std::map iterator passed by value that the 7.1 ABI change
# touched; everything here is built by the same compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
