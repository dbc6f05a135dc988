# The version every program prints with --version: the project's version and, in a git
# checkout, `git describe --always --dirty` as it was when CMake last configured the tree.
# A tarball or a package build has no .git of its own: the project's version alone. The
# check is on this tree's root, so that a copy of the tree inside another checkout (the
# package build under build/) does not describe that checkout.
set(KESTRANE_GIT_DESCRIBE "")
if(EXISTS "${PROJECT_SOURCE_DIR}/.git")
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(
            COMMAND "${GIT_EXECUTABLE}" describe --always --dirty
            WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
            OUTPUT_VARIABLE KESTRANE_GIT_DESCRIBE
            OUTPUT_STRIP_TRAILING_WHITESPACE
            ERROR_QUIET
            RESULT_VARIABLE describe_status)
        if(NOT describe_status EQUAL 0)
            set(KESTRANE_GIT_DESCRIBE "")
        endif()
    endif()
endif()

set(KESTRANE_VERSION_LINE "${PROJECT_VERSION}")
if(KESTRANE_GIT_DESCRIBE)
    string(APPEND KESTRANE_VERSION_LINE " (${KESTRANE_GIT_DESCRIBE})")
endif()
message(STATUS "Kestrane version: ${KESTRANE_VERSION_LINE}")

# Only the programs' entry points include the header, so a new description rebuilds little.
configure_file("${CMAKE_CURRENT_LIST_DIR}/kestrane_version.h.in"
               "${PROJECT_BINARY_DIR}/generated/kestrane_version.h" @ONLY)
add_library(kestrane_version INTERFACE)
target_include_directories(kestrane_version INTERFACE "${PROJECT_BINARY_DIR}/generated")
