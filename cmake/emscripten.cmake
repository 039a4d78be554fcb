# Toolchain of the web preset: the Emscripten toolchain file of the emcc that is on the PATH
# (Debian's emscripten package puts it under the emcc's own folder).
find_program(R9_EMCC emcc REQUIRED)
get_filename_component(R9_EMCC_REAL ${R9_EMCC} REALPATH)
get_filename_component(R9_EMSCRIPTEN_ROOT ${R9_EMCC_REAL} DIRECTORY)
set(R9_EMSCRIPTEN_TOOLCHAIN ${R9_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
if(NOT EXISTS ${R9_EMSCRIPTEN_TOOLCHAIN})
  message(FATAL_ERROR "web preset: no Emscripten toolchain file at ${R9_EMSCRIPTEN_TOOLCHAIN}")
endif()
include(${R9_EMSCRIPTEN_TOOLCHAIN})
# The configure checks link optimised too, so that Emscripten builds its system libraries once,
# in the variant the program links with (an unoptimised check would build the debug variant).
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)
