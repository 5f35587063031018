# The source commit the build is configured from, for --version: common/version.h.in becomes
# <build>/generated/version_info.h, seen only by common/version.cpp.
find_package(Git QUIET)
set(QUENLO_COMMIT unknown)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE describe_status ERROR_QUIET)
  if(describe_status EQUAL 0 AND describe)
    set(QUENLO_COMMIT ${describe})
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/common/version.h.in ${PROJECT_BINARY_DIR}/generated/version_info.h @ONLY)
set_source_files_properties(${PROJECT_SOURCE_DIR}/common/version.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/common
                            PROPERTIES INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/generated)
