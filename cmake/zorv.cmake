# Helpers shared by every package's CMakeLists.txt.

set(ZORV_WARNINGS -Wall -Wextra)
set(ZORV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

if(ZORV_SANITIZE)
  # The sanitized tree (make test) is built with clang (see the Makefile): at
  # -O0 with the sanitizers it compiles an object in about half the time GCC
  # takes at -Og, or at -O0, and keeps every check and a full stack in
  # reports; the whole build is about 0.6 of GCC's and the tests' run a
  # fraction of it. Under GCC the application keeps -Og (about twice as fast
  # as unoptimised code, in three fifths of -O1's compile time) and the tests'
  # own objects -O0 (GoogleTest's and the fixtures' templates are most of
  # their code).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-O0 ${ZORV_SAN_FLAGS})
  else()
    add_compile_options(-Og ${ZORV_SAN_FLAGS})
  endif()
  set(ZORV_TEST_OPTIMIZE -O0)
  # Line tables only (-g1): the sanitizers' reports keep their functions, files
  # and lines, and the test programs link in a fraction of the time they take
  # with full debug information (which made up most of their size).
  add_compile_options(-g1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang's DWARF 5 line tables resolve to no file or line in the crash
    # reporter's stack library (GCC's libbacktrace); version 4 does.
    add_compile_options(-gdwarf-4)
  else()
    # At -O1 with the sanitizers GCC reports maybe-uninitialized values inside
    # the standard library (std::regex's std::function states) that are not
    # there; the release build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
  # For the code that depends on the address sanitizer being in: one name
  # under both compilers (clang does not define GCC's __SANITIZE_ADDRESS__).
  add_compile_definitions(ZORV_ASAN)
  # The sanitized programs are not position independent: their data holds
  # millions of pointers (the sanitizers' descriptors of every check), which a
  # position-independent program relocates at each start, and the tests start
  # programs about a thousand times a run. Objects stay as they are (ccache).
  add_link_options(-no-pie)
else()
  # Line tables in every build: the crash reporter names the file and line
  # of each frame of a fault from them, and a report's duplicate key is the
  # file and line of its innermost own frame.
  add_compile_options(-g1)
endif()

# lld links the big test programs in about half the time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ZORV_HAVE_LLD)
if(ZORV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  # lld writes the program from memory instead of through a mapping of the
  # output file: a fifth less CPU for a sanitized test program (160 MB), most
  # of it the page faults of filling the mapping.
  add_link_options(-Wl,--no-mmap-output-file)
endif()

# Precompiled headers (ZORV_PCH): the standard library's, Boost's and fmt's
# headers that most sources include, parsed once per build tree instead of in
# every object (they are nine tenths of an object's preprocessed lines). Two
# of them: zorv_pch for the libraries and benchmarks, zorv_pch_test with
# GoogleTest and GoogleMock for the tests; every object of those targets
# reuses one of the two. Only outside headers go in: touching a header of the
# project still recompiles only the objects that include it.
set(ZORV_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <exception> <filesystem> <fstream> <functional> <future> <limits> <map>
  <memory> <mutex> <optional> <random> <set> <span> <sstream> <stdexcept> <string> <string_view>
  <thread> <tuple> <type_traits> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <boost/describe.hpp> <boost/json.hpp> <fmt/format.h>)

# zorv_interface_definitions(<out> <target>...): the compile definitions that
# linking <target>s gives, through the targets they link in turn.
function(zorv_interface_definitions out)
  set(defs "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(DEFINED seen_${t} OR NOT TARGET ${t})
      continue()
    endif()
    set(seen_${t} TRUE)
    get_target_property(d ${t} INTERFACE_COMPILE_DEFINITIONS)
    if(d)
      list(APPEND defs ${d})
    endif()
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND queue ${libs})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES defs)
  set(${out} "${defs}" PARENT_SCOPE)
endfunction()

# zorv_setup_pch(): the two precompiled-header targets, once the libraries
# are found. A precompiled header serves an object only when the macros its
# headers test are defined alike in both, so the definitions that Boost's and
# fmt's targets give their users (which choose their shared libraries'
# linkage) are given to every object of the tree, and so is -pthread (which
# the threads' target gives, defining _REENTRANT); they change nothing in an
# object that does not use those libraries or threads.
function(zorv_setup_pch)
  if(NOT ZORV_PCH)
    return()
  endif()
  zorv_interface_definitions(defs Boost::json Boost::url Boost::system fmt::fmt)
  add_compile_definitions(${defs})
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
  set(src ${CMAKE_BINARY_DIR}/generated/zorv_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// The precompiled headers' own object (nothing links it).\n" @ONLY)
  add_library(zorv_pch OBJECT ${src})
  target_compile_options(zorv_pch PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(zorv_pch PRIVATE Boost::json fmt::fmt)
  target_precompile_headers(zorv_pch PRIVATE ${ZORV_PCH_HEADERS})
  if(ZORV_TESTS)
    add_library(zorv_pch_test OBJECT ${src})
    target_compile_options(zorv_pch_test PRIVATE ${ZORV_WARNINGS} ${ZORV_TEST_OPTIMIZE})
    target_link_libraries(zorv_pch_test PRIVATE Boost::json fmt::fmt GTest::gtest GTest::gmock)
    target_precompile_headers(zorv_pch_test PRIVATE ${ZORV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# zorv_use_pch(<target> [TEST]): <target>'s C++ objects use zorv_pch (with
# TEST: zorv_pch_test).
function(zorv_use_pch target)
  if(NOT ZORV_PCH)
    return()
  endif()
  set(pch zorv_pch)
  if("TEST" IN_LIST ARGN)
    set(pch zorv_pch_test)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# zorv_unity(<target>): with ZORV_UNITY (the sanitized tree's default), the
# target's files compile four to an object: the standard library's, Boost's,
# GoogleTest's and the fixtures' templates they share are instantiated once per
# object, which takes about a quarter off the tests' compile time and a sixth
# off the application's. Helpers at file scope then need names of their own
# within a package.
function(zorv_unity target)
  if(ZORV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  endif()
endfunction()

# zorv_package(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per package, named zorv_<name>. Headers are included as
# "<folder under backend>/<file>.hpp", e.g. "internal/platform/core/error.hpp".
function(zorv_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zorv_${name} STATIC ${P_SOURCES})
  target_include_directories(zorv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/backend ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(zorv_${name} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(zorv_${name} PUBLIC ${P_DEPS})
  zorv_use_pch(zorv_${name})
  zorv_unity(zorv_${name})
endfunction()

# zorv_test(<name> SOURCES ... DEPS ... [SERVER] [COST <seconds>])
# The GoogleTest cases of a package; each of its test suites becomes one CTest
# test in the package's build folder, run in one process (cmake/gtest_suites.py;
# a large suite is split in parts). COST: about how long each of its cases
# runs, for a package of long cases; CTest starts the costliest first, so a
# long case started last does not set the wall time of a fresh build tree,
# which has no timings of earlier runs. SERVER: the cases start zorvane-server;
# ZORV_SERVER_BIN is the server's path relative to the program's folder
# (dbtest::BesideThisProgram makes it whole), so the objects do not carry the
# build folder and ccache serves them to any clone.
#
# The packages' cases of less than 10 s share a few programs at the top of the
# build tree (made by zorv_finish_tests): a sanitized test program holds most
# of the application, and linking it a few times instead of once per package
# saves most of the links' time. Their objects are the object library
# <name>_objects; the target <name> builds the shared program and its tests'
# listing. Each CTest test still runs the cases of one package only, in that
# package's folder. A package of longer cases keeps a program of its own.
function(zorv_test name)
  if(NOT ZORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERVER" "COST" "SOURCES;DEPS" ${ARGN})
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  set(props ENVIRONMENT "ZORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # Programs of cases of 10 s or more: scripts/test-all starts them as soon as
  # they are built (build/test/long), beside the rest of the build. Those of
  # 30 s or more ("longest", which the pattern "long" matches too) set the end
  # of a whole run: scripts/test-all gives them a scheduling group of their own.
  if(T_COST GREATER_EQUAL 30)
    list(APPEND props LABELS longest)
  elseif(T_COST GREATER_EQUAL 10)
    list(APPEND props LABELS long)
  endif()
  set(tests ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include}
"if(EXISTS \"${tests}\")
  include(\"${tests}\")
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})

  if(T_COST LESS 10)
    set(target ${name}_objects)
    add_library(${target} OBJECT ${T_SOURCES})
    target_link_libraries(${target} PUBLIC ${T_DEPS} GTest::gtest GTest::gmock)
    set(server_dir ${CMAKE_BINARY_DIR})
  else()
    set(target ${name})
    add_executable(${target} ${T_SOURCES})
    target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    set(server_dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  target_compile_options(${target} PRIVATE ${ZORV_WARNINGS} ${ZORV_TEST_OPTIMIZE})
  zorv_use_pch(${target} TEST)
  zorv_unity(${target})
  if(T_SERVER)
    add_dependencies(${target} zorvane-server)
    file(RELATIVE_PATH server ${server_dir} ${CMAKE_BINARY_DIR}/zorvane-server)
    target_compile_definitions(${target} PRIVATE ZORV_SERVER_BIN="${server}")
  endif()

  if(T_COST LESS 10)
    # What zorv_finish_tests needs to list this package's cases in the shared
    # program: name, folder, seconds per case, sources and test properties,
    # as one line of the listing's manifest.
    set(sources "")
    foreach(src IN LISTS T_SOURCES)
      get_filename_component(src ${src} ABSOLUTE)
      list(APPEND sources ${src})
    endforeach()
    string(REPLACE ";" "|" sources "${sources}")
    string(REPLACE ";" "|" props "${props}")
    set_property(GLOBAL APPEND PROPERTY ZORV_SHARED_TESTS ${name})
    set_property(GLOBAL PROPERTY ZORV_MANIFEST_${name}
      "${name}\t${tests}\t${CMAKE_CURRENT_BINARY_DIR}\t${T_COST}\t${sources}\t${props}\n")
    return()
  endif()

  set_property(GLOBAL APPEND PROPERTY ZORV_LONG_TESTS ${name})
  string(REPLACE ";" "|" props "${props}")
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${name}_manifest.txt)
  file(CONFIGURE OUTPUT ${manifest} CONTENT "${name}\t${tests}\t${CMAKE_CURRENT_BINARY_DIR}\t${T_COST}\t*\t${props}\n" @ONLY)
  zorv_list_tests(${name} ${manifest} ${tests})
endfunction()

# zorv_list_tests(<program> <manifest> <tests file>...): the target
# <program>_tests, which lists the program's suites into the packages' tests
# files that its manifest names (cmake/gtest_suites.py). The suites are listed
# right after the link, while the build goes on with other steps, rather than
# one program after another when CTest starts. A listing runs no test: its
# leak check at exit (most of a listing's time in a sanitized program) is left
# to the test runs.
function(zorv_list_tests program manifest)
  add_custom_command(OUTPUT ${ARGN}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${ZORV_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.py
            $<TARGET_FILE:${program}> ${manifest} ${CMAKE_BINARY_DIR}
    DEPENDS ${program} ${manifest} ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.py
    COMMENT "Listing the tests of ${program}"
    VERBATIM)
  add_custom_target(${program}_tests ALL DEPENDS ${ARGN})
endfunction()

# zorv_test_layer(<out> <target>): "app" when <target> links zorv_app,
# directly or through other libraries; else "db" when it links zorv_db; else "".
function(zorv_test_layer out target)
  set(layer "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(DEFINED seen_${t} OR NOT TARGET ${t})
      continue()
    endif()
    set(seen_${t} TRUE)
    if(t STREQUAL "zorv_app")
      set(layer app)
      break()
    elseif(t STREQUAL "zorv_db")
      set(layer db)
    endif()
    get_target_property(type ${t} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND libs ${interface})
    endif()
    foreach(lib IN LISTS libs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      list(APPEND queue ${lib})
    endforeach()
  endwhile()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# zorv_test_program(<program> <package>...): one program of the packages' test
# objects, its listing, and the target <package> of each package.
function(zorv_test_program program)
  add_executable(${program})
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  set(outputs "")
  set(manifest_text "")
  foreach(name IN LISTS ARGN)
    target_link_libraries(${program} PRIVATE ${name}_objects)
    get_target_property(dir ${name}_objects BINARY_DIR)
    list(APPEND outputs ${dir}/${name}_tests.cmake)
    get_property(line GLOBAL PROPERTY ZORV_MANIFEST_${name})
    string(APPEND manifest_text "${line}")
  endforeach()
  target_link_libraries(${program} PRIVATE GTest::gtest_main)
  set(manifest ${CMAKE_BINARY_DIR}/${program}_manifest.txt)
  file(CONFIGURE OUTPUT ${manifest} CONTENT "${manifest_text}" @ONLY)
  zorv_list_tests(${program} ${manifest} ${outputs})
  # `cmake --build build/test --target <package>_test` builds what runs that
  # package's tests.
  foreach(name IN LISTS ARGN)
    add_custom_target(${name})
    add_dependencies(${name} ${program}_tests)
  endforeach()
endfunction()

# zorv_finish_tests(): the shared test programs and their listings; the target
# long-tests (the long test programs and their listings) and build/test/long,
# a CTest folder holding only their tests.
#
# Three shared programs: zorvane-app-tests for the packages whose tests use
# the assembled application (zorv_app), zorvane-db-tests for the others that
# use the database (zorv_db), zorvane-tests for the rest. Each test process
# pays for the whole of its program at start and exit (the sanitizers register
# its globals and the leak check scans its data, which grow with every test
# object linked in), so the many short processes of the lower packages do not
# carry the application and the other packages' tests: one program for all
# would cost more in those than it saves in the two links fewer.
function(zorv_finish_tests)
  if(NOT ZORV_TESTS)
    return()
  endif()
  get_property(shared GLOBAL PROPERTY ZORV_SHARED_TESTS)
  set(app "")
  set(db "")
  set(lower "")
  foreach(name IN LISTS shared)
    zorv_test_layer(layer ${name}_objects)
    if(layer STREQUAL "app")
      list(APPEND app ${name})
    elseif(layer STREQUAL "db")
      list(APPEND db ${name})
    else()
      list(APPEND lower ${name})
    endif()
  endforeach()
  if(lower)
    zorv_test_program(zorvane-tests ${lower})
  endif()
  if(db)
    zorv_test_program(zorvane-db-tests ${db})
  endif()
  if(app)
    zorv_test_program(zorvane-app-tests ${app})
  endif()

  get_property(long GLOBAL PROPERTY ZORV_LONG_TESTS)
  set(content "# The long test programs only; generated by zorv_finish_tests.\n")
  set(lists "")
  foreach(name IN LISTS long)
    get_target_property(dir ${name} BINARY_DIR)
    string(APPEND content "include(\"${dir}/${name}_include.cmake\")\n")
    list(APPEND lists ${name}_tests)
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/long/CTestTestfile.cmake "${content}")
  add_custom_target(long-tests)
  if(lists)
    add_dependencies(long-tests ${lists})
  endif()
endfunction()

# zorv_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program run by `make bench`.
function(zorv_bench name)
  if(NOT ZORV_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  zorv_use_pch(${name})
  set_property(GLOBAL APPEND PROPERTY ZORV_BENCHES ${name})
endfunction()

function(zorv_finish_benchmarks)
  if(NOT ZORV_BENCH)
    return()
  endif()
  get_property(benches GLOBAL PROPERTY ZORV_BENCHES)
  set(list_file ${CMAKE_BINARY_DIR}/benchmarks.txt)
  set(content "")
  foreach(b IN LISTS benches)
    string(APPEND content "$<TARGET_FILE:${b}>\n")
  endforeach()
  file(GENERATE OUTPUT ${list_file} CONTENT "${content}")
  add_custom_target(benchmarks DEPENDS ${benches})
endfunction()

# zorv_platform_part(<name> SOURCES ... DEPS ...): one part of package platform,
# the static library zorv_platform_<name>; zorv_platform links them all.
function(zorv_platform_part name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  zorv_package(platform_${name} SOURCES ${P_SOURCES} DEPS ${P_DEPS})
endfunction()

# zorv_embed_sql(<target> <dir> <namespace> [FOLDERS <sub>...])
# Embeds the .sql files at the root of <dir> into static library <target>;
# FOLDERS adds those of each sub-folder, named "<sub>/<file>.sql".
# The generated header "<path>/fs.hpp" (the namespace without its leading
# "zorv::", "::" read as "/", e.g. zorv::migrations gives "migrations/fs.hpp")
# declares
#   namespace <namespace> { std::span<const zorv::db::EmbeddedFile> FS(); }
# with the files in name order. Adding, removing or editing a file re-runs
# the configure step, so the program always carries the current files.
# zorv_embed_migrations is the same for a migration series (NNNNN_slug.sql).
function(zorv_embed_migrations target dir ns)
  zorv_embed_sql(${target} ${dir} ${ns})
endfunction()

function(zorv_embed_sql target dir ns)
  cmake_parse_arguments(E "" "" "FOLDERS" ${ARGN})
  set(patterns ${dir}/*.sql)
  foreach(sub IN LISTS E_FOLDERS)
    list(APPEND patterns ${dir}/${sub}/*.sql)
  endforeach()
  file(GLOB scripts CONFIGURE_DEPENDS ${patterns})
  list(SORT scripts)
  string(REGEX REPLACE "^zorv::" "" rel "${ns}")
  string(REPLACE "::" "/" rel "${rel}")
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${rel})
  set(entries "")
  set(blobs "")
  set(i 0)
  foreach(script IN LISTS scripts)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
    file(RELATIVE_PATH name ${dir} ${script})
    file(READ ${script} hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    # Every byte as \xNN: exact for any content, and one escape never runs
    # into the next because each starts with a backslash.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(APPEND blobs "const char kFile${i}[] = \"${escaped}\";\n")
    string(APPEND entries "    {\"${name}\", std::string_view(kFile${i}, ${size})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(CONFIGURE OUTPUT ${out_dir}/fs.hpp CONTENT
"#pragma once
// Generated by zorv_embed_sql from ${rel}; do not edit.
#include <span>

#include \"db/core/embed.hpp\"

namespace ${ns} {
// The embedded files, in name order.
std::span<const zorv::db::EmbeddedFile> FS();
}  // namespace ${ns}
" @ONLY)
  if(i EQUAL 0)
    set(array "static const std::span<const zorv::db::EmbeddedFile> kFiles;")
  else()
    set(array "static const zorv::db::EmbeddedFile kFiles[] = {\n${entries}  };")
  endif()
  file(CONFIGURE OUTPUT ${out_dir}/fs.cpp CONTENT
"// Generated by zorv_embed_sql from ${rel}; do not edit.
#include \"${rel}/fs.hpp\"

#include <string_view>

namespace ${ns} {
namespace {
${blobs}}  // namespace

std::span<const zorv::db::EmbeddedFile> FS() {
  ${array}
  return kFiles;
}
}  // namespace ${ns}
" @ONLY)
  add_library(${target} STATIC ${out_dir}/fs.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/backend ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC zorv_db)
endfunction()

# zorv_fuzz_binary(<output> SOURCES ... [FLAGS ...] [DEPENDS ...] [LIBS ...])
# A libFuzzer program built with clang (ZORV_CLANGXX) apart from the tree's
# own flags: each source compiled on its own through the compiler launcher (so
# ccache serves a fresh clone), then linked. A source's object serves every
# program of the folder that has it, so the programs of one folder give the
# same FLAGS. FLAGS: more compile flags; DEPENDS: headers the sources include;
# LIBS: more link inputs (generator expressions that give lists, such as
# $<TARGET_OBJECTS:...>, are expanded).
function(zorv_fuzz_binary out)
  cmake_parse_arguments(F "" "" "SOURCES;FLAGS;DEPENDS;LIBS" ${ARGN})
  get_filename_component(name ${out} NAME)
  set(flags -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz_objects)
  get_property(made DIRECTORY PROPERTY ZORV_FUZZ_OBJECTS)
  get_property(made_flags DIRECTORY PROPERTY ZORV_FUZZ_FLAGS)
  if(made AND NOT "${made_flags}" STREQUAL "${F_FLAGS}")
    message(FATAL_ERROR "zorv_fuzz_binary(${name}): the programs of one folder share their objects and give the same FLAGS")
  endif()
  set_property(DIRECTORY PROPERTY ZORV_FUZZ_FLAGS "${F_FLAGS}")
  set(objects "")
  foreach(src IN LISTS F_SOURCES)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(MAKE_C_IDENTIFIER "${rel}" id)
    set(obj ${dir}/${id}.o)
    if(NOT obj IN_LIST made)
      add_custom_command(
        OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${zorv_launcher} ${ZORV_CLANGXX} ${flags} -I${CMAKE_SOURCE_DIR}/backend ${F_FLAGS} -c ${src} -o ${obj}
        DEPENDS ${src} ${F_DEPENDS}
        COMMENT "Compiling ${rel} for the fuzz programs"
        COMMAND_EXPAND_LISTS
        VERBATIM)
      list(APPEND made ${obj})
    endif()
    list(APPEND objects ${obj})
  endforeach()
  set_property(DIRECTORY PROPERTY ZORV_FUZZ_OBJECTS "${made}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${ZORV_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${F_LIBS} -o ${out} -pthread
    DEPENDS ${objects}
    COMMENT "Linking ${name}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
endfunction()
