# Cross-building the extension for aarch64 Linux on another Linux host, with
# Debian's cross compiler and the arm64 Python headers (see ./dev dist).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# FindPython asks the interpreter for the target's settings through this
# "emulator"; the host's interpreter answers them from the target's sysconfig
# data, so it runs as it is.
set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh -c [["$0" "$@"]])
