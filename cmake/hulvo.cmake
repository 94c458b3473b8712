# The ways a folder declares what it builds. Each lists its sources and
# the targets it uses; include directories, compile options and the test
# framework follow from the call.

# hulvo_library(NAME <target> SOURCES <file>... [DEPS <target>...])
# A static library of the numeric core: never includes Python.h.
function(hulvo_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY HULVO_LIBRARIES ${ARG_NAME})
endfunction()

# hulvo_py_library(NAME <target> SOURCES <file>... [DEPS <target>...])
# Glue between the interpreter and the core: a static library on top of
# hulvo_host that the extension module links. Declared only when the
# interpreter's headers are part of the build.
function(hulvo_py_library)
  if(NOT HULVO_WITH_PYTHON)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  hulvo_library(NAME ${ARG_NAME} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} hulvo_host)
  # Designated initialisers of the interpreter's structs leave some fields out.
  target_compile_options(${ARG_NAME} PRIVATE -Wno-missing-field-initializers)
  set_property(GLOBAL APPEND PROPERTY HULVO_MODULE_PARTS ${ARG_NAME})
endfunction()

# hulvo_test(NAME <target> SOURCES <file>... [DEPS <target>...] [EMBEDDED_PYTHON])
# A GoogleTest executable of the folder's tests, registered with CTest.
# EMBEDDED_PYTHON links the interpreter for tests that run one; without it
# on this machine the test is left out.
function(hulvo_test)
  if(NOT HULVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "EMBEDDED_PYTHON" "NAME" "SOURCES;DEPS" ${ARGN})
  if(ARG_EMBEDDED_PYTHON AND NOT TARGET Python::Python)
    message(STATUS "${ARG_NAME} left out: no embeddable interpreter")
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} hulvo_test_support GTest::gtest GTest::gtest_main)
  if(ARG_EMBEDDED_PYTHON)
    target_link_libraries(${ARG_NAME} PRIVATE Python::Python)
  endif()
  gtest_discover_tests(${ARG_NAME})
endfunction()

# hulvo_check_layers(): after every folder, a test that each library's sources
# include (directly or through other headers) only headers of its own folder
# and of the folders of the libraries in its DEPS, followed transitively. The
# DEPS lists are the one statement of the layers; this keeps the includes to
# them.
function(hulvo_check_layers)
  if(NOT HULVO_BUILD_TESTS)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY HULVO_LIBRARIES)
  set(lines "")
  foreach(library IN LISTS libraries)
    set(pending ${library})
    set(reached "")
    while(pending)
      list(POP_FRONT pending current)
      if(current IN_LIST reached OR NOT current IN_LIST libraries)
        continue()
      endif()
      list(APPEND reached ${current})
      get_target_property(deps ${current} LINK_LIBRARIES)
      if(deps)
        list(APPEND pending ${deps})
      endif()
    endwhile()
    set(folders "")
    foreach(target IN LISTS reached)
      get_target_property(folder ${target} SOURCE_DIR)
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder})
      list(APPEND folders ${folder})
    endforeach()
    get_target_property(folder ${library} SOURCE_DIR)
    get_target_property(sources ${library} SOURCES)
    set(paths "")
    foreach(source IN LISTS sources)
      file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${folder}/${source})
      list(APPEND paths ${path})
    endforeach()
    list(JOIN paths "," paths)
    list(JOIN folders "," folders)
    string(APPEND lines "${library} ${paths} ${folders}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/hulvo_layers.txt "${lines}")
  add_test(NAME hulvo_layers
           COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_layers.py
                   ${PROJECT_BINARY_DIR}/hulvo_layers.txt ${PROJECT_SOURCE_DIR})
endfunction()

# hulvo_check_instruction_sets(): a test that the libraries' AVX2 and
# AVX-512 code lies only in the functions chosen at load time for the
# processors that have them (x86-64).
function(hulvo_check_instruction_sets)
  if(NOT HULVO_BUILD_TESTS OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY HULVO_LIBRARIES)
  set(archives "")
  foreach(library IN LISTS libraries)
    list(APPEND archives $<TARGET_FILE:${library}>)
  endforeach()
  add_test(NAME hulvo_instruction_sets
           COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_instruction_sets.py ${archives})
  set_tests_properties(hulvo_instruction_sets PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# hulvo_fuzzer(NAME <target> SOURCES <file>... [DEPS <target>...])
# A libFuzzer target, built only with HULVO_BUILD_FUZZERS; the executable
# lands at the top of the build tree, where tests/run_fuzz.sh runs it.
function(hulvo_fuzzer)
  if(NOT HULVO_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()
