# One warning set for every target of the project.
add_library(tarven_warnings INTERFACE)
target_compile_options(tarven_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef
  -Wmissing-declarations -Wcast-qual -Wnull-dereference)
# g++ 12 reports std::string concatenation at -O2 and above as overlapping
# copies (a known false positive of its -Wrestrict); keep the warning off there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tarven_warnings INTERFACE -Wno-restrict)
endif()
if(TARVEN_WERROR)
  target_compile_options(tarven_warnings INTERFACE -Werror)
endif()
if(TARVEN_FORCE_SCALAR)
  target_compile_definitions(tarven_warnings INTERFACE TARVEN_FORCE_SCALAR=1)
endif()

# tarven_module(name sources...) makes a static library whose include path
# is its own folder only, with the warning set. Installed, its users find the
# headers both as <tarven/cb.h> and by their bare names. The warning set is
# the build's own: a static library carries its private links into the
# installed package, so it is linked as a build-tree-only entry, which the
# export leaves out.
function(tarven_module name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:include/tarven>
    $<INSTALL_INTERFACE:include>)
  target_link_libraries(${name} PRIVATE $<BUILD_INTERFACE:tarven_warnings>)
endfunction()
