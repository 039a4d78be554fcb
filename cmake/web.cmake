# The web backend of the platform layer: Web MIDI as a transport under the driver emulation, the
# Web Locks API as the instance lock and the screen wake lock during an update. Built only with
# Emscripten (the web preset); it adds its sources to r9_platform and R9_HAVE_WEB_MIDI, which puts
# Web MIDI into the default driver.
set(R9_HAVE_WEB_MIDI OFF CACHE INTERNAL "")
if(NOT EMSCRIPTEN)
  return()
endif()
message(STATUS "Web MIDI backend: on (Emscripten ${EMSCRIPTEN_VERSION})")
set(R9_HAVE_WEB_MIDI ON CACHE INTERNAL "")
target_sources(r9_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../platform/web/web_midi_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/web/instance_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/web/wake_lock.cpp
)
target_compile_definitions(r9_platform PRIVATE R9_HAVE_WEB_MIDI)
# The page's side of the transport and the lock, in the module's own script (the front-end links
# it with --pre-js).
set(R9_WEB_PLATFORM_JS ${CMAKE_CURRENT_LIST_DIR}/../platform/web/web_platform.js CACHE INTERNAL "")
