# Build conventions shared by every folder.

add_compile_options(-Wall -Wextra)
if(ZEM_WERROR)
  add_compile_options(-Werror)
endif()
if(ZEM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZEM_FUZZ)
  # Every module is instrumented for coverage; only the fuzz targets link
  # libFuzzer's driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# zem_sandbox_only(<target>)
# The program refuses to start anywhere but inside the sandbox: run bare, it
# would act on the machine's own fixed paths, devices and settings.
function(zem_sandbox_only target)
  target_link_libraries(${target} PRIVATE testbed_guard)
endfunction()

# zem_add_test(NAME <name> SOURCES <src>... [LIBS <lib>...] [LABELS <label>...]
#              [TIMEOUT <seconds>] [NO_SANDBOX])
# One GoogleTest program, run by CTest inside the sandbox so that it may use
# the system's fixed paths, queues and devices without touching the machine;
# started anywhere else, it refuses (zem_sandbox_only). A NO_SANDBOX program
# touches nothing fixed and runs bare.
function(zem_add_test)
  cmake_parse_arguments(T "NO_SANDBOX" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ZEM_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE testbed GTest::gtest GTest::gtest_main ${T_LIBS})
  if(T_NO_SANDBOX)
    add_test(NAME ${T_NAME} COMMAND $<TARGET_FILE:${T_NAME}>)
  else()
    zem_sandbox_only(${T_NAME})
    add_test(NAME ${T_NAME} COMMAND $<TARGET_FILE:sandbox> -- $<TARGET_FILE:${T_NAME}>)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# zem_check_exports(<target> <expected names file>)
# Fails when the shared library defines any dynamic symbol not in the list, or
# lacks one that is.
function(zem_check_exports target expected)
  if(NOT ZEM_TESTS)
    return()
  endif()
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_SOURCE_DIR}/tools/check-exports.sh $<TARGET_FILE:${target}>
                   ${CMAKE_CURRENT_SOURCE_DIR}/${expected})
  set_tests_properties(${target}_exports PROPERTIES LABELS "exports")
endfunction()

# zem_add_daemon_test(NAME <name> SOURCES <src>... [LIBS <lib>...])
# A sandboxed test that starts the real daemons: it learns their paths as
# MORVEND_PATH and TESSARD_PATH and is built after them.
function(zem_add_daemon_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  zem_add_test(NAME ${T_NAME} SOURCES ${T_SOURCES} LIBS ${T_LIBS} LABELS ${T_LABEL} TIMEOUT 180)
  if(TARGET ${T_NAME})
    target_compile_definitions(${T_NAME} PRIVATE MORVEND_PATH="$<TARGET_FILE:morvend>"
                                                 TESSARD_PATH="$<TARGET_FILE:tessard>")
    add_dependencies(${T_NAME} morvend tessard)
  endif()
endfunction()
