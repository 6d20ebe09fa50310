# The loader and language tests load fixture modules by bare name from the program folder, so
# each runs from a folder of its own with its fixtures beside it (and the rest of the output
# folder one level up). The language stand-ins are named as the real resource modules and must
# not land in the output folder itself.
set(KN_FIX ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures)

function(kernova_fixture target output dir)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output}
    LIBRARY_OUTPUT_DIRECTORY ${dir} INSTALL_RPATH "$ORIGIN")
endfunction()

function(kernova_fixture_test target dir)
  zv_test(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir}
    INSTALL_RPATH "$ORIGIN;$ORIGIN/..")
endfunction()

set(KN_DIR ${ZV_OUT}/kernova_test)
kernova_fixture(kn_probe KnProbe ${KN_DIR} ${KN_FIX}/kn_probe.c)
kernova_fixture(kn_managed KnManaged ${KN_DIR} ${KN_FIX}/kn_managed.c)
target_link_libraries(kn_managed PRIVATE kn_probe)
kernova_fixture(kn_norelease KnNoRelease ${KN_DIR} ${KN_FIX}/kn_norelease.c)
target_link_libraries(kn_norelease PRIVATE kn_probe)
kernova_fixture(kn_plain KnPlain ${KN_DIR} ${KN_FIX}/kn_plain.c)

# The language tests use the real resource modules (LocEN and the Chinese stand-ins), copied into
# each test's client folder.
function(kernova_language_modules target dir)
  set(copies "")
  foreach(loc ${ARGN})
    add_custom_command(OUTPUT ${dir}/lib${loc}.so
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${loc}> ${dir}/lib${loc}.so
      DEPENDS ${loc} $<TARGET_FILE:${loc}>
      VERBATIM)
    list(APPEND copies ${dir}/lib${loc}.so)
  endforeach()
  add_custom_target(${target} DEPENDS ${copies})
endfunction()
kernova_language_modules(kn_language_modules ${KN_DIR} LocCHS LocCHT LocEN)

kernova_fixture_test(kernova_loader_test ${KN_DIR}
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/module_loader_test.cc
  LABELS unit
  LIBS kernova_core kn_probe)
add_dependencies(kernova_loader_test kn_managed kn_norelease kn_plain)

kernova_fixture_test(kernova_lang_test ${KN_DIR}
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/lang_clock_test.cc
  LABELS unit TSAN
  LIBS kernova_core zres)
add_dependencies(kernova_lang_test kn_language_modules)

# A client folder without the Traditional Chinese module.
set(KN_NOCHT_DIR ${ZV_OUT}/kernova_test_nocht)
kernova_language_modules(kn_nocht_language_modules ${KN_NOCHT_DIR} LocCHS LocEN)
kernova_fixture_test(kernova_lang_fallback_test ${KN_NOCHT_DIR}
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/lang_fallback_test.cc
  LABELS unit
  LIBS kernova_core zres)
add_dependencies(kernova_lang_fallback_test kn_nocht_language_modules)

# A client folder with no resource module at all; the test brings LocCHS in itself.
set(KN_NORES_DIR ${ZV_OUT}/kernova_test_nores)
kernova_fixture_test(kernova_lang_nores_test ${KN_NORES_DIR}
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/lang_nores_test.cc
  LABELS unit
  LIBS kernova_core)
add_dependencies(kernova_lang_nores_test kn_language_modules)
