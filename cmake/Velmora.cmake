# Shared build helpers. Every folder of src/ and engine/ is one static library;
# every folder of tests/ is one test executable.

# ccache in a directory outside the clone; CCACHE_BASEDIR makes a fresh
# clone in another folder hit the same entries. The shared folder serves
# every account that can write it (root makes it); any other account caches
# in a folder of its own rather than failing every compile. The choice is
# made at each configure, and scripts/build reconfigures when it no longer
# holds (VELMORA_CCACHE_DIR changed, or the folder became unwritable).
find_program(VELMORA_CCACHE ccache)
if(VELMORA_CCACHE)
  set(_shared_ccache_dir "/var/cache/velmora-ccache")
  if(DEFINED ENV{VELMORA_CCACHE_DIR} AND NOT "$ENV{VELMORA_CCACHE_DIR}" STREQUAL "")
    set(_ccache_dir "$ENV{VELMORA_CCACHE_DIR}")
    set(_ccache_why "VELMORA_CCACHE_DIR")
  else()
    # Made where this account may; elsewhere the test below answers no.
    execute_process(COMMAND mkdir -p ${_shared_ccache_dir} OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND test -d ${_shared_ccache_dir} -a -w ${_shared_ccache_dir} -a -x ${_shared_ccache_dir}
                    RESULT_VARIABLE _shared_unusable)
    if(_shared_unusable EQUAL 0)
      set(_ccache_dir ${_shared_ccache_dir})
      set(_ccache_why "the shared folder")
    else()
      if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
        set(_ccache_dir "$ENV{XDG_CACHE_HOME}/velmora-ccache")
      else()
        set(_ccache_dir "$ENV{HOME}/.cache/velmora-ccache")
      endif()
      set(_ccache_why "${_shared_ccache_dir} is not writable by this account")
    endif()
  endif()
  file(MAKE_DIRECTORY ${_ccache_dir})
  message(STATUS "ccache folder: ${_ccache_dir} (${_ccache_why})")
  set(VELMORA_CCACHE_DIR_IN_USE ${_ccache_dir} CACHE INTERNAL "the compiler cache folder this build uses")
  set(VELMORA_CCACHE_DIR_FROM_ENV "$ENV{VELMORA_CCACHE_DIR}" CACHE INTERNAL "VELMORA_CCACHE_DIR at the last configure")
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_DIR=${_ccache_dir} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=5G ${VELMORA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

# Fast linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=mold" VELMORA_HAS_MOLD)
check_linker_flag(CXX "-fuse-ld=lld" VELMORA_HAS_LLD)
if(VELMORA_HAS_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(VELMORA_HAS_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The desktop program looks for its service in binaries/ of its own folder,
# under a name with the target triple.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE VELMORA_TARGET_TRIPLE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(VELMORA_SHIPPED_SERVICE_NAME velmora-service-${VELMORA_TARGET_TRIPLE})

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Asio and Beast are compiled once (src/core/asio_impl.cpp, beast_impl.cpp).
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED)

# velmora_include_root(TARGET FOLDER): TARGET's public include folder holds
# FOLDER alone, under the name includes spell it with ("core/...",
# "library/scan/...", "platform/webview/...", "engine/db/..."): a link to the
# folder in a build-tree root of the target's own, at the folder's place in
# the source tree, so that a header's path still ends in "src/core/..." (log
# lines name it so). A target thus sees the headers of the libraries it
# links, directly or through others, and no more.
function(velmora_include_root target folder)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${folder})
  set(_root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(_parent ${_root}/${_rel} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  file(CREATE_LINK ${folder} ${_root}/${_rel} SYMBOLIC)
  if(_rel MATCHES "^src/")
    set(_root ${_root}/src)
  endif()
  target_include_directories(${target} PUBLIC ${_root})
endfunction()

# velmora_warnings_are_errors(): with VELMORA_WERROR on, a warning fails the
# build of every target in the calling folder and the folders below it.
function(velmora_warnings_are_errors)
  if(VELMORA_WERROR)
    add_compile_options(-Werror)
  endif()
endfunction()

# velmora_library(NAME DEPS...): static library of the .cpp files in the
# current folder (and its subfolders), named velmora_NAME.
function(velmora_library name)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(velmora_${name} STATIC ${_srcs})
  velmora_include_root(velmora_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGN)
    target_link_libraries(velmora_${name} PUBLIC ${ARGN})
  endif()
endfunction()

# velmora_tests(NAME DEPS...): one GoogleTest executable from the .cpp files of
# the current folder. Suites whose name begins with "Integration" are labelled
# integration, "Gui" gui, the rest unit (a parameterised suite's name comes
# after its instantiation prefix: "Cases/IntegrationX.Y/0"); suites ending in
# "Child" are bodies of child processes that a test starts from its own
# binary, not tests. A parameterised row is named by its suite's name
# generator (or its index), never by a dump of its value.
function(velmora_tests name)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(tests_${name} ${_srcs})
  target_link_libraries(tests_${name} PRIVATE ${ARGN} velmora_test_support velmora_test_private_home GTest::gtest
                        GTest::gmock GTest::gtest_main)
  if(VELMORA_TESTING_BUILD)
    target_compile_definitions(tests_${name} PRIVATE VELMORA_TESTING_BUILD=1)
  endif()
  gtest_discover_tests(tests_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
    TEST_FILTER "-Integration*:*/Integration*:Gui*:*/Gui*:*Child.*" PROPERTIES LABELS unit TIMEOUT 300)
  gtest_discover_tests(tests_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
    TEST_FILTER "Integration*:*/Integration*" PROPERTIES LABELS integration TIMEOUT 600)
  gtest_discover_tests(tests_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
    TEST_FILTER "Gui*:*/Gui*" PROPERTIES LABELS gui TIMEOUT 600 RUN_SERIAL TRUE)
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt.
function(velmora_add_subfolders)
  file(GLOB _children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_c ${_children})
    if(IS_DIRECTORY ${_c} AND EXISTS ${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endfunction()
