# Builds the library for WebAssembly with Debian's emscripten package: the
# web module (web/CMakeLists.txt) over the static library, nothing else.
#   cmake -S . -B out/wasm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/wasm.cmake
# (or `cmake --preset wasm`).  emcc runs on the machine's node; it finds
# Debian's JavaScript modules (acorn) through NODE_PATH=/usr/share/nodejs,
# and keeps its cache where EM_CACHE points (scripts/test.sh: out/emcache).
set(ZEM_EMSCRIPTEN_ROOT "/usr/share/emscripten" CACHE PATH "Where emscripten is installed")
include(${ZEM_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
