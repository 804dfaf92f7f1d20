# Run by ctest with cmake -P: installs BUILD_DIR into WORK_DIR/prefix, checks
# what landed there, then builds and runs the consumer against it.

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

set(config_option)
if(CONFIG)
  set(config_option --config ${CONFIG})
endif()
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_option})

foreach(file
        bin/tarven bin/vqtool
        share/man/man1/tarven.1 share/man/man1/vqtool.1
        include/tarven/cb.h include/tarven/file.h include/tarven/interfc.h
        include/tarven/memctrl.h include/tarven/random.h include/tarven/study.h
        include/tarven/lloyd.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE package_files ${prefix}/*/tarvenConfig.cmake)
if(NOT package_files)
  message(FATAL_ERROR "no tarvenConfig.cmake under ${prefix}")
endif()

set(flags)
if(SANITIZE)
  set(flags -DCMAKE_CXX_FLAGS=-fsanitize=address,undefined
            -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined)
elseif(TSAN)
  set(flags -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread)
endif()
run("configuring the consumer"
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${CONFIG}
    -DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_PREFIX=${prefix} ${flags})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer ${config_option})

file(GLOB_RECURSE consumer ${WORK_DIR}/consumer/consumer ${WORK_DIR}/consumer/*/consumer)
run("the consumer" ${consumer} ${WORK_DIR}/three.ts)
set(expected "vectors=3 totalfreq=6 error=116.666667 draw=5\n")
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "the consumer printed\n${run_output}instead of\n${expected}")
endif()

# The installed programs run from the prefix.
run("installed vqtool" ${prefix}/bin/vqtool info ${WORK_DIR}/three.ts)
if(NOT run_output MATCHES "\nGenerationMethod: made by the consumer\n")
  message(FATAL_ERROR "vqtool info printed\n${run_output}")
endif()
run("installed tarven" ${prefix}/bin/tarven -S3 -N1 -Q0 ${WORK_DIR}/three.ts)
if(NOT run_output STREQUAL "0.000000\n")
  message(FATAL_ERROR "tarven printed\n${run_output}")
endif()

# The README's library example: its two files, built against the installed
# package with tarven::tarven alone and <tarven/...> includes, give the error
# that the installed tarven printed for the same codebook.
run("configuring the example"
    ${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/example -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${CONFIG}
    -DCMAKE_PREFIX_PATH=${prefix} ${flags})
run("building the example" ${CMAKE_COMMAND} --build ${WORK_DIR}/example ${config_option})
file(GLOB_RECURSE example ${WORK_DIR}/example/example ${WORK_DIR}/example/*/example)
run("a codebook for the example"
    ${CMAKE_COMMAND} -E env TARVEN_SEED=2026
    ${prefix}/bin/tarven -C -S64 -Q0 ${SOURCE_DIR}/data/camera.ts ${WORK_DIR}/book)
if(NOT run_output MATCHES "^Error = ([0-9.]+)\n$")
  message(FATAL_ERROR "tarven -C printed\n${run_output}")
endif()
set(book_error ${CMAKE_MATCH_1})
run("the example" ${example} ${SOURCE_DIR}/data/camera.ts ${WORK_DIR}/book.cb)
set(expected "16359 training vectors, 64 codevectors, error ${book_error}\n")
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "the example printed\n${run_output}instead of\n${expected}")
endif()

# The engine's example: the best of 100 codebooks and its refinement, as
# the installed vqtool's best and refine give them under the same seed.
file(GLOB_RECURSE study ${WORK_DIR}/example/study ${WORK_DIR}/example/*/study)
run("the engine example" ${CMAKE_COMMAND} -E env TARVEN_SEED=2026 TARVEN_THREADS=3
    ${study} ${SOURCE_DIR}/data/camera.ts)
set(study_output "${run_output}")
run("vqtool best" ${CMAKE_COMMAND} -E env TARVEN_SEED=2026
    ${prefix}/bin/vqtool best ${SOURCE_DIR}/data/camera.ts 64 100 ${WORK_DIR}/best)
if(NOT run_output MATCHES "^Error = ([0-9.]+)\nNumber = ([0-9]+)\n$")
  message(FATAL_ERROR "vqtool best printed\n${run_output}")
endif()
set(expected "best: number ${CMAKE_MATCH_2}, error ${CMAKE_MATCH_1}\n")
run("vqtool refine" ${prefix}/bin/vqtool refine --quiet ${SOURCE_DIR}/data/camera.ts
    ${WORK_DIR}/best.cb ${WORK_DIR}/refined)
if(NOT run_output MATCHES "^([0-9]+) ([0-9.]+)\n$")
  message(FATAL_ERROR "vqtool refine printed\n${run_output}")
endif()
string(APPEND expected "refined: ${CMAKE_MATCH_1} iterations, error ${CMAKE_MATCH_2}\n")
if(NOT study_output STREQUAL expected)
  message(FATAL_ERROR "the engine example printed\n${study_output}instead of\n${expected}")
endif()

# The README shows the examples as they are built here, line for line.
file(READ ${SOURCE_DIR}/README.md readme)
foreach(source example.cpp study.cpp CMakeLists.txt)
  file(READ ${EXAMPLE_DIR}/${source} text)
  # Every line that is not empty, indented by four spaces (a code block).
  # (A leading "^" would match again after every replacement.)
  string(REGEX REPLACE "\n([^\n])" "\n    \\1" indented "\n${text}")
  string(SUBSTRING "${indented}" 1 -1 indented)
  string(FIND "${readme}" "${indented}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not show ${source} of ${EXAMPLE_DIR} as it is")
  endif()
endforeach()
