# qor_package(NAME <name> SOURCES <files...> DEPS <deps...> [TEST_DEPS <deps...>] [TEST_SHARDS <n>] [EMBED <prefix> <files...>])
#
# Makes the static library qor_<name> from SOURCES (the *_test.cpp files in the
# folder are left out of it) and, when *_test.cpp files exist in the folder, the
# test binary qor_<name>_test registered with ctest. DEPS names other packages
# (by their short name, e.g. "base") or third-party short names from deps.cmake
# (e.g. "json", "sqlite") or plain CMake targets.
function(qor_resolve_deps out)
  set(result)
  foreach(d IN LISTS ARGN)
    if(DEFINED QOR_DEP_${d})
      list(APPEND result ${QOR_DEP_${d}})
    elseif(d MATCHES "::" OR TARGET ${d})
      list(APPEND result ${d})
    else()
      list(APPEND result qor_${d})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(qor_package)
  cmake_parse_arguments(P "" "NAME;TEST_SHARDS" "SOURCES;DEPS;TEST_DEPS;TEST_SOURCES" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "qor_package needs NAME")
  endif()
  set(lib qor_${P_NAME})
  # While several people work in one tree, a half-written package can be left
  # out of a developer build instead of stopping it (never in CI).
  if(QOR_ALLOW_PARTIAL)
    foreach(src IN LISTS P_SOURCES)
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        message(WARNING "qor_package ${P_NAME}: ${src} is missing; package left out")
        return()
      endif()
    endforeach()
  endif()
  qor_resolve_deps(deps ${P_DEPS})
  if(P_SOURCES)
    add_library(${lib} STATIC ${P_SOURCES})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/core ${PROJECT_BINARY_DIR}/core)
    target_link_libraries(${lib} PUBLIC ${deps})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/core)
    target_link_libraries(${lib} INTERFACE ${deps})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(APPEND tests ${P_TEST_SOURCES})
  if(tests AND QOR_TESTS)
    qor_resolve_deps(tdeps ${P_TEST_DEPS})
    add_executable(${lib}_test ${tests})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${tdeps} GTest::gmock GTest::gtest_main)
    set(test_env "QOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};QOR_BINARY_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
    if(P_TEST_SHARDS)
      # A binary whose tests mostly wait on the processes they start runs as
      # gtest shards, so that ctest -j overlaps them.
      math(EXPR last "${P_TEST_SHARDS} - 1")
      foreach(i RANGE ${last})
        add_test(NAME ${P_NAME}_${i} COMMAND ${lib}_test)
        set_tests_properties(${P_NAME}_${i} PROPERTIES
          ENVIRONMENT "${test_env};GTEST_TOTAL_SHARDS=${P_TEST_SHARDS};GTEST_SHARD_INDEX=${i}")
      endforeach()
    else()
      add_test(NAME ${P_NAME} COMMAND ${lib}_test)
      set_tests_properties(${P_NAME} PROPERTIES ENVIRONMENT "${test_env}")
    endif()
  endif()
endfunction()

# qor_embed(TARGET <target> NAME <symbol> BASE <dir> FILES <files...>)
#
# Generates a .cpp that carries FILES (paths relative to BASE) as byte arrays and
# adds it to <target>. The generated code defines, in namespace qor::embed,
#   const std::vector<qor::embed::File>& <symbol>();
# each File holding the relative path and the bytes (see base/embed.hpp).
function(qor_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME}.cpp)
  set(abs)
  foreach(f IN LISTS E_FILES)
    list(APPEND abs ${E_BASE}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${E_NAME} -DBASE=${E_BASE} "-DFILES=${E_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
