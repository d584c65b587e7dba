# Toolchain for a fuzzing build: clang 16 with its own C++ library (libc++ 16
# has <expected>), coverage for libFuzzer and the address and undefined-
# behaviour sanitizers on every object. Used by scripts/fuzz.sh:
#   cmake -S . -B build/fuzz -G Ninja -DCMAKE_TOOLCHAIN_FILE=libvek/fuzz/libfuzzer.cmake
# Debian packages: clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -fsanitize=fuzzer-no-link")
set(CMAKE_C_FLAGS_INIT "-fsanitize=fuzzer-no-link")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-stdlib=libc++")
set(VEK_FUZZ ON CACHE BOOL "" FORCE)
set(KEL_SANITIZE ON CACHE BOOL "" FORCE)
