# Project helpers shared by every folder.

# zv_module(NAME SOURCES...): a deliverable shared library; only its extern "C" exports are visible.
function(zv_module name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name})
endfunction()

# zv_test(TARGET SOURCES... [LABELS l...] [LIBS l...] [NETNS] [PIDNS] [TSAN] [RESOURCE_LOCK name])
#   A GoogleTest binary in the output folder; its tests are named "TARGET.Suite.Case". NETNS
#   runs the whole binary as one test in a fresh network namespace (tests that bind the
#   system's fixed ports); PIDNS does the same in fresh PID and mount namespaces (tests that
#   look for or end programs by name, or mount file systems); TSAN marks the binary for
#   `./run test --tsan`. LABELS takes one label.
#   RESOURCE_LOCK keeps the binary's tests from running at the same time as any other test
#   holding the same lock (tests that write a shared file such as one in the program folder).
function(zv_test target)
  cmake_parse_arguments(T "NETNS;PIDNS;TSAN" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LABELS;LIBS" ${ARGN})
  set(T_LOCK "")
  if(T_RESOURCE_LOCK)
    set(T_LOCK RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(NOT T_SOURCES)
    set(T_SOURCES ${T_UNPARSED_ARGUMENTS})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(T_TSAN)
    set_property(GLOBAL APPEND PROPERTY ZV_TSAN_TARGETS ${target})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads ${T_LIBS})
  if(T_NETNS OR T_PIDNS)
    set(T_RUNNER netns-run)
    if(T_PIDNS)
      set(T_RUNNER pidns-run)
    endif()
    add_test(NAME ${target} COMMAND ${CMAKE_SOURCE_DIR}/tools/${T_RUNNER} $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      SKIP_RETURN_CODE 77 ENVIRONMENT "ZV_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${T_LOCK})
  else()
    # Discovered tests take one label (a list would not survive the discovery script).
    list(GET T_LABELS 0 T_LABELS)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${target}."
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "ZV_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${T_LOCK})
  endif()
endfunction()

# zv_one_file(TARGET): a program that is handed out as one file, so it runs copied alone: the
# project's own libraries that it uses (through zplat_any and zres_any) are linked into it, and
# it needs only libraries of the system.
function(zv_one_file target)
  set_target_properties(${target} PROPERTIES ZV_ONE_FILE ON)
endfunction()

# zv_fuzz(NAME SOURCES... LIBS ...): a libFuzzer target, built only in the fuzz tree.
function(zv_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(ZV_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  endif()
endfunction()

# zv_export_check(MODULE EXPORTS...): a test that the library's dynamic symbols are exactly the
# documented export list (ELF has no ordinals, so the names are the contract).
function(zv_export_check module)
  add_test(NAME ${module}_exports
    COMMAND ${CMAKE_SOURCE_DIR}/tools/check-exports $<TARGET_FILE:${module}> ${ARGN})
  set_tests_properties(${module}_exports PROPERTIES LABELS unit)
endfunction()

# Writes the regular expression that selects the TSAN-marked binaries' tests.
function(zv_write_tsan_list)
  get_property(targets GLOBAL PROPERTY ZV_TSAN_TARGETS)
  list(JOIN targets "|" alt)
  if(NOT alt)
    set(alt "no-tsan-tests")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/tsan-tests.regex "^(${alt})(\\.|$)")
endfunction()

# zv_resources(TARGET SCRIPT [OUTPUT var] [INCLUDE dirs...] [DEPENDS files...]): compiles a
# resource script (UTF-8) with llvm-rc into the standard .res format and embeds it in the
# target's ELF file as an allocated note, where platform/res finds it from the module's handle.
# Nothing is exported for it. OUTPUT names a variable that receives the path of the .res file.
find_program(ZV_LLVM_RC NAMES llvm-rc llvm-rc-14 REQUIRED)
function(zv_resources target script)
  cmake_parse_arguments(R "" "OUTPUT" "INCLUDE;DEPENDS" ${ARGN})
  get_filename_component(script ${script} ABSOLUTE)
  get_filename_component(dir ${script} DIRECTORY)
  get_filename_component(base ${script} NAME_WE)
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${target}_${base}.res)
  set(inc "")
  foreach(d ${R_INCLUDE})
    list(APPEND inc /I ${d})
  endforeach()
  # "--" ends the options: llvm-rc also takes "/x" as an option, so an absolute path such as
  # /check/... would otherwise be read as the codepage option /c.
  add_custom_command(OUTPUT ${res}
    COMMAND ${ZV_LLVM_RC} /C 65001 ${inc} /FO ${res} -- ${script}
    DEPENDS ${script} ${R_DEPENDS}
    WORKING_DIRECTORY ${dir}
    COMMENT "Compiling resources ${base}.rc for ${target}"
    VERBATIM)
  # The note: name "ZvResources", type 0x5253, the .res image as its descriptor (see
  # platform/res/embedded.h).
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${target}_${base}_res.c)
  file(WRITE ${src}.in "/* Generated by zv_resources: the compiled resources as an ELF note. */
__asm__(\".pushsection .note.zv.resources,\\\"a\\\",@note\\n\"
        \".balign 4\\n\"
        \".long 12\\n\"
        \".long .Lzv_res_end - .Lzv_res_begin\\n\"
        \".long 0x5253\\n\"
        \".asciz \\\"ZvResources\\\"\\n\"
        \".balign 4\\n\"
        \".Lzv_res_begin:\\n\"
        \".incbin \\\"${res}\\\"\\n\"
        \".Lzv_res_end:\\n\"
        \".balign 4\\n\"
        \".popsection\\n\");
")
  configure_file(${src}.in ${src} COPYONLY)
  target_sources(${target} PRIVATE ${src})
  set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS ${res})
  if(R_OUTPUT)
    set(${R_OUTPUT} ${res} PARENT_SCOPE)
  endif()
endfunction()
