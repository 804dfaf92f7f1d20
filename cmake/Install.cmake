# What `cmake --install` puts under the prefix: the two programs, their
# manual pages, and the shared VQ modules as static libraries with their
# headers and a CMake package, so that another program can say
#   find_package(tarven REQUIRED)
#   target_link_libraries(app PRIVATE tarven::tarven)
# and include <tarven/cb.h> or <tarven/study.h> (or "cb.h", "study.h").
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Every module with the default runtime (the process exit and the heap), for
# consumers: one target to link. Its name in the build tree is not "tarven",
# which the program has; exported and aliased it is tarven::tarven.
add_library(tarven_library INTERFACE)
target_link_libraries(tarven_library INTERFACE vqstudy vqcb vqfile random memctrl interfc
                      tarven_runtime)
set_target_properties(tarven_library PROPERTIES EXPORT_NAME tarven)
add_library(tarven::tarven ALIAS tarven_library)

set(tarven_programs tarven)
if(TARVEN_VQTOOL)
  list(APPEND tarven_programs vqtool)
endif()
install(TARGETS ${tarven_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/tarven.1 ${PROJECT_SOURCE_DIR}/doc/vqtool.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The module targets name include/tarven as their installed include path, so
# all public headers go there side by side (cb.h includes file.h by name).
set(tarven_module_libraries interfc interfc_exit memctrl memctrl_heap random vqfile vqcb vqstudy)
install(FILES
          ${PROJECT_SOURCE_DIR}/support/interfc/interfc.h
          ${PROJECT_SOURCE_DIR}/support/memctrl/memctrl.h
          ${PROJECT_SOURCE_DIR}/support/random/random.h
          ${PROJECT_SOURCE_DIR}/modules/file/file.h
          ${PROJECT_SOURCE_DIR}/modules/cb/cb.h
          ${PROJECT_SOURCE_DIR}/modules/cb/lloyd.h
          ${PROJECT_SOURCE_DIR}/modules/study/study.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarven)

install(TARGETS ${tarven_module_libraries} tarven_runtime tarven_library
        EXPORT tarvenTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(tarven_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tarven)
install(EXPORT tarvenTargets NAMESPACE tarven:: DESTINATION ${tarven_package_dir})
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tarvenConfig.cmake @ONLY CONTENT [[
# The shared VQ modules of tarven @PROJECT_VERSION@. Targets:
#   tarven::tarven   all of the modules below with tarven_runtime: link this
#   tarven::vqstudy  random codebooks, the best of many, run settings (study.h)
#   tarven::vqcb     vectors, codebooks, training sets, partitionings, errors,
#                    the generalised Lloyd algorithm (lloyd.h)
#   tarven::vqfile   file opening, integer I/O, file names, bit streams
#   tarven::random   the random-number generator
#   tarven::memctrl  counted allocation
#   tarven::interfc  messages, keys, signals, progress display
#   tarven::tarven_runtime  the process exit and the heap a program links
# A program links tarven::tarven, or single modules and tarven_runtime (or
# its own ExitProcess and HeapAcquire). Headers: <tarven/study.h>,
# <tarven/lloyd.h>, <tarven/cb.h>, <tarven/file.h>, <tarven/memctrl.h>,
# <tarven/random.h>, <tarven/interfc.h>, or their bare names.
# The engine's worker threads.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/tarvenTargets.cmake")
]])
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvenConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarvenConfig.cmake
              ${PROJECT_BINARY_DIR}/tarvenConfigVersion.cmake
        DESTINATION ${tarven_package_dir})

if(TARVEN_TESTS AND TARVEN_END_TO_END)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
