# Toolchain of the web preset: the Emscripten toolchain file of the emcc that is on the PATH
# (Debian's emscripten package puts it under the emcc's own folder).
find_program(R9_EMCC emcc REQUIRED)
get_filename_component(R9_EMCC_REAL ${R9_EMCC} REALPATH)
get_filename_component(R9_EMSCRIPTEN_ROOT ${R9_EMCC_REAL} DIRECTORY)
set(R9_EMSCRIPTEN_TOOLCHAIN ${R9_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
if(NOT EXISTS ${R9_EMSCRIPTEN_TOOLCHAIN})
  message(FATAL_ERROR "web preset: no Emscripten toolchain file at ${R9_EMSCRIPTEN_TOOLCHAIN}")
endif()
# Debian's emscripten ships its system libraries already built, as a read-only cache beside emcc.
# The preset's own cache (EM_CACHE, under build/web) starts as links to them, so that Emscripten
# builds no library that the package carries (from source that takes it twenty minutes and more)
# and writes only into build/web.
set(R9_EMSCRIPTEN_SHIPPED_CACHE ${R9_EMSCRIPTEN_ROOT}/cache)
if(DEFINED ENV{EM_CACHE} AND NOT EXISTS "$ENV{EM_CACHE}/sysroot_install.stamp"
   AND EXISTS ${R9_EMSCRIPTEN_SHIPPED_CACHE}/sysroot_install.stamp)
  file(MAKE_DIRECTORY "$ENV{EM_CACHE}")
  execute_process(COMMAND cp -as ${R9_EMSCRIPTEN_SHIPPED_CACHE}/sysroot "$ENV{EM_CACHE}/"
                  RESULT_VARIABLE R9_SEED_RESULT)
  if(R9_SEED_RESULT EQUAL 0)
    # The stamp last: a cache with it is taken as complete.
    file(COPY ${R9_EMSCRIPTEN_SHIPPED_CACHE}/sysroot_install.stamp DESTINATION "$ENV{EM_CACHE}")
  else()
    message(WARNING "web preset: the shipped Emscripten libraries could not be linked into $ENV{EM_CACHE}; "
                    "Emscripten builds its own")
  endif()
endif()
include(${R9_EMSCRIPTEN_TOOLCHAIN})
# The configure checks link optimised too, so that Emscripten builds its system libraries once,
# in the variant the program links with (an unoptimised check would build the debug variant).
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)
