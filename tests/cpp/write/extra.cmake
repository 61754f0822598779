# The independent file checker: linked into the writer tests, which run it over
# every file they produce, and built as a command-line tool for files on disk.
target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/checker/file_checker.cc)
add_executable(vinlo_check ${PROJECT_SOURCE_DIR}/tests/checker/vinlo_check_main.cc
                           ${PROJECT_SOURCE_DIR}/tests/checker/file_checker.cc)
target_include_directories(vinlo_check PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(vinlo_check PRIVATE PkgConfig::XXHASH)
