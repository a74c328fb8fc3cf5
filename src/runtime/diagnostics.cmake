# Diagnostic codes, the runtime-failure log, the diagnostics reporter and the bounded log: the
# lowest layer above the core, used by every subsystem.
file(GLOB diagnostics_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bounded_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/diagnostic_reporter.cpp)
add_library(zederez_diagnostics ${diagnostics_sources})
zederez_warnings(zederez_diagnostics)
target_link_libraries(zederez_diagnostics PUBLIC zederez_core)
find_package(nlohmann_json REQUIRED)
target_link_libraries(zederez_diagnostics PRIVATE nlohmann_json::nlohmann_json)
